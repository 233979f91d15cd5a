// Storing the copy of the character's lasting state tables (character, ascension, day) in
// the game account's combat-bar object, through "/actionbar.php".
//
// Invariants:
// - A store sends only when the three tables (fight values left out) differ from those of
//   the last copy sent in this server session; otherwise it reads and changes nothing.
// - The object sent keeps every member of the current object but the program's two, in
//   their order, and ends with "quillane state" then "quillane json state".
// - The session's three bookkeeping cells (stored_server_state, server_store_count as
//   (turns played, copies sent at that count), stored_server_json) change only together,
//   after a successful send; a failed store leaves them as they were.
// - Stores of one server session run one at a time, so the cells always describe the copy
//   that was sent last.
// - The held combat-bar text is sent back only into the account of the character whose
//   copy it carries; for any other character the object is fetched again first.
#pragma once

#include "KoL/UtilTypes.hpp"

#include <string>

namespace CharState {

// Stores the copy when the tables changed since the last copy sent: takes the held
// combat-bar text (or fetches it), replaces the program's two members, POSTs it to
// "/actionbar.php" and prints "INFO: stored settings on server (<n> bytes.) because: " +
// reason. Runs on the calling thread and returns after the send.
// Failures (none of the cells changed): not readable: InternalError "Invalid state while
// trying to read"; nothing loaded: InternalError; those of get_api_info, of the fetch and
// of the send (NotLoggedInException, UrlMismatchException, network failures), of the two
// member builders; a combat-bar text that is not a JSON object: InternalError
// "Invalid actionbar data: ...".
void store_server_state(const KoL::RefType& ref, const std::string& reason);

} // namespace CharState
