// Server session creation: what the proxy keeps for one session key (browser game session
// and upstream): the page and chat request queues, their last-request times, and the
// session data of the character playing there.
//
// Invariants:
// - The queue kind (fast or slow) is chosen once, at creation, from the slow-HTTP flag;
//   both queues of a session are of that kind, the page queue started first.
// - Both last-request times start at the same instant; server_store_count starts at
//   (-1, -1); every mutable cell is new and belongs to this session alone.
// - The session's two submit functions queue nothing until the session knows its
//   character (charinfo), and refuse character names that are not a plain file name.
// - A closed session keeps no thread, connection or Lua state: its queues are closed and
//   its script cache emptied (the cached instances refer back to the session).
#pragma once

#include "KoL/UtilTypes.hpp"
#include "server/DatabaseOwners.hpp"

#include <functional>
#include <memory>
#include <string>

namespace Server {

// Starts one request queue for an upstream key.
using QueueStarter = std::function<std::shared_ptr<KoL::RequestQueue>(const std::string& upstream_key)>;

struct QueueStarters {
  QueueStarter fast;
  QueueStarter slow;
};

// The fast pipelined queue and the slow one-request-per-connection queue of the client.
QueueStarters default_queue_starters();

// A new server session. Prints "INFO: Using slow server connections" or
// "INFO: Using fast server connections", then starts the page queue and the chat queue.
// A failing starter is reported ("DEBUG: making fast connection exception: ...") and its
// failure raised; no session is returned.
KoL::ServerSessionType create_server_session(const KoL::GlobalRefStuff& globals,
                                             const std::string& upstream_key,
                                             FileDbSubmitFn log_submitter,
                                             FileDbSubmitFn state_submitter);
KoL::ServerSessionType create_server_session(const KoL::GlobalRefStuff& globals,
                                             const std::string& upstream_key,
                                             FileDbSubmitFn log_submitter,
                                             FileDbSubmitFn state_submitter,
                                             const QueueStarters& starters);

// Ends a session that no request will use again: closes both request queues (jobs already
// queued are still answered; later ones fail) and empties the script cache. Absent parts
// (a test's session) are skipped.
void close_server_session(const KoL::ServerSessionType& session);

// The session's `logdb_submit` / `statedb_submit`: reads the context's charinfo (absent:
// std::runtime_error, nothing queued), names the file and hands (file, action) on.
KoL::SessionDbSubmitFn make_log_db_submit(FileDbSubmitFn submitter);
KoL::SessionDbSubmitFn make_state_db_submit(FileDbSubmitFn submitter);

} // namespace Server
