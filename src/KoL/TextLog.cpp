// Text-log lines: their formats, the masking of secrets, the batch of the text-log thread
// and the HTTP timing line.
#include "KoL/TextLog.hpp"

#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"

#include <cassert>
#include <charconv>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

namespace KoL {

namespace {

// "%<width>.1f": one digit after the point, right-justified, never cut; appended to `out`.
// std::to_chars gives printf's digits exactly (the exact value rounded, ties to even, "inf"
// and "nan" as printf writes them in the C locale) at a fraction of its cost, for every
// double: the one way every figure of the logs is written.
void append_fixed_one(std::string& out, double value, int width) {
  char digits[400]; // the longest double in fixed notation with one decimal is 311 characters
  const std::to_chars_result done =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 1);
  // The buffer holds every double, so the conversion cannot fail.
  assert(done.ec == std::errc());
  const auto n = static_cast<size_t>(done.ptr - digits);
  if (width > 0 && n < static_cast<size_t>(width)) out.append(static_cast<size_t>(width) - n, ' ');
  out.append(digits, n);
}

// Appends `text` left-justified in at least `width` characters ("%-<width>s").
void append_padded(std::string& out, std::string_view text, size_t width) {
  out.append(text);
  if (text.size() < width) out.append(width - text.size(), ' ');
}

// "[%8.1fms] ", the lua-log line up to its text.
void append_lua_head(std::string& out, double ms) {
  out += '[';
  append_fixed_one(out, ms, 8);
  out += "ms] ";
}

// The batch the text-log thread is running; null on every other thread.
thread_local TextLogBatch* current_batch = nullptr;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool ends_query(char c) {
  return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '#' || c == '\x7f';
}

// Appends the query text[start, end) with its secret values masked.
void append_masked_query(std::string& out, std::string_view query) {
  size_t pos = 0;
  while (true) {
    size_t field_end = query.find('&', pos);
    if (field_end == std::string_view::npos) field_end = query.size();
    const std::string_view field = query.substr(pos, field_end - pos);
    const size_t eq = field.find('=');
    if (eq != std::string_view::npos && names_logged_secret(field.substr(0, eq))) {
      out.append(field.substr(0, eq + 1));
      if (eq + 1 < field.size()) out.append(masked_log_value);
    } else {
      out.append(field);
    }
    if (field_end == query.size()) break;
    out.push_back('&');
    pos = field_end + 1;
  }
}

} // namespace

// ---------------------------------------------------------------------------------------
// Texts

namespace {

// Appends `value` as exactly `width` decimal digits (value < 10^width).
void append_digits(std::string& out, long long value, int width) {
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

// The calendar fields of `t` in UTC.
std::tm utc_fields(std::time_t t) {
  load_time_zone_once();
  std::tm fields{};
  gmtime_r(&t, &fields);
  return fields;
}

} // namespace

std::string utc_clock_text(TimePoint time) {
  std::string out;
  out.reserve(32);
  append_utc_clock_text(out, time);
  return out;
}

// Written by hand: every log line carries one, and snprintf took most of a line's cost. The
// date and time of day change once a second, while the log thread writes dozens of lines a
// second: their text is kept per thread with the second it belongs to, so gmtime_r (which
// takes the C library's time-zone lock) runs once a second per thread.
void append_utc_clock_text(std::string& out, TimePoint time) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(time);
  const auto secs = floor<seconds>(micros);
  long long fraction = (micros - secs).count(); // 0 .. 999999
  const std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  thread_local std::optional<std::time_t> kept_second;
  thread_local std::string kept_text; // "YYYY-MM-DD HH:MM:SS"
  if (kept_second != t) {
    const std::tm tm = utc_fields(t);
    const long long year = tm.tm_year + 1900LL;
    kept_text.clear();
    if (year < 0 || year > 9999) {
      char buffer[24];
      std::snprintf(buffer, sizeof buffer, "%04lld", year);
      kept_text += buffer;
    } else {
      append_digits(kept_text, year, 4);
    }
    kept_text += '-';
    append_digits(kept_text, tm.tm_mon + 1, 2);
    kept_text += '-';
    append_digits(kept_text, tm.tm_mday, 2);
    kept_text += ' ';
    append_digits(kept_text, tm.tm_hour, 2);
    kept_text += ':';
    append_digits(kept_text, tm.tm_min, 2);
    kept_text += ':';
    append_digits(kept_text, tm.tm_sec, 2);
    kept_second = t;
  }
  // The rest in one piece: "." and up to six digits without trailing zeros, then " UTC".
  char rest[12];
  std::size_t length = 0;
  if (fraction != 0) {
    int width = 6;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    rest[length++] = '.';
    for (int i = width - 1; i >= 0; --i) {
      rest[length + static_cast<std::size_t>(i)] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    length += static_cast<std::size_t>(width);
  }
  std::memcpy(rest + length, " UTC", 4);
  length += 4;
  out.append(kept_text);
  out.append(rest, length);
}

double elapsed_ms(TimePoint start, TimePoint end) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return static_cast<double>(nanos) / 1e6;
}

std::string timing_marks(int64_t depth) {
  return depth > 0 ? std::string(static_cast<size_t>(depth), ':') : std::string();
}

namespace {

// The timing line up to its label: "  [%-35s %s>] " (or "<] ").
void append_timing_head(std::string& out, std::string_view clock, std::string_view marks, char arrow) {
  out += "  [";
  append_padded(out, clock, 35);
  out += ' ';
  out.append(marks);
  out += arrow;
  out += "] ";
}

// " (%7.1fms)", the end of a closing line.
void append_timing_tail(std::string& out, double ms) {
  out += " (";
  append_fixed_one(out, ms, 7);
  out += "ms)";
}

// "[%-35s] %s [%8.1fms] ", the HTTP line up to its URL.
void append_http_head(std::string& out, std::string_view clock, std::string_view tag, double ms) {
  out += '[';
  append_padded(out, clock, 35);
  out += "] ";
  out.append(tag);
  out += " [";
  append_fixed_one(out, ms, 8);
  out += "ms] ";
}

// The clock text of `time`, in a buffer of the calling thread's (valid until its next call).
std::string_view clock_text_of(TimePoint time) {
  thread_local std::string text;
  text.clear();
  append_utc_clock_text(text, time);
  return text;
}

} // namespace

std::string timed_open_line(std::string_view clock, std::string_view marks, std::string_view label) {
  std::string out;
  append_timing_head(out, clock, marks, '>');
  out.append(label);
  return out;
}

std::string timed_close_line(std::string_view clock, std::string_view marks, std::string_view label,
                             double ms) {
  std::string out;
  append_timing_head(out, clock, marks, '<');
  out.append(label);
  append_timing_tail(out, ms);
  return out;
}

std::string lua_log_line(double ms, std::string_view text) {
  std::string out;
  append_lua_head(out, ms);
  out.append(text);
  return out;
}

std::string http_log_line(std::string_view clock, std::string_view tag, double ms, std::string_view url) {
  std::string out;
  append_http_head(out, clock, tag, ms);
  out.append(url);
  return out;
}

void append_timed_open_line(std::string& out, TimePoint clock, int64_t depth, std::string_view label) {
  append_timing_head(out, clock_text_of(clock), timing_marks(depth), '>');
  append_masked_text(out, label);
}

void append_timed_close_line(std::string& out, TimePoint clock, int64_t depth, std::string_view label, double ms) {
  append_timing_head(out, clock_text_of(clock), timing_marks(depth), '<');
  append_masked_text(out, label);
  append_timing_tail(out, ms);
}

void append_lua_log_line(std::string& out, double ms, std::string_view text) {
  append_lua_head(out, ms);
  append_masked_text(out, text);
}

void append_http_log_line(std::string& out, TimePoint clock, std::string_view tag, double ms, std::string_view url) {
  append_http_head(out, clock_text_of(clock), tag, ms);
  append_masked_text(out, url);
}

std::string label_line(std::string_view label, std::string_view value_text) {
  std::string out(label);
  out += ": ";
  out.append(value_text);
  return out;
}

std::string download_line(std::string_view first_text, std::string_view second_text) {
  std::string out(first_text);
  out += "  ";
  out.append(second_text);
  return out;
}

// ---------------------------------------------------------------------------------------
// Secrets

bool is_password_field(std::string_view name) {
  constexpr std::string_view word = "pass";
  if (name.size() < word.size()) return false;
  for (size_t i = 0; i + word.size() <= name.size(); ++i) {
    bool match = true;
    for (size_t j = 0; j < word.size() && match; ++j) {
      match = std::tolower(static_cast<unsigned char>(name[i + j])) == word[j];
    }
    if (match) return true;
  }
  return false;
}

FormParams mask_password_fields(FormParams form) {
  for (auto& [name, value] : form) {
    if (!value.empty() && names_logged_secret(name)) value = masked_log_value;
  }
  return form;
}

bool is_logged_secret_field(std::string_view name) {
  return is_password_field(name) || equals_ignoring_case(name, "pwd");
}

bool names_logged_secret(std::string_view name) {
  if (is_logged_secret_field(name)) return true;
  // Decoding can only make a secret name ("pass%77ord" is "password" to the game); a name
  // without "%" or "+" decodes to itself.
  return name.find_first_of("%+") != std::string_view::npos && is_logged_secret_field(url_decode_component(name));
}

std::string mask_logged_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_masked_text(out, text);
  return out;
}

void append_masked_text(std::string& out, std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t mark = text.find('?', pos);
    if (mark == std::string_view::npos) break;
    out.append(text.substr(pos, mark + 1 - pos));
    size_t end = mark + 1;
    while (end < text.size() && !ends_query(text[end])) ++end;
    append_masked_query(out, text.substr(mark + 1, end - mark - 1));
    pos = end;
  }
  out.append(text.substr(std::min(pos, text.size())));
}

// ---------------------------------------------------------------------------------------
// Writing

TextLogBatch::TextLogBatch() : outer_(current_batch) { current_batch = this; }

TextLogBatch::~TextLogBatch() {
  current_batch = outer_;
  try {
    flush();
  } catch (const std::exception&) {
  }
}

TextLogBatch* TextLogBatch::current() { return current_batch; }

std::string& TextLogBatch::text_of(const AppendFileRef& log) {
  for (auto& [file, text] : pending_) {
    if (file == log) return text;
  }
  return pending_.emplace_back(log, std::string()).second;
}

void TextLogBatch::add(const AppendFileRef& log, std::string_view line) {
  std::string& text = text_of(log);
  text.append(line);
  text.push_back('\n');
}

void TextLogBatch::flush() {
  // The texts are emptied, not dropped: the next batch writes into the same buffers.
  std::exception_ptr first_failure;
  for (auto& [file, text] : pending_) {
    if (text.empty()) continue;
    try {
      file->write_block(text);
    } catch (const std::exception&) {
      if (!first_failure) first_failure = std::current_exception();
    }
    text.clear();
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

void throw_text_log_not_open() { throw QuillaneException::internal("text log is not open"); }

void append_log_line(const AppendFileRef& log, std::string_view line) {
  if (!log) throw_text_log_not_open();
  if (TextLogBatch* batch = TextLogBatch::current()) {
    batch->add(log, line);
  } else {
    log->write_line(line);
  }
}

void log_http_request(const RefType& ref, std::string url, TimePoint start, TimePoint end) {
  const TimePoint now = Clock::now();
  queue_log_line_with(ref.logstuff.httplogchan, ref.globalstuff.http_log,
                      [now, tag = ref.otherstuff.connection.logtag, ms = elapsed_ms(start, end),
                       url = std::move(url)](std::string& out) { append_http_log_line(out, now, tag, ms, url); });
}

} // namespace KoL
