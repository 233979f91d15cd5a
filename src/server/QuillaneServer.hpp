// The proxy server's main: everything that lives for the whole run and is shared by the
// browser connections (log queues and global record, the serial and concurrent job queues
// with their workers, the session cache, the per-character database maps, the ready flag),
// the data-file and browser-launch threads, the listening socket and the accept loop.
//
// Invariants:
// - Serial jobs run one at a time, in arrival order, as the one serial worker "vrn:mvseq":
//   on its own thread, or on the connection thread that brought the job while no other
//   job ran or waited (see SerialLane). Each job gets exactly one outcome in its reply
//   mailbox, the handler's failure included.
// - Each concurrent job runs on its own thread "vrn:mvwhentry" and gets exactly one outcome.
// - Not-ready answers are written by the thread that accepted, with a short read deadline.
// - The accept loop and the shutdown order are AcceptLoop's; run_server returns once the
//   shutdown has run through (see shut_down), within its bounds.
#pragma once

#include "KoL/HttpLowlevel.hpp"
#include "KoL/Tuning.hpp"
#include "KoL/Util.hpp"
#include "KoL/UtilTypes.hpp"
#include "server/AcceptLoop.hpp"
#include "server/ConnectionHandler.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace Server {

// The listening port, read where it is first used (opening the socket, launching the
// browser); throws there when the setting is unusable.
using PortSource = std::function<int()>;

// Starts "vrn:mvseq": runs the jobs of `queue` one at a time until the queue is closed.
// Connection threads hand it their jobs through the returned lane.
SerialLaneRef start_serial_worker(JobQueueRef queue, KoL::RefType base, RequestHandler handler);
// Starts a labelled thread running an action (KoL::fork_labelled); a starter that cannot
// start the thread destroys the action unrun.
using ThreadStarter = std::function<void(std::string label, std::function<void()> action)>;
// Starts "vrn:mvwhen": one "vrn:mvwhentry" thread per job of `queue`. A job whose thread
// never runs is still answered, with an internal error, so its connection does not wait
// forever.
void start_concurrent_dispatcher(JobQueueRef queue, RequestHandler handler,
                                 ThreadStarter start_thread = KoL::fork_labelled);

// 503 "Error: Quillane is still loading data files. Try again in a minute."
KoL::HttpResponse not_ready_answer();
// Whether the browser is opened at start, by QUILLANE_LAUNCH_BROWSER: only exactly "0"
// keeps it closed.
bool browser_launch_wanted(const std::optional<std::string>& setting);

// Reads the connection's request (waiting at most `read_timeout`), writes the not-ready
// answer whatever was read, and closes the connection.
void answer_not_ready(KoL::Socket socket, std::chrono::milliseconds read_timeout);

// Runs the proxy until the shutdown page stops it, then the shutdown (shut_down: the port
// freed at once, "Shutting down.", the requests in flight within shutdown_requests_bound,
// the queues within shutdown_drain_bound) and returns. Fails with the failure that ended
// the start or the loop.
void run_server(RequestHandler request_handler, RequestHandler chat_handler, PortSource port);

// What the data-file update thread runs once at start, and the main handler later.
void data_file_update_action();

} // namespace Server
