// Server session creation and the session's two per-character submit functions.
// See ServerSession.hpp for the invariants.
#include "server/ServerSession.hpp"

#include "KoL/Api.hpp"
#include "KoL/Console.hpp"
#include "KoL/FastQueue.hpp"
#include "KoL/SlowQueue.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"

#include <stdexcept>

namespace Server {

namespace {

// Reads the context's charinfo once; absent is a fault of the caller's timing, reported
// as a plain runtime failure naming the step.
KoL::ApiInfo character_of_context(const KoL::RefType& ref, const char* step) {
  // The null check and the conversion below both use this one local reference, so a change of the
  // cell in between cannot make them disagree.
  KoL::JsonRef charinfo = KoL::ref_sessiondata(ref).charinfo->get();
  if (!charinfo) throw std::runtime_error(std::string("No character status loaded for ") + step);
  return KoL::api_info_from_status(std::move(charinfo));
}

std::shared_ptr<KoL::RequestQueue> start_queue(const QueueStarter& starter, const char* label,
                                               const std::string& upstream_key) {
  return KoL::run_labelled(label, [&] { return starter(upstream_key); });
}

} // namespace

QueueStarters default_queue_starters() {
  return QueueStarters{
      [](const std::string& key) { return KoL::connchan(key); },
      [](const std::string& key) { return KoL::slowconnchan(key); },
  };
}

// The returned function owns the submitter and looks up the character at each call, not here,
// because a new session has no charinfo yet. A call made before charinfo is filled throws, and the
// action never reaches the submitter.
KoL::SessionDbSubmitFn make_log_db_submit(FileDbSubmitFn submitter) {
  return [submitter = std::move(submitter)](const KoL::RefType& ref, KoL::DbAction action) {
    const KoL::ApiInfo who = character_of_context(ref, "the ascension-log database");
    // The file name depends on the ascension as well as the name, so the target is worked out
    // again for each action and follows the character when charinfo changes.
    submitter(ascension_log_file_name(who.name(), who.ascension()), std::move(action));
  };
}

KoL::SessionDbSubmitFn make_state_db_submit(FileDbSubmitFn submitter) {
  return [submitter = std::move(submitter)](const KoL::RefType& ref, KoL::DbAction action) {
    const KoL::ApiInfo who = character_of_context(ref, "the state database");
    // Only the name selects the state file, so unlike the log database the ascension number plays
    // no part in the choice.
    submitter(state_file_name(who.name()), std::move(action));
  };
}

// The session is const, yet closing takes effect for everyone who shares it, because the queues
// and the script cache are reached through shared pointers. Each one may be null and is then
// skipped.
void close_server_session(const KoL::ServerSessionType& session) {
  if (session.page_requestchan) session.page_requestchan->close();
  if (session.chat_requestchan) session.chat_requestchan->close();
  // The instances go with the last holder of their box (here, outside the cell's lock); a
  // script running now keeps its own.
  if (session.sessiondata.lua_script_cache) {
    KoL::ScriptCache dropped = session.sessiondata.lua_script_cache->exchange(KoL::ScriptCache{});
  }
}

KoL::ServerSessionType create_server_session(const KoL::GlobalRefStuff& globals,
                                             const std::string& upstream_key,
                                             FileDbSubmitFn log_submitter,
                                             FileDbSubmitFn state_submitter) {
  return create_server_session(globals, upstream_key, std::move(log_submitter),
                               std::move(state_submitter), default_queue_starters());
}

KoL::ServerSessionType create_server_session(const KoL::GlobalRefStuff& globals,
                                             const std::string& upstream_key,
                                             FileDbSubmitFn log_submitter,
                                             FileDbSubmitFn state_submitter,
                                             const QueueStarters& starters) {
  // Steps 1-5: the queue kind, its console line, the page queue then the chat queue.
  const bool slow = globals.slow_http_flag->load();
  KoL::console_line(slow ? "INFO: Using slow server connections" : "INFO: Using fast server connections");
  // The flag was read once above, so both queues and their label agree even if it changes
  // meanwhile; a later change affects only sessions created afterwards.
  const QueueStarter& starter = slow ? starters.slow : starters.fast;
  const char* label = slow ? "making slow connection" : "making fast connection";
  auto page_queue = start_queue(starter, label, upstream_key);
  // Chat gets a queue of its own from a second starter call with the same upstream key, which lets
  // close_server_session close the two separately.
  auto chat_queue = start_queue(starter, label, upstream_key);

  // Steps 6-10: the session data's cells, in order, and the two submit functions.
  KoL::SessionDataType data;
  // The cell starts with a real mailbox, not a null one, because ensure_status_loaded takes it
  // from here and passes it straight to the first status load.
  data.apistatus_mv = KoL::make_shared_cell(std::make_shared<KoL::StatusMailbox>());
  // The empty optional means that no status load has finished; ensure_status_loaded starts a load
  // only while it finds this cell empty.
  data.cached_apistatus = KoL::make_shared_cell<std::optional<KoL::StatusOutcome>>();
  // Starts null, and both submit functions built below throw until a character status has been
  // stored here.
  data.charinfo = KoL::make_shared_cell<KoL::JsonRef>();
  const KoL::TimePoint now = KoL::Clock::now();
  KoL::TimeRef page_lastrequest = KoL::make_time_ref(now);
  KoL::TimeRef chat_lastrequest = KoL::make_time_ref(now);
  // Holds null until a character state is loaded; read_state_if_valid reports an internal error if
  // a context claims a readable state while this is still null.
  data.state_holder = KoL::make_shared_cell<std::shared_ptr<CharState::LoadedState>>();
  data.lua_script_cache = KoL::make_shared_cell<KoL::ScriptCache>();
  data.stored_server_state = KoL::make_shared_cell<std::shared_ptr<const CharState::StoredSettings>>();
  data.server_store_count = KoL::make_shared_cell(std::pair<int64_t, int64_t>{-1, -1});
  data.stored_server_json = KoL::make_shared_cell<std::optional<std::string>>();
  data.logdb_submit = make_log_db_submit(std::move(log_submitter));
  data.statedb_submit = make_state_db_submit(std::move(state_submitter));

  // The members are filled by position, chat before page, the reverse of the order in which the
  // queues were started. Both queues have the same type, as do both times, so swapping a pair
  // would still compile and send pages through the chat queue.
  return KoL::ServerSessionType{std::move(chat_queue), std::move(page_queue),
                                std::move(chat_lastrequest), std::move(page_lastrequest),
                                std::move(data)};
}

} // namespace Server
