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
// - Connections are accepted by the threads that serve them: every idle connection thread
//   waits on the listening socket, the kernel wakes one of them per connection, and that
//   thread serves the connection itself, so no thread passes a socket on to another. A
//   thread that accepts while no other one waits first starts a spare (from the pool), so
//   that someone always accepts while connections are served; spare threads beyond
//   max_idle_acceptors, or idle longer than acceptor_idle_timeout while another one waits,
//   retire. Transient accept failures (EINTR, ECONNABORTED, EPROTO, EMFILE, ENFILE,
//   ENOBUFS, ENOMEM) are retried, the descriptor shortages after a short back-off.
// - Not-ready answers are written by the thread that accepted, with a short read deadline.
// - At most max_browser_connections connections are served at once; a thread that accepts
//   one more answers it itself with a short 503 (written without waiting) and closes it.
// - A spare that cannot be started is reported, and the thread that wanted it goes back to
//   accepting once its connection is answered. A failure of the platform's input/output
//   kind while handling a connection is reported ("proxyError IO: ") and accepting goes
//   on; any other ("proxyError Some: ") ends the loop, and `run` throws it.
// - The shutdown page wakes the accept loop once its "Closing." answer is written; the loop
//   then ends without waiting for another connection. Shutdown then runs in this order:
//   stop accepting (connections already waiting in the backlog get a 503 while new attempts
//   are dropped, and stay open until their browsers close them, at most
//   refused_linger_bound), end the reads of connections still waiting for their request,
//   let the requests in flight finish and their page-load rows be submitted (within
//   shutdown_requests_bound), and only then drain the log and database queues (within
//   shutdown_drain_bound) before run_server returns.
#pragma once

#include "KoL/HttpLowlevel.hpp"
#include "KoL/Util.hpp"
#include "KoL/UtilTypes.hpp"
#include "server/ConnectionHandler.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace Server {

// The listening port, read where it is first used (opening the socket, launching the
// browser); throws there when the setting is unusable.
using PortSource = std::function<int()>;

// How long the log and database queues may take to drain at shutdown.
inline constexpr std::chrono::seconds shutdown_drain_bound{5};
// How long the requests in flight at shutdown may take to finish before the queues are
// drained all the same. A page is a game request, a script run and a status load: well
// under a second each, and the serial worker may hold a few dozen of them.
inline constexpr std::chrono::seconds shutdown_requests_bound{10};
// How long the connections answered at shutdown from the listening queue are kept open for
// their browsers to close them.
inline constexpr std::chrono::milliseconds refused_linger_bound{1000};
// How long shutdown waits for the connection handshakes under way once new attempts are
// dropped: far longer than a loopback round trip.
inline constexpr std::chrono::milliseconds handshake_grace{20};
// Browser connections served at once, each by a thread of its own. A browser opens at most
// six connections to one host, and a player with a few tabs, chat and scripts keeps a few
// dozen open; anything beyond this bound is a runaway client, and answering it at once
// keeps the proxy's threads and descriptors bounded (well under a desktop's default limit
// of 256 descriptors, with room left for the game connections and the databases).
inline constexpr std::size_t max_browser_connections = 128;
// How long a not-ready connection may take to send its request.
inline constexpr std::chrono::milliseconds not_ready_read_timeout{2000};
// Pause after the process ran out of descriptors before accepting again.
inline constexpr std::chrono::milliseconds accept_backoff{100};
// Threads that wait for a connection at once, at most; and how long one of several waits
// before it retires.
inline constexpr int max_idle_acceptors = 16;
inline constexpr std::chrono::milliseconds acceptor_idle_timeout{30'000};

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
// 503 for a connection above max_browser_connections.
KoL::HttpResponse busy_answer();
// Answers a connection without waiting on the browser: what it sent
// so far is dropped, the answer is written only as far as the socket takes it at once (a
// short answer always fits), and the connection is closed.
void refuse_connection(KoL::Socket socket, const KoL::HttpResponse& answer);
// Makes a listening socket drop new connection attempts (a TCP segment with SYN and without
// ACK) while the handshakes under way still finish. False when that could not be set up.
bool drop_connection_attempts(int listener);

// Whether the browser is opened at start, by QUILLANE_LAUNCH_BROWSER: only exactly "0"
// keeps it closed.
bool browser_launch_wanted(const std::optional<std::string>& setting);

// The browser connections being served, each by its own thread: at most `limit` at once.
// Thread use: any thread; the count and the sockets are guarded by one mutex.
class BrowserConnections {
public:
  // One connection's place. Destroying it gives the place back; the socket it was admitted
  // with must be forgotten (forget_socket) before that socket is closed.
  class Place {
  public:
    Place(BrowserConnections& owner, int fd) : owner_(owner), fd_(fd) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();
    void forget_socket();

  private:
    BrowserConnections& owner_;
    int fd_; // -1 once forgotten; guarded by owner_.mutex_
  };

  explicit BrowserConnections(std::size_t limit) : limit_(limit) {}
  BrowserConnections(const BrowserConnections&) = delete;
  BrowserConnections& operator=(const BrowserConnections&) = delete;

  // A place for the connection on `fd`, or none when `limit` connections are served. The
  // places must not outlive this object.
  std::shared_ptr<Place> admit(int fd);
  // Ends the reading side of every admitted connection whose socket is still open: one that
  // waits for its request sees the end of the stream now; one that has read its request
  // still writes its answer.
  void stop_reading();
  // Waits until no connection is served, never past `deadline`; true when none is.
  bool wait_until_idle(std::chrono::steady_clock::time_point deadline);
  std::size_t size() const;

private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0; // guarded by mutex_
  std::set<int> sockets_; // guarded by mutex_: admitted and not yet forgotten
};
// Reads the connection's request (waiting at most `read_timeout`), writes the not-ready
// answer whatever was read, and closes the connection.
void answer_not_ready(KoL::Socket socket, std::chrono::milliseconds read_timeout);

// The accept loop over a listening socket, run by the threads that serve the connections.
// Any thread may call `wake`.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
public:
  // Handles an accepted socket on the thread that accepted it (it may serve the whole
  // connection there), with the loop (to wake it later).
  using ConnectionFn = std::function<void(KoL::Socket, AcceptLoop&)>;
  // Starts a thread running `body`, or throws when none can be started (destroying it unrun).
  using AcceptorStarter = std::function<void(std::function<void()> body)>;

  // `on_ready` and `on_not_ready` receive each accepted socket, by the ready flag. Threads
  // beyond the one that calls `run` come from `start_acceptor`.
  AcceptLoop(KoL::Socket listener, KoL::FlagRef shutdown_flag, KoL::FlagRef ready_flag,
             ConnectionFn on_ready, ConnectionFn on_not_ready,
             AcceptorStarter start_acceptor = start_acceptor_thread);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Starts the first accepting thread (or accepts on this one when none can be started) and
  // returns once the shutdown flag was seen and every accepting thread has left the
  // listener. Throws when accepting fails for a reason that is not transient (after the
  // "DEBUG: accept socket exception: " line), and when handling a connection fails with
  // anything but a system error (after "proxyError Some: ").
  void run();
  // Makes every waiting thread look at the shutdown flag again now.
  void wake();
  // After `run`, on its thread: answers the connections still waiting in the listening
  // queue with shutting_down_answer, closes the listening socket, and keeps the answered
  // connections open until their browsers close them (at most refused_linger_bound).
  void stop_accepting();

  // The default starter: a pool thread labelled "vrn:handleconn".
  static void start_acceptor_thread(std::function<void()> body);

private:
  // One accepting thread: waits, accepts and hands each connection to its handler on this
  // thread, until the loop ends or the thread retires.
  void accept_connections();
  // Starts an accepting thread, counted as waiting (with `only_if_none_waits`, only when no
  // other waits). False, the failure reported and nothing counted, when none could start.
  bool start_acceptor(bool only_if_none_waits);
  // Waits until the listener or the wake pipe is readable, at most `limit`; true when a
  // connection may wait.
  bool wait_for_connection(int epoll_fd, std::chrono::milliseconds limit, bool& timed_out);
  // One accept; empty after a transient failure.
  KoL::Socket accept_one();
  bool ending() const { return stopping_.load() || shutdown_flag_->load(); }
  // Ends the loop with `failure`, which `run` throws.
  void fail(std::exception_ptr failure);

  // Constant after construction (the listener is closed by stop_accepting, after run).
  KoL::Socket listener_;
  KoL::FlagRef shutdown_flag_;
  KoL::FlagRef ready_flag_;
  ConnectionFn on_ready_;
  ConnectionFn on_not_ready_;
  AcceptorStarter start_acceptor_;
  int wake_read_ = -1;  // self-pipe: `wake` writes, the accepting threads poll
  int wake_write_ = -1;

  std::atomic<bool> stopping_{false}; // set once, by a failure that ends the loop
  std::mutex mutex_;
  std::condition_variable ended_;
  int acceptors_ = 0; // guarded by mutex_: accepting threads started and not yet left
  int idle_ = 0;      // guarded by mutex_: those waiting for a connection, or about to
  std::exception_ptr failure_; // guarded by mutex_
};

// What an accepting thread does with each accepted connection: take a place in
// `connections` (or answer busy_answer at once), then run `serve` with the socket on this
// thread, named `label` while it does, and give the place back when it ends.
using ServeFn = std::function<void(KoL::Socket, AcceptLoop&, BrowserConnections::Place&)>;
AcceptLoop::ConnectionFn connection_dispatcher(std::shared_ptr<BrowserConnections> connections,
                                               std::string label, ServeFn serve);

// Runs the proxy until the shutdown page stops it; prints "Shutting down." and returns
// after draining the log and database queues (at most shutdown_drain_bound). Fails with
// the failure that ended the start or the loop.
void run_server(RequestHandler request_handler, RequestHandler chat_handler, PortSource port);

// What the data-file update thread runs once at start, and the main handler later.
void data_file_update_action();

} // namespace Server
