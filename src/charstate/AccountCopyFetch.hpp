// Fetching the copy of the state kept in the game account's combat-bar object and merging
// it into the loaded state at login, the client identification of every "/actionbar.php"
// request, and the list of names held in the loaded tables.
//
// Invariants:
// - The merge changes memory only, and only in its last step: every failure comes before
//   it, so a failed merge leaves the held state as it was. Its write is one atomic update
//   of the session's state cell that replaces just the tables it loaded and keeps the
//   request and session tables (and the levels that did not match) as they are then.
// - A stored copy is recent when the local turn stamp is absent or unreadable, or when the
//   stored turn count is at least the local one; an old copy changes nothing.
// - Levels load in order (character, ascension, day), each only after the one before it
//   matched the logged-in character; a replaced table is replaced whole.
// - The fetch writes the three lasting tables to the state database after every merge that
//   returns, and never after a failed one.
#pragma once

#include "KoL/Json.hpp"
#include "KoL/UtilTypes.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace CharState {

// The file in the working directory that receives a combat-bar answer that is not a JSON
// object, replaced at every such answer.
inline constexpr std::string_view invalid_actionbar_file = "DEBUG-invalid-actionbar-data.json";

// The value of the parameter `for` of every "/actionbar.php" request:
// "quillane " + version text + " by " + maker tag.
std::string actionbar_client_id();

// "/actionbar.php?action=fetch&for=quillane+<version>+by+<maker tag>&format=json"
std::string actionbar_fetch_address();

// What a merge loaded: ["Nothing"], ["character"], ["character","ascension"] or
// ["character","ascension","day"].
using MergeResult = std::vector<std::string>;

// Fetches the combat-bar object. Without a member "quillane state": absent, nothing
// changed. Otherwise merges it (merge_server_state), stores the loaded tables in the state
// database (store_loaded_state) and returns the merge result in the text notation, e.g.
// ["character","ascension"].
// Failures: those of the page load unchanged; an answer that is not a JSON object prints
// "ERROR: Invalid actionbar data: " + the reader's error and three lines of advice, writes
// the whole answer to invalid_actionbar_file and raises StateException; those of the merge
// and of the store.
std::optional<std::string> fetch_server_state(const KoL::RefType& ref);

// Merges the value of "quillane state" into the loaded state when it is recent (see the
// invariants above), printing "INFO: server settings are recent (<server>,<local>)" or
// "WARNING: server settings are old (...)" and one line per level it reaches. A value
// without "timestamp" prints "INFO: no turnsplayed timestamp for server settings" and
// loads nothing. Raises InternalError "Invalid server state: ..." for a value of the wrong
// shape or a missing or unreadable member that a step needs; the held state is unchanged.
MergeResult merge_server_state(const KoL::RefType& ref, const KoL::JsonValue& stored);

// The names held in each loaded table, without their values, in the order request,
// session, character, ascension, day; names ascending. Not readable: InternalError
// "Invalid state while trying to read"; nothing loaded: InternalError.
std::vector<std::pair<std::string, std::vector<std::string>>> enumerate_state(const KoL::RefType& ref);

} // namespace CharState
