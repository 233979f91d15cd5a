// The page-load log: one row of the table "pageloads" in the character's ascension-log
// database for every game page that the proxy fetches and processes for the browser.
//
// A row holds when the load started (local date-time and zone), the game status before and
// after the page (compact JSON, NULL for a failed load), the character, ascension and day
// tables before and after (value notation), the session id, the requested and retrieved
// URIs, the POST form (value notation, NULL for a GET; the values of password fields and of
// the form token masked as in the text logs) and the page bytes. The ascension-log
// parser reads these rows back, so these forms are a stored format.
//
// Invariants: building the row runs on the caller's thread and either fails before
// anything is queued or queues exactly one action; the INSERT runs later on the log
// database's owner thread with all ten values bound, never spliced into the SQL. The
// caller never waits for the database.
#pragma once

#include "KoL/Uri.hpp"
#include "KoL/Util.hpp"
#include "KoL/UtilTypes.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace CharState {

// A moment and the local time zone it was read in.
struct ZonedTime {
  KoL::TimePoint instant;
  std::int32_t utc_offset_seconds = 0; // local time = instant + offset
  std::string zone_name;               // the zone's abbreviation; empty when it has none
};

// The moment with the process's local zone at that moment.
ZonedTime zoned_local_time(KoL::TimePoint instant);
ZonedTime zoned_local_now();

// "YYYY-MM-DD HH:MM:SS[.fraction] ZONE" in the zone's local time: the fraction at the
// clock's resolution without trailing zeros, absent for a whole second; the zone's name,
// or for a zone without one its offset as a sign and four digits ("+0530").
std::string zoned_time_text(const ZonedTime& time);

// A state table: names to values, in ascending name order.
using StateMap = std::map<std::string, std::string>;

// The logged form of a character state: the value notation of
// [("character",character),("ascension",ascension),("day",day)]. The day table is written
// whole, its "fight." names included.
std::string logged_state_text(const StateMap& character, const StateMap& ascension, const StateMap& day);

// One page load: one row of "pageloads", fields in column order.
struct LogItem {
  ZonedTime time;                            // when page processing started the load
  KoL::StatusOutcome statusbefore;           // status current when the page was requested
  KoL::StatusOutcome statusafter;            // status loaded after the page
  std::optional<std::string> statebefore;    // logged_state_text before the page
  std::optional<std::string> stateafter;     // logged_state_text after the page script ran
  std::string sessionid;                     // the request's session id
  KoL::Uri requestedurl;                     // as requested by the browser or script
  std::optional<KoL::FormParams> parameters; // the POST form; absent for a GET
  KoL::Uri retrievedurl;                     // where the game answered from
  std::string pagetext;                      // the page bytes as received
};

// "INSERT INTO pageloads(time, ...) VALUES(?, ...);" with the ten columns in field order.
extern const char* const pageloads_insert_statement;

// The ten values bound to the INSERT, in column order. Throws InternalError
// "Invalid state while logging" when either state is absent.
KoL::DbParams pageload_row_values(LogItem item);

// Queues the item's row for the context's ascension-log database and returns; throws
// (nothing queued) when the row cannot be built or the context has no log database.
void print_log_msg(const KoL::RefType& ref, LogItem item);

// Logs one processed page. The states are the logged_state_text of the tables read before
// and after the page. When the context's state is not readable, prints "State invalid while
// logging and trying to get session state" and throws InternalError "Invalid state while
// trying to read"; without a session id throws InternalError "No session id while logging".
// Nothing is queued on failure.
void log_page_result(const KoL::RefType& ref, const KoL::StatusOutcome& statusbefore, const ZonedTime& time,
                     const std::optional<std::string>& statebefore, const KoL::Uri& requestedurl,
                     const std::optional<KoL::FormParams>& parameters, const KoL::Uri& retrievedurl,
                     const std::string& pagetext, const KoL::StatusOutcome& statusafter,
                     const std::optional<std::string>& stateafter);

} // namespace CharState
