// The four text logs in "logs/info/", their line formats, and timed sections.
//
// No writer touches a file: each line becomes an action on a log queue, run in order by the
// text-log thread (or dropped by the discard thread for the chat paths), so callers never
// wait for the disk. Clock readings and the read of the nesting depth happen on the calling
// thread at call time.
//
// Line formats (every line ends with one line feed):
//   files-downloaded.txt  <first value>  <second value>          (two blanks between)
//   timing-log.txt        "%s: %s"                               label, value
//                         "  [%-35s %s>] %s"                     clock, marks, label
//                         "  [%-35s %s<] %s (%7.1fms)"           clock, marks, label, ms
//   lua-log.txt           "[%8.1fms] %s"                         ms, text
//   http-log.txt          "[%-35s] %s [%8.1fms] %s"              clock, tag, ms, URL
// The marks are one ":" per timed section open (in the whole process) when the section
// started. Values are written in the program's text notation; a URI as its plain text. The
// values of secret fields (names holding "pass" in any case, and the form token "pwd") are
// masked, in forms and in the queries of URLs, labels and texts alike. Lines are made on
// the text-log thread from the raw values the caller read.
//
// Invariant: every timed section raises `timing_depth` once when it starts and lowers it
// exactly once when it ends, whether its action succeeds or fails (atomic read-modify-write).
#pragma once

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/TextLog.hpp"
#include "KoL/Uri.hpp"
#include "KoL/UtilTypes.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <type_traits>
#include <utility>

namespace CharState {

// ---------------------------------------------------------------------------------------
// Texts of the lines (pure)

// The line texts, the masking of secrets and the HTTP timing line live with the text-log
// writer in KoL (the game client writes HTTP lines too); they are part of this interface.
using KoL::download_line;
using KoL::elapsed_ms;
using KoL::http_log_line;
using KoL::label_line;
using KoL::lua_log_line;
using KoL::timed_close_line;
using KoL::timed_open_line;
using KoL::timing_marks;
using KoL::utc_clock_text;

// Text notation of a string: double quotes and escapes.
std::string string_notation(std::string_view text);
// "Nothing", or "Just " + [("name","value"),...], with secret fields masked.
std::string form_notation(const std::optional<KoL::FormParams>& form);

using KoL::is_logged_secret_field;
using KoL::is_password_field;
using KoL::mask_logged_text;
using KoL::mask_password_fields;

// ---------------------------------------------------------------------------------------
// Writers: each returns once its action is queued

// Puts the action on the context's `logchan`.
void queue_log_action(const KoL::RefType& ref, KoL::LogAction action);
// Queues the line (and a line feed) for one of the four log handles of the global record.
void write_info_log(const KoL::RefType& ref, const KoL::AppendFileRef& log, std::string line);

// files-downloaded.txt: the first value (a string in notation, or a URI as plain text), two
// blanks, the optional form in notation.
void log_download(const KoL::RefType& ref, const std::string& text,
                  const std::optional<KoL::FormParams>& form);
void log_download(const KoL::RefType& ref, const KoL::Uri& uri,
                  const std::optional<KoL::FormParams>& form);

// timing-log.txt: label + ": " + the value's text (a URI plainly, a string in notation,
// a number in decimal).
void log_line(const KoL::RefType& ref, std::string_view label, const KoL::Uri& value);
void log_line(const KoL::RefType& ref, std::string_view label, const std::string& value);
void log_line(const KoL::RefType& ref, std::string_view label, int64_t value);

// http-log.txt, on the context's `httplogchan` (the text-log queue even on chat paths).
using KoL::log_http_request;

// ---------------------------------------------------------------------------------------
// Timed sections and reporters

namespace detail {
// Queue the opening (no `ms`) or closing line of a timed section from its raw values.
void queue_timing_open(const KoL::RefType& ref, KoL::TimePoint clock, int64_t depth, std::string label);
void queue_timing_close(const KoL::RefType& ref, KoL::TimePoint clock, int64_t depth, std::string label, double ms);
void queue_lua_line(const KoL::RefType& ref, double ms, std::string text);
void report_failure(std::string_view prefix, std::string_view label);
} // namespace detail

// The value a timed or reported action gives back (references are returned as copies).
template <typename F>
using ActionResult = std::decay_t<std::invoke_result_t<F&&>>;

// Runs `action` as a timed section and returns its result. On failure: the depth is lowered,
// "log:" + label + " exception: " + text is printed, the failure is raised again unchanged,
// and no closing line is written.
template <typename F>
ActionResult<F> log_timed_action(const KoL::RefType& ref, const std::string& label, F&& action) {
  const KoL::TimePoint start = KoL::Clock::now();
  const KoL::CounterRef& depth = ref.globalstuff.timing_depth;
  const int64_t open_depth = depth->load();
  detail::queue_timing_open(ref, start, open_depth, label);
  depth->fetch_add(1);
  auto fail = [&] {
    depth->fetch_sub(1);
    detail::report_failure("log:", label);
  };
  auto close_section = [&] {
    depth->fetch_sub(1);
    const KoL::TimePoint end = KoL::Clock::now();
    detail::queue_timing_close(ref, end, open_depth, label, elapsed_ms(start, end));
  };
  if constexpr (std::is_void_v<ActionResult<F>>) {
    try {
      std::forward<F>(action)();
    } catch (...) {
      fail();
      throw;
    }
    close_section();
  } else {
    std::optional<ActionResult<F>> result;
    try {
      result.emplace(std::forward<F>(action)());
    } catch (...) {
      fail();
      throw;
    }
    close_section();
    return std::move(*result);
  }
}

// A timed section whose start and end happen apart, possibly on two threads: the opening
// line is queued and the depth raised when it is made, and `finish` runs the section's last
// action (a wait, as a rule) and ends it exactly as log_timed_action does. Made for a page
// whose section starts when it is queued and ends when a later thread has it. A section
// dropped unfinished lowers the depth without a closing line, as a failed one does.
// Touched by one thread at a time (the one that made it, then the one that finishes it).
class SplitTimedSection {
public:
  SplitTimedSection(const KoL::RefType& ref, std::string label)
      : ref_(ref), label_(std::move(label)), start_(KoL::Clock::now()),
        open_depth_(ref_.globalstuff.timing_depth->load()) {
    detail::queue_timing_open(ref_, start_, open_depth_, label_);
    ref_.globalstuff.timing_depth->fetch_add(1);
  }
  ~SplitTimedSection() {
    if (open_) ref_.globalstuff.timing_depth->fetch_sub(1);
  }
  SplitTimedSection(const SplitTimedSection&) = delete;
  SplitTimedSection& operator=(const SplitTimedSection&) = delete;

  // Runs `action` inside the section and ends it: the closing line on success; on failure
  // "log:" + label + " exception: " + text and the failure raised again. Call once.
  template <typename F>
  ActionResult<F> finish(F&& action) {
    // Only the first finish ends the section; a second one runs the action alone.
    const bool ends = std::exchange(open_, false);
    try {
      ActionResult<F> result = std::forward<F>(action)();
      if (ends) close();
      return result;
    } catch (...) {
      if (ends) {
        ref_.globalstuff.timing_depth->fetch_sub(1);
        detail::report_failure("log:", label_);
      }
      throw;
    }
  }

private:
  void close() {
    ref_.globalstuff.timing_depth->fetch_sub(1);
    const KoL::TimePoint end = KoL::Clock::now();
    detail::queue_timing_close(ref_, end, open_depth_, label_, elapsed_ms(start_, end));
  }

  const KoL::RefType ref_;
  const std::string label_;
  const KoL::TimePoint start_;
  const int64_t open_depth_;
  bool open_ = true;
};

// Runs `action` as a timed step; on success queues the lua-log.txt line. A failure passes
// through unchanged; nothing is written or printed then.
template <typename F>
ActionResult<F> log_time_line(const KoL::RefType& ref, std::string text, F&& action) {
  const KoL::TimePoint start = KoL::Clock::now();
  if constexpr (std::is_void_v<ActionResult<F>>) {
    std::forward<F>(action)();
    detail::queue_lua_line(ref, elapsed_ms(start, KoL::Clock::now()), std::move(text));
  } else {
    ActionResult<F> result = std::forward<F>(action)();
    detail::queue_lua_line(ref, elapsed_ms(start, KoL::Clock::now()), std::move(text));
    return result;
  }
}

// Runs `action`; a failure prints "log_http:" + label + " exception: " + text and is raised
// again. Writes nothing to any log and changes no depth.
template <typename F>
ActionResult<F> log_http_action(const KoL::RefType&, const std::string& label, F&& action) {
  try {
    return std::forward<F>(action)();
  } catch (...) {
    detail::report_failure("log_http:", label);
    throw;
  }
}

} // namespace CharState
