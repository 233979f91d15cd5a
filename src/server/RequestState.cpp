// Request state loading (see RequestState.hpp for the invariants).
#include "server/RequestState.hpp"

#include "KoL/Api.hpp"
#include "KoL/ApiStatus.hpp"
#include "KoL/Console.hpp"
#include "KoL/Http.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "charstate/StateDatabase.hpp"
#include "server/PageProcessing.hpp"

namespace Server {

namespace {

// Step 2.2: the first request of a session (and the first after a login) loads the
// status once and waits for it; any cached outcome, a failure too, counts as loaded.
void ensure_status_loaded(const KoL::RefType& working) {
  const KoL::SessionDataType& session = KoL::ref_sessiondata(working);
  if (!session.cached_apistatus || !session.apistatus_mv)
    throw KoL::QuillaneException::internal("The session has no status records");
  if (session.cached_apistatus->get()) return;
  const KoL::StatusMailboxRef mailbox = session.apistatus_mv->get();
  KoL::load_api_status(working, mailbox, KoL::try_load_api_status(working));
}

bool status_and_state_loaded(const KoL::RefType& working) {
  try {
    ensure_status_loaded(working);
    KoL::get_api_status(working);
    CharState::loadState(working);
    return true;
  } catch (...) {
    KoL::console_line("loadstate exception: " + KoL::exception_text(std::current_exception()));
    return false;
  }
}

} // namespace

KoL::ProcessingRefStuff browser_processing() { return {process_page, KoL::httpreq, await_api_status}; }

KoL::RefType load_request_state(const KoL::RefType& received) {
  return load_request_state_with(received, browser_processing());
}

KoL::RefType load_request_state_with(const KoL::RefType& received, KoL::ProcessingRefStuff processing) {
  KoL::RefType working = received;
  working.processingstuff = std::move(processing);
  working.state_valid = false;
  working.state_valid = status_and_state_loaded(working);
  return working;
}

std::optional<CharState::StateTables> read_state_if_valid(const KoL::RefType& ref) {
  if (!KoL::state_is_valid(ref)) return std::nullopt;
  const auto held = KoL::get_state_holder(ref)->get();
  if (!held) throw KoL::QuillaneException::internal("No character state is loaded");
  return held->tables();
}

} // namespace Server
