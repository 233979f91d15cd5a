// The page-load log: the value forms of one "pageloads" row and its queueing for the
// character's ascension-log database.
//
// Invariant: a LogItem becomes one queued INSERT or a failure before anything is queued.
#include "charstate/PageLog.hpp"

#include "KoL/Console.hpp"
#include "KoL/Json.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/TextLog.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

namespace CharState {

const char* const pageloads_insert_statement =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
    "requestedurl, parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

namespace {

using Nanoseconds = std::chrono::nanoseconds;
using Seconds = std::chrono::seconds;

// The status column: compact JSON of the status object, NULL for a failed load. Rows in a
// row share their statuses (the status after one page is the one before the next), so the
// texts of the last two are kept per thread, keyed by the status object itself, which is
// immutable and held here so that its address is not reused meanwhile.
std::optional<std::string> status_value(const KoL::StatusOutcome& outcome) {
  if (outcome.failure || !outcome.status) return std::nullopt;
  struct Written {
    KoL::JsonRef status;
    std::string text;
  };
  thread_local std::array<Written, 2> recent;
  for (const Written& written : recent) {
    if (written.status == outcome.status) return written.text;
  }
  std::string text = KoL::write_json(*outcome.status);
  recent[1] = std::move(recent[0]);
  recent[0] = Written{outcome.status, text};
  return text;
}

// The form column: the form's notation with the values of secret fields masked as in the
// text logs (a form without one is written as it is, not copied first); NULL without a form.
std::optional<std::string> parameters_value(const std::optional<KoL::FormParams>& form) {
  if (!form) return std::nullopt;
  const bool secret = std::any_of(form->begin(), form->end(), [](const auto& field) {
    return !field.second.empty() && KoL::names_logged_secret(field.first);
  });
  return secret ? KoL::to_notation(KoL::mask_password_fields(*form)) : KoL::to_notation(*form);
}

const std::string& required_state(const std::optional<std::string>& state) {
  if (!state) throw KoL::QuillaneException::internal("Invalid state while logging");
  return *state;
}

// "+HHMM" / "-HHMM".
std::string offset_text(std::int32_t offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const std::int32_t minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d%02d", sign, static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
  return buf;
}

} // namespace

ZonedTime zoned_local_time(KoL::TimePoint instant) {
  const std::time_t seconds = KoL::Clock::to_time_t(std::chrono::floor<Seconds>(instant));
  std::tm local{};
  ZonedTime zoned{instant, 0, ""};
  KoL::load_time_zone_once();
  if (localtime_r(&seconds, &local) == nullptr) return zoned; // out of range: shown as UTC offset
  zoned.utc_offset_seconds = static_cast<std::int32_t>(local.tm_gmtoff);
  if (local.tm_zone != nullptr) zoned.zone_name = local.tm_zone;
  return zoned;
}

ZonedTime zoned_local_now() { return zoned_local_time(KoL::Clock::now()); }

std::string zoned_time_text(const ZonedTime& time) {
  const auto local = time.instant + Seconds(time.utc_offset_seconds);
  const auto whole = std::chrono::floor<Seconds>(local);
  const auto day = std::chrono::floor<std::chrono::days>(whole);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss<Seconds> clock(whole - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string text = buf;
  const long long fraction = std::chrono::duration_cast<Nanoseconds>(local - whole).count();
  if (fraction != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", fraction);
    std::string fraction_text = digits;
    fraction_text.erase(fraction_text.find_last_not_of('0') + 1);
    text += "." + fraction_text;
  }
  text += ' ';
  text += time.zone_name.empty() ? offset_text(time.utc_offset_seconds) : time.zone_name;
  return text;
}

std::string logged_state_text(const StateMap& character, const StateMap& ascension, const StateMap& day) {
  // Written piece by piece, the same text as the notation of the list of pairs, without
  // copying the tables into one.
  std::string out = "[";
  const std::pair<const char*, const StateMap*> tables[] = {
      {"character", &character}, {"ascension", &ascension}, {"day", &day}};
  bool first = true;
  for (const auto& [name, table] : tables) {
    if (!first) out += ',';
    first = false;
    out += '(';
    KoL::write_text_notation(out, name);
    out += ',';
    KoL::Notation<StateMap>::write(out, *table, KoL::kTopPrec);
    out += ')';
  }
  return out + "]";
}

KoL::DbParams pageload_row_values(LogItem item) {
  // Filled one by one: a braced list would copy every value, the page text included, once more.
  KoL::DbParams values;
  values.reserve(10);
  values.emplace_back(zoned_time_text(item.time));
  values.emplace_back(status_value(item.statusbefore));
  values.emplace_back(status_value(item.statusafter));
  values.emplace_back(required_state(item.statebefore));
  values.emplace_back(required_state(item.stateafter));
  values.emplace_back(item.sessionid);
  values.emplace_back(item.requestedurl.text());
  values.emplace_back(parameters_value(item.parameters));
  values.emplace_back(item.retrievedurl.text());
  values.emplace_back(std::move(item.pagetext));
  return values;
}

void print_log_msg(const KoL::RefType& ref, LogItem item) {
  KoL::ref_logdb_submit(ref, [values = pageload_row_values(std::move(item))](Database::Database& db) {
    KoL::do_db_exec_kept(db, pageloads_insert_statement, values);
  });
}

void log_page_result(const KoL::RefType& ref, const KoL::StatusOutcome& statusbefore, const ZonedTime& time,
                     const std::optional<std::string>& statebefore, const KoL::Uri& requestedurl,
                     const std::optional<KoL::FormParams>& parameters, const KoL::Uri& retrievedurl,
                     const std::string& pagetext, const KoL::StatusOutcome& statusafter,
                     const std::optional<std::string>& stateafter) {
  if (!ref.state_valid) KoL::console_line("State invalid while logging and trying to get session state");
  KoL::get_state_holder(ref); // fails when the state is not readable
  std::optional<std::string> sessionid = KoL::get_ref_sessid(ref);
  // The state is loaded under the session id, so a readable state always has one.
  if (!sessionid) throw KoL::QuillaneException::internal("No session id while logging");
  print_log_msg(ref, LogItem{time, statusbefore, statusafter, statebefore, stateafter, std::move(*sessionid),
                             requestedurl, parameters, retrievedurl, pagetext});
}

} // namespace CharState
