// The text logs' lines and how they reach their files: the line formats, the masking of
// secrets in logged texts, the HTTP timing line, and the batch in which the text-log thread
// writes what it finds queued.
//
// Line formats (each line ends with one line feed in the file):
//   timing-log.txt   "  [%-35s %s>] %s"              clock, marks, label
//                    "  [%-35s %s<] %s (%7.1fms)"    clock, marks, label, ms
//   lua-log.txt      "[%8.1fms] %s"                  ms, text
//   http-log.txt     "[%-35s] %s [%8.1fms] %s"       clock, tag, ms, URL
// plus "label: value" and "first  second" lines. The marks are one ":" per open section.
//
// Secrets never reach a text log in clear: every line that carries a URL, a label or a
// form goes through the masking here, which replaces the value of each field named like a
// password (a name holding "pass" in any case) and of the game's form token ("pwd") by
// "********", in query strings as in forms.
//
// Writing: a queued line is one action for the text-log thread. While that thread runs the
// actions of one batch, `append_log_line` gathers the lines per file, and the batch writes
// each file's lines with one write when it ends; outside a batch a line is written and
// flushed at once. Lines of one file keep their queue order either way.
#pragma once

#include "KoL/Uri.hpp"
#include "KoL/UtilTypes.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace KoL {

// ---------------------------------------------------------------------------------------
// Texts of the lines (pure)

// "YYYY-MM-DD HH:MM:SS[.ffffff] UTC", the fraction at microsecond resolution with trailing
// zeros removed, absent when the second is whole.
std::string utc_clock_text(TimePoint time);
// The same text appended to `out`.
void append_utc_clock_text(std::string& out, TimePoint time);
// Milliseconds from `start` to `end` (negative when end lies before start).
double elapsed_ms(TimePoint start, TimePoint end);
// The marks of a section opened at nesting depth `depth`: that many ":".
std::string timing_marks(int64_t depth);

std::string timed_open_line(std::string_view clock, std::string_view marks, std::string_view label);
std::string timed_close_line(std::string_view clock, std::string_view marks, std::string_view label, double ms);
std::string lua_log_line(double ms, std::string_view text);
std::string http_log_line(std::string_view clock, std::string_view tag, double ms, std::string_view url);
// The same lines appended to `out`, the clock given as a time, `depth` marks, and the
// label, text or URL masked (see `mask_logged_text`).
void append_timed_open_line(std::string& out, TimePoint clock, int64_t depth, std::string_view label);
void append_timed_close_line(std::string& out, TimePoint clock, int64_t depth, std::string_view label, double ms);
void append_lua_log_line(std::string& out, double ms, std::string_view text);
void append_http_log_line(std::string& out, TimePoint clock, std::string_view tag, double ms, std::string_view url);
// label + ": " + value text.
std::string label_line(std::string_view label, std::string_view value_text);
// first + two blanks + second.
std::string download_line(std::string_view first_text, std::string_view second_text);

// ---------------------------------------------------------------------------------------
// Secrets

inline constexpr std::string_view masked_log_value = "********";

// A field name containing "pass" in any case.
bool is_password_field(std::string_view name);
// A password field or the form token "pwd" (any case): never logged in clear.
bool is_logged_secret_field(std::string_view name);
// Whether a field of this name is masked: a secret field as written or once URL-decoded
// (the game decodes names too, so "pass%77ord" is a password field).
bool names_logged_secret(std::string_view name);
// The form with the non-empty values of the fields `names_logged_secret` picks replaced by
// "********": the masking of every text log and of the page-load log's form column.
FormParams mask_password_fields(FormParams form);
// The text with the value of every secret field of every query in it masked. A query
// starts after "?" and ends at a blank, a control character, a double quote or "#";
// its fields are separated by "&". Field names are compared URL-decoded.
std::string mask_logged_text(std::string_view text);
// The masked text appended to `out`.
void append_masked_text(std::string& out, std::string_view text);

// ---------------------------------------------------------------------------------------
// Writing

// The lines of one text-log batch, gathered per file on the text-log thread, which makes
// it the thread's current batch for its lifetime. `flush` writes each file's lines with one
// write and one flush, and keeps the buffers for the next batch. Not copyable; used by one
// thread.
class TextLogBatch {
public:
  TextLogBatch();
  // Writes what is left (failures are lost here: call `flush` to see them).
  ~TextLogBatch();
  TextLogBatch(const TextLogBatch&) = delete;
  TextLogBatch& operator=(const TextLogBatch&) = delete;

  // Writes every file's gathered lines; every file is tried, then the first failure is
  // raised.
  void flush();

  // The batch the calling thread is running, or null.
  static TextLogBatch* current();
  void add(const AppendFileRef& log, std::string_view line);
  // The gathered text of `log`, to append one line to (its line feed included).
  std::string& text_of(const AppendFileRef& log);

private:
  std::vector<std::pair<AppendFileRef, std::string>> pending_; // few files: searched in turn
  TextLogBatch* outer_;
};

[[noreturn]] void throw_text_log_not_open();

// Appends `line` and a line feed to `log`: to the current batch when the calling thread
// runs one, else written and flushed at once. Throws when the file cannot be written.
void append_log_line(const AppendFileRef& log, std::string_view line);

// Runs `append_line(out)`, which appends one line (without its line feed) to `out`, and
// adds that line to `log` as `append_log_line` does: straight into the current batch's
// text, so that a line is built where it is written. A failure leaves no part line.
template <typename AppendLine>
void append_log_line_with(const AppendFileRef& log, AppendLine&& append_line) {
  if (!log) throw_text_log_not_open();
  TextLogBatch* batch = TextLogBatch::current();
  if (!batch) {
    std::string line;
    append_line(line);
    append_log_line(log, line);
    return;
  }
  std::string& text = batch->text_of(log);
  const size_t before = text.size();
  try {
    append_line(text);
  } catch (...) {
    text.resize(before);
    throw;
  }
  text.push_back('\n');
}

// Queues on `channel` the action that appends, on the text-log thread, the line that
// `append_line(out)` appends to `out`. A missing or closed queue drops it.
template <typename AppendLine>
void queue_log_line_with(const LogChannelRef& channel, const AppendFileRef& log, AppendLine append_line) {
  if (!channel) return;
  channel->write([log, append_line = std::move(append_line)] { append_log_line_with(log, append_line); });
}

// The http-log.txt line of one game-server request, on the context's `httplogchan`: the
// UTC clock when called, the connection tag, `elapsed_ms` (start, end) and the URL text,
// its secrets masked.
void log_http_request(const RefType& ref, std::string url, TimePoint start, TimePoint end);

} // namespace KoL
