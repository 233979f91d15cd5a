// Text logs: the writers that queue the lines, and the timed sections' queued lines.
#include "charstate/Logging.hpp"

#include "KoL/ValueNotation.hpp"


namespace CharState {

namespace {

// Queues writing `line` to `log` on `channel`; a closed or missing queue drops the line.
void queue_line(const KoL::LogChannelRef& channel, const KoL::AppendFileRef& log, std::string line) {
  // The closure owns the text because it runs after the caller has returned. Masking the finished
  // line here covers whatever the writers below put into it, including a URI's query.
  KoL::queue_log_line_with(channel, log,
                           [line = std::move(line)](std::string& out) { KoL::append_masked_text(out, line); });
}

} // namespace

// ---------------------------------------------------------------------------------------
// Texts

std::string string_notation(std::string_view text) { return KoL::to_notation(text); }

std::string form_notation(const std::optional<KoL::FormParams>& form) {
  if (!form) return KoL::to_notation(form);
  // Masking works on the separate fields, while each name still stands beside its value. The
  // result is wrapped in an optional again so that the notation keeps its "Just " prefix.
  return KoL::to_notation(std::optional<KoL::FormParams>(mask_password_fields(*form)));
}

// ---------------------------------------------------------------------------------------
// Writers

void queue_log_action(const KoL::RefType& ref, KoL::LogAction action) {
  // A context without a queue drops the action silently, so callers need no check of their own.
  if (const KoL::LogChannelRef& channel = ref.logstuff.logchan) channel->write(std::move(action));
}

void write_info_log(const KoL::RefType& ref, const KoL::AppendFileRef& log, std::string line) {
  queue_line(ref.logstuff.logchan, log, std::move(line));
}

void log_download(const KoL::RefType& ref, const std::string& text,
                  const std::optional<KoL::FormParams>& form) {
  write_info_log(ref, ref.globalstuff.files_downloaded_log,
                 download_line(string_notation(text), form_notation(form)));
}

void log_download(const KoL::RefType& ref, const KoL::Uri& uri,
                  const std::optional<KoL::FormParams>& form) {
  // The URI goes in unmasked; its query is masked only when the queued line is written, so this
  // text must keep passing through write_info_log.
  write_info_log(ref, ref.globalstuff.files_downloaded_log, download_line(uri.text(), form_notation(form)));
}

void log_line(const KoL::RefType& ref, std::string_view label, const KoL::Uri& value) {
  write_info_log(ref, ref.globalstuff.timing_log, label_line(label, value.text()));
}

void log_line(const KoL::RefType& ref, std::string_view label, const std::string& value) {
  write_info_log(ref, ref.globalstuff.timing_log, label_line(label, string_notation(value)));
}

void log_line(const KoL::RefType& ref, std::string_view label, int64_t value) {
  write_info_log(ref, ref.globalstuff.timing_log, label_line(label, std::to_string(value)));
}

namespace detail {

// The depth is a copy taken before the section raises the counter: an outermost section passes 0
// and gets no marks, one nested directly inside it passes 1 and gets ":".
void queue_timing_open(const KoL::RefType& ref, KoL::TimePoint clock, int64_t depth, std::string label) {
  KoL::queue_log_line_with(ref.logstuff.logchan, ref.globalstuff.timing_log,
                           [clock, depth, label = std::move(label)](std::string& out) {
                             KoL::append_timed_open_line(out, clock, depth, label);
                           });
}

// log_timed_action hands over the depth it read at the start, not a fresh reading, so both lines
// of a section carry equal marks even if other threads have moved the shared counter meanwhile.
void queue_timing_close(const KoL::RefType& ref, KoL::TimePoint clock, int64_t depth, std::string label, double ms) {
  KoL::queue_log_line_with(ref.logstuff.logchan, ref.globalstuff.timing_log,
                           [clock, depth, label = std::move(label), ms](std::string& out) {
                             KoL::append_timed_close_line(out, clock, depth, label, ms);
                           });
}

void queue_lua_line(const KoL::RefType& ref, double ms, std::string text) {
  KoL::queue_log_line_with(ref.logstuff.logchan, ref.globalstuff.lua_log, [ms, text = std::move(text)](std::string& out) {
    KoL::append_lua_log_line(out, ms, text);
  });
}

// Call this only from within a catch handler, since std::current_exception() is null elsewhere.
// Prefix and label are joined without a separator: "log:" and "load" give "log:load exception: "
// and the failure's text.
void report_failure(std::string_view prefix, std::string_view label) {
  std::string line(prefix);
  line.append(label);
  line += " exception: ";
  line += KoL::exception_text(std::current_exception());
  KoL::console_line(line);
}

} // namespace detail

} // namespace CharState
