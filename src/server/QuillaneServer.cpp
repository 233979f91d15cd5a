// The proxy server's main and its job workers. See QuillaneServer.hpp for the invariants.
#include "server/QuillaneServer.hpp"

#include "KoL/BrowserSide.hpp"
#include "KoL/Console.hpp"
#include "KoL/NetworkGuard.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/ThreadPool.hpp"
#include "KoL/Util.hpp"
#include "charstate/Logging.hpp"
#include "datafiles/HardcodedGameStuff.hpp"
#include "server/DatabaseOwners.hpp"
#include "server/GlobalRecord.hpp"
#include "server/PendingWork.hpp"
#include "server/Platform.hpp"
#include "server/ResponseBuilders.hpp"
#include "server/ServerSession.hpp"

#include <chrono>
#include <optional>

namespace Server {

namespace {

// The worker log lines always use the base context: the text-log queue and the global record.
KoL::RefType make_base_context(const LoggingAndGlobals& logging) {
  KoL::RefType base;
  base.logstuff = KoL::LogRefStuff{logging.logchan, logging.logchan};
  base.globalstuff = logging.globals;
  return base;
}

// Answers a job whose thread was never started: the thread's action, and with it this
// guard, is then destroyed unrun.
struct UnansweredJobGuard {
  explicit UnansweredJobGuard(std::shared_ptr<ReplyMailbox> reply) : reply(std::move(reply)) {}
  UnansweredJobGuard(const UnansweredJobGuard&) = delete;
  UnansweredJobGuard& operator=(const UnansweredJobGuard&) = delete;
  ~UnansweredJobGuard() {
    if (!answered) {
      reply->try_put(JobOutcome::failed(std::make_exception_ptr(
          KoL::QuillaneException::internal("No thread could be started for the request"))));
    }
  }
  std::shared_ptr<ReplyMailbox> reply;
  bool answered = false; // set by the job's thread before it runs the handler
};

// The shared parts every connection thread receives.
ConnectionShared make_connection_shared(const LoggingAndGlobals& logging, JobQueueRef serial,
                                        SerialLaneRef serial_lane, JobQueueRef concurrent,
                                        DatabaseOwnerMapRef log_dbs, DatabaseOwnerMapRef state_dbs) {
  ConnectionShared shared;
  shared.sessions = std::make_shared<SessionCache>();
  shared.serial_jobs = std::move(serial);
  shared.serial_lane = std::move(serial_lane);
  shared.concurrent_jobs = std::move(concurrent);
  shared.logchan = logging.logchan;
  shared.droplogchan = logging.droplogchan;
  shared.log_db_submit = bind_submitter(std::move(log_dbs));
  shared.state_db_submit = bind_submitter(std::move(state_dbs));
  shared.globals = logging.globals;
  shared.create_session = [](const KoL::GlobalRefStuff& globals, const std::string& upstream_key,
                             FileDbSubmitFn log_submit, FileDbSubmitFn state_submit) {
    return create_server_session(globals, upstream_key, std::move(log_submit), std::move(state_submit));
  };
  return shared;
}

const HeaderPairs& plain_text_headers() {
  static const HeaderPairs headers = {{"Content-Type", "text/plain; charset=UTF-8"},
                                      {"Cache-Control", "no-cache"}};
  return headers;
}

// Forgets the connection's socket in its place before the stream closes it, on every path.
struct ForgetSocket {
  explicit ForgetSocket(BrowserConnections::Place& place) : place(place) {}
  ForgetSocket(const ForgetSocket&) = delete;
  ForgetSocket& operator=(const ForgetSocket&) = delete;
  ~ForgetSocket() { place.forget_socket(); }
  BrowserConnections::Place& place;
};

// One browser connection on its own thread: one request, one answer, close. A failure
// before an answer exists is reported and answered with the 500 error page, so the
// browser is never left without an answer.
//
// The page road starts here. For one logged-in game page, in this order:
// 1. "vrn:handleconn" (an idle thread of the accept loop) accepts the connection, starts
//    another thread when it was the last one idle, and from here on serves this
//    connection only: it reads the request, answers a control page itself, or finds the
//    server session and builds the request's context (ConnectionHandler).
// 2. The job goes to the serial lane. While no serial job runs or waits, this same thread
//    runs it, named "vrn:mvseq"; otherwise the worker thread "vrn:mvseq" runs it in its
//    turn and this thread waits for the reply. Chat-path jobs instead get a thread
//    "vrn:mvwhentry" each.
// 3. The handler (MainHandler) asks the session's game connection for the page: the
//    request is written by the job's thread, the answer read by the connection's reader
//    "HTTPlow:run"; the page is processed (scripts) by the thread that waits for it, or
//    by "proxy:process" when nobody waits yet; the page-load row goes to the database
//    owner "vrn:dblogchan" and the timing lines to "vrn:logchan", after the answer.
// 4. Back on "vrn:handleconn": the answer is written, the sending side shut, and the
//    socket handed to "vrn:linger", which closes it once the browser has closed too.
//    This thread then goes back to accept the next connection.
void serve_connection(const ConnectionShared& shared, KoL::Socket socket, AcceptLoop& loop,
                      BrowserConnections::Place& place) {
  const BrowserPeer peer = KoL::peer_is_loopback(socket.fd()) ? BrowserPeer::loopback : BrowserPeer::other;
  KoL::BrowserStream stream(std::move(socket));
  {
    ForgetSocket forget(place);
    const KoL::HttpResponse answer = answer_browser_request(shared, stream, peer);
    // The shutdown page: the loop stops accepting while its answer is written.
    if (shared.globals.shutdown_flag->load()) loop.wake();
    KoL::respondHTTP(stream, answer);
  }
  KoL::closeHTTP(stream);
}

void launch_browser(const KoL::FlagRef& ready, const PortSource& port) {
  ready->store(true);
  if (!browser_launch_wanted(KoL::get_env_setting("QUILLANE_LAUNCH_BROWSER"))) return;
  open_browser(port());
}

bool drain_queues(LoggingAndGlobals& logging, DatabaseOwnerMap& log_dbs, DatabaseOwnerMap& state_dbs,
                  std::chrono::steady_clock::time_point deadline) {
  bool finished = log_dbs.drain_until(deadline);
  finished = state_dbs.drain_until(deadline) && finished;
  return logging.drain_until(deadline) && finished;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Job workers

SerialLaneRef start_serial_worker(JobQueueRef queue, KoL::RefType base, RequestHandler handler) {
  auto lane = std::make_shared<SerialLane>(std::move(queue), std::move(base), std::move(handler));
  KoL::fork_labelled(serial_worker_label, [lane] { lane->serve_queue(); });
  return lane;
}

void start_concurrent_dispatcher(JobQueueRef queue, RequestHandler handler, ThreadStarter start_thread) {
  KoL::fork_labelled("vrn:mvwhen", [queue = std::move(queue), handler = std::move(handler),
                                    start_thread = std::move(start_thread)] {
    while (auto job = queue->read()) {
      auto guard = std::make_shared<UnansweredJobGuard>(job->reply);
      start_thread("vrn:mvwhentry", [job = std::move(*job), handler, guard = std::move(guard)]() mutable {
        guard->answered = true;
        job.reply->put(JobOutcome::of([&] { return handler(job.uri, job.params, job.ref); }));
      });
    }
  });
}

void answer_not_ready(KoL::Socket socket, std::chrono::milliseconds read_timeout) {
  // A silent browser holds this thread only briefly.
  KoL::BrowserStream stream(std::move(socket), KoL::RequestTimeLimits{read_timeout, read_timeout});
  (void)KoL::receiveHTTP(stream);
  KoL::respondHTTP(stream, not_ready_answer());
  KoL::closeHTTP(stream);
}

KoL::HttpResponse not_ready_answer() {
  return make_response(503, plain_text_headers(),
                       "Error: Quillane is still loading data files. Try again in a minute.");
}

bool browser_launch_wanted(const std::optional<std::string>& setting) { return setting != "0"; }

// ---------------------------------------------------------------------------------------
// Server main

void data_file_update_action() { DataFiles::data_file_update_action(); }

void run_server(RequestHandler request_handler, RequestHandler chat_handler, PortSource port) {
  // Steps 1-2: log queues, global record, the workers' base context.
  LoggingAndGlobals logging = init_logging_and_globals();
  const KoL::RefType base = make_base_context(logging);
  // Steps 3-4: the two job queues and their workers.
  auto serial_jobs = std::make_shared<JobQueue>();
  SerialLaneRef serial_lane = start_serial_worker(serial_jobs, base, std::move(request_handler));
  auto concurrent_jobs = std::make_shared<JobQueue>();
  start_concurrent_dispatcher(concurrent_jobs, std::move(chat_handler));
  // Step 5: session cache, then the log- and state-database maps.
  DatabaseOwnerMapRef log_dbs = make_log_db_map();
  DatabaseOwnerMapRef state_dbs = make_state_db_map();
  const auto shared = std::make_shared<const ConnectionShared>(make_connection_shared(logging, serial_jobs, serial_lane, concurrent_jobs, log_dbs, state_dbs));
  // Steps 6-8: ready flag, data-file update, browser launch.
  KoL::FlagRef ready = KoL::make_flag(false);
  KoL::fork_labelled("vrn:updatedatafiles", [] { data_file_update_action(); });
  KoL::fork_labelled("vrn:launchquillane", [ready, port] { launch_browser(ready, port); });
  // Steps 9-10: listening socket and accept loop. The connection threads accept for
  // themselves while this thread waits for the loop's end; they share the loop, the
  // connection parts and the connection places, which stay alive while any thread holds them.
  auto connections = std::make_shared<BrowserConnections>(KoL::max_browser_connections);
  auto on_ready = connection_dispatcher(
      connections, connection_thread_label,
      [shared](KoL::Socket socket, AcceptLoop& loop, BrowserConnections::Place& place) {
        serve_connection(*shared, std::move(socket), loop, place);
      });
  auto on_not_ready = connection_dispatcher(
      connections, "vrn:notready", [](KoL::Socket socket, AcceptLoop&, BrowserConnections::Place& place) {
        place.forget_socket(); // read briefly, whatever happens at shutdown
        answer_not_ready(std::move(socket), KoL::not_ready_read_timeout);
      });
  auto loop = std::make_shared<AcceptLoop>(KoL::mklistensocket(port()), logging.globals.shutdown_flag,
                                           ready, on_ready, on_not_ready);
  loop->run();
  // Step 11 and the end, in order: the port, the requests in flight (which close their
  // fresh script instances inside their calls), then the log queues, which take their lines.
  const ShutdownSteps steps{
      [](std::chrono::steady_clock::time_point deadline) { return pending_page_logging().wait_until_idle(deadline); },
      [&](std::chrono::steady_clock::time_point deadline) {
        return drain_queues(logging, *log_dbs, *state_dbs, deadline);
      }};
  shut_down(*loop, *connections, steps, std::chrono::steady_clock::now());
}

} // namespace Server
