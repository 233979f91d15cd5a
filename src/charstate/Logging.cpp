// Text logs: the texts of the lines and the writers that queue them.
#include "charstate/Logging.hpp"

#include "KoL/ValueNotation.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace CharState {

namespace {

// "%-35s": left-justified in at least `width` characters, never cut.
std::string pad_right(std::string_view text, size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// "%<width>.1f": one digit after the point, right-justified, never cut.
std::string fixed_one(double value, int width) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%*.1f", width, value);
  if (n < 0) return "?";
  if (static_cast<size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%*.1f", width, value);
  big.resize(static_cast<size_t>(n));
  return big;
}

// Queues writing `line` to `log` on `channel`; a closed or missing queue drops the line.
void queue_line(const KoL::LogChannelRef& channel, const KoL::AppendFileRef& log, std::string line) {
  if (!channel) return;
  channel->write([log, line = std::move(line)] {
    if (!log) throw KoL::QuillaneException::internal("text log is not open");
    log->write_line(line);
  });
}

} // namespace

// ---------------------------------------------------------------------------------------
// Texts

std::string utc_clock_text(KoL::TimePoint time) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(time);
  const auto secs = floor<seconds>(micros);
  const auto fraction = (micros - secs).count(); // 0 .. 999999
  const std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buffer;
  if (fraction != 0) {
    std::snprintf(buffer, sizeof buffer, "%06lld", static_cast<long long>(fraction));
    std::string digits = buffer;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += " UTC";
  return out;
}

double elapsed_ms(KoL::TimePoint start, KoL::TimePoint end) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return static_cast<double>(nanos) / 1e6;
}

std::string timing_marks(int64_t depth) {
  return depth > 0 ? std::string(static_cast<size_t>(depth), ':') : std::string();
}

std::string timed_open_line(std::string_view clock, std::string_view marks, std::string_view label) {
  std::string out = "  [" + pad_right(clock, 35) + " ";
  out.append(marks);
  out += ">] ";
  out.append(label);
  return out;
}

std::string timed_close_line(std::string_view clock, std::string_view marks, std::string_view label,
                             double ms) {
  std::string out = "  [" + pad_right(clock, 35) + " ";
  out.append(marks);
  out += "<] ";
  out.append(label);
  out += " (" + fixed_one(ms, 7) + "ms)";
  return out;
}

std::string lua_log_line(double ms, std::string_view text) {
  std::string out = "[" + fixed_one(ms, 8) + "ms] ";
  out.append(text);
  return out;
}

std::string http_log_line(std::string_view clock, std::string_view tag, double ms, std::string_view url) {
  std::string out = "[" + pad_right(clock, 35) + "] ";
  out.append(tag);
  out += " [" + fixed_one(ms, 8) + "ms] ";
  out.append(url);
  return out;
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

std::string string_notation(std::string_view text) { return KoL::to_notation(text); }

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

KoL::FormParams mask_password_fields(KoL::FormParams form) {
  for (auto& [name, value] : form) {
    if (!value.empty() && is_password_field(name)) value = "********";
  }
  return form;
}

std::string form_notation(const std::optional<KoL::FormParams>& form) {
  if (!form) return KoL::to_notation(form);
  return KoL::to_notation(std::optional<KoL::FormParams>(mask_password_fields(*form)));
}

// ---------------------------------------------------------------------------------------
// Writers

void queue_log_action(const KoL::RefType& ref, KoL::LogAction action) {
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

void log_http_request(const KoL::RefType& ref, std::string url, KoL::TimePoint start,
                      KoL::TimePoint end) {
  const std::string clock = utc_clock_text(KoL::Clock::now());
  queue_line(ref.logstuff.httplogchan, ref.globalstuff.http_log,
             http_log_line(clock, ref.otherstuff.connection.logtag, elapsed_ms(start, end), url));
}

namespace detail {

void queue_timing_line(const KoL::RefType& ref, std::string line) {
  write_info_log(ref, ref.globalstuff.timing_log, std::move(line));
}

void queue_lua_line(const KoL::RefType& ref, double ms, std::string text) {
  write_info_log(ref, ref.globalstuff.lua_log, lua_log_line(ms, text));
}

void report_failure(std::string_view prefix, std::string_view label) {
  std::string line(prefix);
  line.append(label);
  line += " exception: ";
  line += KoL::exception_text(std::current_exception());
  KoL::console_line(line);
}

} // namespace detail

} // namespace CharState
