// Request state loading: turns the context the connection thread built into the working
// context of one browser request. It installs the three processing functions (the page
// function with page processing, the page loader, the status function), makes sure the
// server session has an api.php status (one synchronous load per session between
// logins), loads the character state, and records in `state_valid` whether the state may
// be read during this request.
//
// Invariants:
// - Loading never raises for a failure of the status or the state: such a failure prints
//   "loadstate exception: " + its text and only leaves `state_valid` false.
// - A status load starts only while the session has no cached outcome; a failed outcome
//   counts as loaded too, so it is not retried by this step.
#pragma once

#include "KoL/UtilTypes.hpp"
#include "charstate/StateTables.hpp"

#include <optional>

namespace Server {

// (process_page, httpreq, await_api_status): the processing functions of browser requests.
KoL::ProcessingRefStuff browser_processing();

// The working context for `received`, with browser_processing installed.
KoL::RefType load_request_state(const KoL::RefType& received);
// The same with the given processing functions (tests, other roads).
KoL::RefType load_request_state_with(const KoL::RefType& received, KoL::ProcessingRefStuff processing);

// The tables the session holds when the context's state is readable; absent (and the
// session untouched) when it is not. Readable but nothing held: InternalError.
std::optional<CharState::StateTables> read_state_if_valid(const KoL::RefType& ref);

} // namespace Server
