// Server session creation and the session's two per-character submit functions.
// See ServerSession.hpp for the invariants.
#include "server/ServerSession.hpp"

#include "KoL/Console.hpp"
#include "KoL/FastQueue.hpp"
#include "KoL/Json.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"

#include <cmath>
#include <stdexcept>

namespace Server {

namespace {

// The member "status" of an api.php answer; the answer itself when it has none (a bare
// status object).
const KoL::JsonValue& status_member(const KoL::JsonValue& answer) {
  const KoL::JsonValue* status = answer.find("status");
  if (status == nullptr) return answer;
  if (!status->is_object()) throw KoL::QuillaneException::internal("Error parsing API status");
  return *status;
}

int64_t status_number(const KoL::JsonValue& status, const char* member) {
  const KoL::JsonValue* value = status.find(member);
  if (value != nullptr && value->is_number()) return std::llrint(value->as_double());
  if (value != nullptr && value->is_string()) {
    if (auto number = KoL::read_maybe<int64_t>(value->as_string())) return *number;
  }
  throw KoL::QuillaneException::internal(std::string("Error parsing API number ") + member);
}

std::string status_text(const KoL::JsonValue& status, const char* member) {
  const KoL::JsonValue* value = status.find(member);
  if (value == nullptr || !value->is_string()) {
    throw KoL::QuillaneException::internal(std::string("Error parsing API text ") + member);
  }
  return value->as_string();
}

// Reads the context's charinfo once; absent is a fault of the caller's timing, reported
// as a plain runtime failure naming the step.
CharacterFiles character_of_context(const KoL::RefType& ref, const char* step) {
  const KoL::JsonRef charinfo = KoL::ref_sessiondata(ref).charinfo->get();
  if (!charinfo) throw std::runtime_error(std::string("No character status loaded for ") + step);
  return character_of_status(*charinfo);
}

std::shared_ptr<KoL::RequestQueue> start_queue(const QueueStarter& starter, const char* label,
                                               const std::string& upstream_key) {
  return KoL::run_labelled(label, [&] { return starter(upstream_key); });
}

} // namespace

QueueStarters default_queue_starters() {
  return QueueStarters{
      [](const std::string& key) { return KoL::connchan(key); },
      [](const std::string&) -> std::shared_ptr<KoL::RequestQueue> {
        throw KoL::QuillaneException::internal("slow server connections are not available yet");
      },
  };
}

CharacterFiles character_of_status(const KoL::JsonValue& answer) {
  const KoL::JsonValue& status = status_member(answer);
  return CharacterFiles{status_text(status, "name"), status_number(status, "ascensions") + 1};
}

KoL::SessionDbSubmitFn make_log_db_submit(FileDbSubmitFn submitter) {
  return [submitter = std::move(submitter)](const KoL::RefType& ref, KoL::DbAction action) {
    const CharacterFiles who = character_of_context(ref, "the ascension-log database");
    submitter(ascension_log_file_name(who.name, who.ascension), std::move(action));
  };
}

KoL::SessionDbSubmitFn make_state_db_submit(FileDbSubmitFn submitter) {
  return [submitter = std::move(submitter)](const KoL::RefType& ref, KoL::DbAction action) {
    const CharacterFiles who = character_of_context(ref, "the state database");
    submitter(state_file_name(who.name), std::move(action));
  };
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
  const QueueStarter& starter = slow ? starters.slow : starters.fast;
  const char* label = slow ? "making slow connection" : "making fast connection";
  auto page_queue = start_queue(starter, label, upstream_key);
  auto chat_queue = start_queue(starter, label, upstream_key);

  // Steps 6-10: the session data's cells, in order, and the two submit functions.
  KoL::SessionDataType data;
  data.apistatus_mv = KoL::make_shared_cell(std::make_shared<KoL::StatusMailbox>());
  data.cached_apistatus = KoL::make_shared_cell<std::optional<KoL::StatusOutcome>>();
  data.charinfo = KoL::make_shared_cell<KoL::JsonRef>();
  const KoL::TimePoint now = KoL::Clock::now();
  KoL::TimeRef page_lastrequest = KoL::make_time_ref(now);
  KoL::TimeRef chat_lastrequest = KoL::make_time_ref(now);
  data.state_holder = KoL::make_shared_cell<std::shared_ptr<CharState::LoadedState>>();
  data.lua_script_cache = KoL::make_shared_cell<KoL::ScriptCache>();
  data.stored_server_state = KoL::make_shared_cell<std::shared_ptr<const CharState::StoredSettings>>();
  data.server_store_count = KoL::make_shared_cell(std::pair<int64_t, int64_t>{-1, -1});
  data.stored_server_json = KoL::make_shared_cell<std::optional<std::string>>();
  data.logdb_submit = make_log_db_submit(std::move(log_submitter));
  data.statedb_submit = make_state_db_submit(std::move(state_submitter));

  return KoL::ServerSessionType{std::move(chat_queue), std::move(page_queue),
                                std::move(chat_lastrequest), std::move(page_lastrequest),
                                std::move(data)};
}

} // namespace Server
