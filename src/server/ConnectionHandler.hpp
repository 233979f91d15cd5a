// The work of one browser connection: read its one request, answer the control pages,
// find or create the request's server session, build the request's context, queue a
// RequestJob on the serial or the concurrent job queue and wait for the worker's reply (or
// run a serial job itself while the serial worker is idle: SerialLane, defined here).
//
// Invariants:
// - Every RequestJob's reply mailbox receives exactly one JobOutcome, from whoever ran the
//   job; the connection thread that brought it is its only reader.
// - The session cache creates at most one server session per session key: its lock is
//   held from the lookup to the storing of a new entry, session creation included.
// - Nothing is served (control pages included) for a request whose Host header does not
//   name this computer: a loopback name or address ("localhost", 127.0.0.0/8, [::1]), or,
//   when listening publicly, any IP address. A web page whose own name an attacker has
//   pointed at 127.0.0.1 (DNS rebinding) therefore cannot read the proxy's pages. A
//   request without a Host header, or with more than one, is refused too: browsers always
//   send exactly one.
// - The control pages that show or use the key, and the network test, answer only a
//   connection whose peer address is loopback (ControlPages.hpp); the connection thread
//   reads the peer from the accepted socket.
// - Chat-path requests ("/favicon.ico", "/newchatmessages.php", "/submitnewchat.php",
//   compared exactly with the path) go to the concurrent queue, use the session's chat
//   connection and log to the discard queue; every other request goes to the serial queue.
#pragma once

#include "KoL/BrowserSide.hpp"
#include "KoL/Concurrency.hpp"
#include "KoL/FormCost.hpp"
#include "KoL/HttpMessage.hpp"
#include "KoL/Tuning.hpp"
#include "KoL/Uri.hpp"
#include "KoL/UtilTypes.hpp"
#include "server/ControlPages.hpp"
#include "server/DatabaseOwners.hpp"
#include "server/Upstream.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Server {

// The outcome a worker hands back: the handler's response, or the failure that ended it.
struct JobOutcome {
  std::exception_ptr failure;
  std::optional<KoL::HttpResponse> response;

  static JobOutcome failed(std::exception_ptr failure) { return {std::move(failure), std::nullopt}; }
  static JobOutcome answered(KoL::HttpResponse response) { return {nullptr, std::move(response)}; }
  // Runs a handler and turns its end into the job's one outcome.
  template <typename F>
  static JobOutcome of(F&& run) {
    try {
      return answered(std::forward<F>(run)());
    } catch (...) {
      return failed(std::current_exception());
    }
  }
};
using ReplyMailbox = KoL::Mailbox<JobOutcome>;

// The unit of work on the two job queues. The reply mailbox is shared by the connection
// thread (its one reader) and the worker that runs the job (its one writer).
struct RequestJob {
  KoL::Uri uri;                           // the rebuilt request URI
  std::optional<KoL::FormParams> params;  // POST form parameters; absent when the body is empty
  KoL::RefType ref;                       // the request's context
  std::shared_ptr<ReplyMailbox> reply;    // empty when queued
};

// Unbounded FIFO of jobs: written by connection threads, read by one worker thread.
using JobQueue = KoL::Channel<RequestJob>;
using JobQueueRef = std::shared_ptr<JobQueue>;

// (request URI, optional POST form parameters, context) -> the answer for the browser.
// May fail with any exception.
using RequestHandler = std::function<KoL::HttpResponse(
    const KoL::Uri&, const std::optional<KoL::FormParams>&, const KoL::RefType&)>;

// The label of the connection threads.
inline const std::string connection_thread_label = "vrn:handleconn";
// The label of the serial worker, also worn by a connection thread while it runs a job.
inline const std::string serial_worker_label = "vrn:mvseq";

// The serial worker "vrn:mvseq" as a lightweight thread: it runs the jobs of its queue one
// at a time, in arrival order, but the OS thread that carries a job need not be its own.
// While no job runs or waits, a connection thread with a job runs it itself, named
// "vrn:mvseq" meanwhile, instead of queuing it and being woken with the answer: two
// hand-offs less per page. A job that comes while another runs or waits is queued, and the
// worker thread starts it only once the one running now has finished.
class SerialLane {
public:
  SerialLane(JobQueueRef queue, KoL::RefType base, RequestHandler handler);
  SerialLane(const SerialLane&) = delete;
  SerialLane& operator=(const SerialLane&) = delete;

  // Runs `job` on the calling thread, or queues it for the worker. Either way its outcome
  // reaches `job.reply`. False when the queue is closed: the job is neither run nor queued.
  // `caller_label` is the calling thread's own label, given back after a job it ran.
  bool submit(RequestJob job, const std::string& caller_label);
  // The worker thread's loop: runs the queued jobs until the queue is closed and empty.
  void serve_queue();

private:
  // Runs `job`, which holds the claim, lets the next job start, then answers it.
  void run(RequestJob& job);

  // Constant after construction.
  const JobQueueRef queue_;
  const KoL::RefType base_;
  const RequestHandler handler_;

  std::mutex mutex_;
  std::condition_variable idle_;   // the worker waits here while a connection thread runs
  bool running_ = false;           // guarded by mutex_: a job runs (the claim)
  std::size_t queued_ = 0;         // guarded by mutex_: jobs queued and not yet started
};
using SerialLaneRef = std::shared_ptr<SerialLane>;

// Sessions are keyed by Upstream's SessionKey (optional session id, upstream key): two
// requests share a server session exactly when both parts are equal.
using ServerSessionRef = std::shared_ptr<const KoL::ServerSessionType>;

struct SessionCacheLimits {
  std::size_t max_sessions = KoL::max_live_sessions;
  std::chrono::steady_clock::duration max_idle = KoL::max_session_idle;
  // The clock that measures idleness; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// The server sessions by session key. Any connection thread may look up; the lock is held
// while a missing session is created, so a slow creation holds up other lookups.
//
// Eviction: a session unused for longer than `max_idle` is dropped at the next lookup, and
// when a new session makes the cache hold more than `max_sessions`, the least recently
// used ones are dropped (sessions no request holds first). A dropped session is ended
// (close_server_session: its queues, threads and connections end) once the last request
// holding it has finished; until then that request goes on normally. A later request with
// its key creates a new session, as for a new key.
class SessionCache {
public:
  explicit SessionCache(SessionCacheLimits limits = {});
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  // The session for the key `make_key()` computes, created with `create(key)` when
  // missing. Both run under the lock. When either fails, the cache keeps its content and
  // the failure is raised. The session is ended when it has been dropped from the cache
  // and the last copy of the returned reference goes.
  ServerSessionRef find_or_create(const std::function<SessionKey()>& make_key,
                                  const std::function<KoL::ServerSessionType(const SessionKey&)>& create);
  // Drops every session (each ends once no request holds it).
  void clear();
  size_t size() const;

private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    ServerSessionRef session;
    TimePoint last_used;
  };

  TimePoint now() const;
  // Moves the sessions to drop out of the map into `dropped`. Caller holds mutex_.
  void drop_idle(TimePoint now, std::vector<ServerSessionRef>& dropped);
  void drop_beyond_bound(std::vector<ServerSessionRef>& dropped);

  // Constant after construction.
  const SessionCacheLimits limits_;

  mutable std::mutex mutex_;
  std::map<SessionKey, Entry> sessions_; // guarded by mutex_
};
using SessionCacheRef = std::shared_ptr<SessionCache>;

// Whether QUILLANE_LISTEN_PUBLIC is exactly "1" (the listening socket then takes every
// IPv4 interface).
bool listen_public_setting();

// What every connection thread shares, made once by the server.
// 503 for a connection that was still waiting to be accepted at shutdown, or whose request
// shutdown cut off before it was read.
KoL::HttpResponse shutting_down_answer();

struct ConnectionShared {
  SessionCacheRef sessions;
  JobQueueRef serial_jobs;
  // The serial worker, when it may run a job on the connection's thread; without it every
  // serial job is queued on `serial_jobs`.
  SerialLaneRef serial_lane;
  JobQueueRef concurrent_jobs;
  KoL::LogChannelRef logchan;      // the text-log queue
  KoL::LogChannelRef droplogchan;  // the discard queue
  FileDbSubmitFn log_db_submit;    // submit_to_log_db bound to the log-database map
  FileDbSubmitFn state_db_submit;  // submit_to_state_db bound to the state-database map
  KoL::GlobalRefStuff globals;
  // Any IP-literal Host is this computer's (listening on every interface), not only the
  // loopback ones.
  bool listen_public = listen_public_setting();
  // The most fields a request's form (its body, or its query) may have (KoL/FormCost.hpp).
  std::size_t max_form_fields = KoL::default_max_form_fields;
  // Makes a server session (globals, upstream key, log and state submitters); tests
  // replace it so that no real request queue starts.
  std::function<KoL::ServerSessionType(const KoL::GlobalRefStuff&, const std::string&,
                                       FileDbSubmitFn, FileDbSubmitFn)>
      create_session;
};

// Whether a request with these Host header values (in order) may be served: exactly one,
// naming "localhost" (any letter case), an IPv4 address in 127.0.0.0/8 or [::1], with an
// optional port; with `listen_public`, also any other IPv4 or bracketed IPv6 address.
bool host_is_allowed(const std::vector<std::string>& host_values, bool listen_public);

// Status 403, plain text: the answer to a request for another host.
KoL::HttpResponse foreign_host_answer(bool listen_public);

// The three paths whose requests take the chat road.
bool is_chat_path(std::string_view path);

// Form decoding of a request body: empty body -> absent; otherwise the fields in order.
std::optional<KoL::FormParams> post_params_of_body(const std::string& body);

// The request URI for the job: leading "//" runs reduced to one "/", parsed as a URI
// reference. Throws InternalError when the text does not parse.
KoL::Uri rebuild_request_uri(const std::string& target);

// Status 500; "Error:" + two line feeds + the failure's display text, plain text.
KoL::HttpResponse job_failure_answer(const std::exception_ptr& failure);

// Reads one request from `stream` and returns the answer to write. Fails when a control
// page, the URI rebuild or the session lookup fails. `peer`: where the connection comes
// from (the control pages that show or use the key are this computer's only).
KoL::HttpResponse handle_browser_request(const ConnectionShared& shared, KoL::BrowserStream& stream,
                                         BrowserPeer peer = BrowserPeer::other);

// What the connection thread writes: handle_browser_request's answer or, when that fails
// (a control page, the URI rebuild or the session lookup), the failure reported as
// "WARNING: vrn:handleconn exception: " + text and answered with job_failure_answer, so
// the browser is never left without an answer.
KoL::HttpResponse answer_browser_request(const ConnectionShared& shared, KoL::BrowserStream& stream,
                                         BrowserPeer peer = BrowserPeer::other);

// The same after the request has been read (step 3 on); used by handle_browser_request and
// by tests that have a request at hand.
KoL::HttpResponse handle_read_request(const ConnectionShared& shared, const KoL::HttpRequest& request,
                                      BrowserPeer peer = BrowserPeer::other);

} // namespace Server
