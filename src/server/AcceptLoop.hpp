// The accept loop over the listening socket, the bound on browser connections served at
// once, and the shutdown sequence that ends them.
//
// Invariants:
// - Connections are accepted by the threads that serve them, one at a time: the idle
//   threads all wait on the loop's one epoll descriptor, which wakes one of them for each
//   connection, the one that began to wait last (so the thread that has just served,
//   with the scripts' memory still in its processor's cache, serves the next one). A
//   thread that has accepted the last idle place starts another thread (when it can)
//   before it serves, so a connection being served never keeps the next one from being
//   accepted; no socket passes between threads and no thread wakes another. A thread that
//   has served goes back to wait; one that would be idle beyond max_idle_acceptors retires
//   at once, and one idle longer than acceptor_idle_timeout retires while another waits.
//   The last idle thread never retires, so a connection is always accepted while the loop
//   runs.
// - Each browser connection holds one descriptor, its socket; the loop's own are constant
//   (the listener, the epoll descriptor and the event descriptor that wakes every waiting
//   thread at the end).
// - Transient accept failures (EINTR, ECONNABORTED, EPROTO, EAGAIN, EMFILE, ENFILE,
//   ENOBUFS, ENOMEM) are retried, the descriptor and memory shortages after accept_backoff.
// - At most max_browser_connections connections are served at once; a thread that accepts
//   one more answers it at once with a short 503 and lets it linger until its browser
//   closes.
// - A failure of the platform's input/output kind while handling a connection is reported
//   ("proxyError IO: ") and accepting goes on; any other ("proxyError Some: ") ends the
//   loop, and `run` throws it.
// - `run` returns as soon as the shutdown flag is seen (the shutdown page wakes the loop)
//   and no thread waits for a connection any more; threads still serving go on. Then
//   `shut_down` runs the steps of the end in order (see there).
#pragma once

#include "KoL/HttpLowlevel.hpp"
#include "KoL/HttpMessage.hpp"
#include "KoL/Tuning.hpp"
#include "KoL/UniqueFd.hpp"
#include "KoL/UtilTypes.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Server {

// The bounds of the accept loop; tests shorten them.
struct AcceptLoopOptions {
  int max_idle_acceptors = KoL::max_idle_acceptors;
  std::chrono::milliseconds acceptor_idle_timeout = KoL::acceptor_idle_timeout;
  std::chrono::milliseconds accept_backoff = KoL::accept_backoff;
  std::chrono::milliseconds handshake_grace = KoL::handshake_grace;
};

// 503 for a connection above max_browser_connections.
KoL::HttpResponse busy_answer();
// Answers a connection without waiting on the browser: what it sent so far is dropped, the
// answer is written only as far as the socket takes it at once (a short answer always
// fits), our sending side is shut, and the socket lingers until its browser closes it.
void refuse_connection(KoL::Socket socket, const KoL::HttpResponse& answer);
// Makes a listening socket drop new connection attempts (a TCP segment with SYN and without
// ACK) while the handshakes under way still finish. False when that could not be set up.
bool drop_connection_attempts(int listener);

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

  explicit BrowserConnections(std::size_t limit = KoL::max_browser_connections) : limit_(limit) {}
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

// The accept loop over a listening socket, run by the threads that serve the connections.
// Any thread may call `wake`; `run` and then `stop_accepting` are called by one thread.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
public:
  // Handles an accepted socket on the thread that accepted it (it may serve the whole
  // connection there), with the loop (to wake it later).
  using ConnectionFn = std::function<void(KoL::Socket, AcceptLoop&)>;
  // Starts a thread running `body`, or throws when none can be started (destroying it unrun).
  using AcceptorStarter = std::function<void(std::function<void()> body)>;

  // `on_ready` and `on_not_ready` receive each accepted socket, by the ready flag. The
  // loop's threads come from `start_acceptor`.
  AcceptLoop(KoL::Socket listener, KoL::FlagRef shutdown_flag, KoL::FlagRef ready_flag,
             ConnectionFn on_ready, ConnectionFn on_not_ready, AcceptLoopOptions options = {},
             AcceptorStarter start_acceptor = start_acceptor_thread);
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Starts the first thread (or accepts and serves on this one when none can be started)
  // and returns once the shutdown flag was seen and no thread waits for a connection.
  // Throws when accepting fails for a reason that is not transient (after the "DEBUG:
  // accept socket exception: " line), and when handling a connection fails with anything
  // but a system error (after "proxyError Some: ").
  void run();
  // Makes the loop look at the shutdown flag again now.
  void wake();
  // After `run`: new connection attempts are dropped, the connections still waiting in the
  // listening queue are answered with shutting_down_answer and linger, and the listening
  // socket is closed, so that the port is free.
  void stop_accepting();

  // The loop's threads, and those of them waiting for a connection (for tests and measures).
  int threads() const;
  int idle_threads() const;

  // The default starter: a detached thread labelled "vrn:handleconn". Not a pool thread: a
  // thread that retires from the loop ends, so the threads go back down after a burst.
  static void start_acceptor_thread(std::function<void()> body);

private:
  // What one wait gave: a socket, or none (the end, a transient failure, or no connection
  // within acceptor_idle_timeout when `timed_out`).
  struct Accepted {
    KoL::Socket socket;
    bool timed_out = false;
  };

  // One thread's life: accept a connection, make sure another thread accepts the next one,
  // serve it, again; until the loop ends or the thread retires.
  void serve();
  // Waits for a connection and accepts it.
  Accepted accept_one();
  // Lets the listener wake a waiting thread again.
  void arm_listener();
  // Starts a thread of the loop; false (the failure reported) when none could start.
  bool start_thread();
  // Hands an accepted connection to its handler; false when its failure ends the loop.
  bool handle(KoL::Socket socket);
  bool ending() const { return ending_.load() || shutdown_flag_->load(); }
  // Ends the loop: no thread goes back to wait, and those waiting are woken. Holds mutex_.
  void end_locked();
  // Ends the loop with `failure`, which `run` throws.
  void fail(std::exception_ptr failure);

  // Constant after construction (the listener is closed by stop_accepting, after run).
  KoL::Socket listener_;
  const KoL::FlagRef shutdown_flag_;
  const KoL::FlagRef ready_flag_;
  const ConnectionFn on_ready_;
  const ConnectionFn on_not_ready_;
  const AcceptLoopOptions options_;
  const AcceptorStarter start_acceptor_;
  const KoL::UniqueFd epoll_; // the idle threads wait here: the listener (one-shot), wake_
  const KoL::UniqueFd wake_;  // eventfd: written once, at the end, and never read

  std::atomic<bool> ending_{false}; // set once, under mutex_, by end_locked
  mutable std::mutex mutex_;
  std::condition_variable changed_; // `run` waits here for the flag and the acceptors' leave
  int threads_ = 0;                 // guarded by mutex_: threads started and not yet ended
  int idle_ = 0;                    // guarded by mutex_: threads waiting (or on their way)
  std::vector<KoL::Socket> taken_at_end_; // guarded by mutex_: accepted as the loop ended
  std::exception_ptr failure_;      // guarded by mutex_
};

// What an accepting thread does with each accepted connection: take a place in
// `connections` (or answer busy_answer at once), then run `serve` with the socket on this
// thread, named `label` while it does, and give the place back when it ends.
using ServeFn = std::function<void(KoL::Socket, AcceptLoop&, BrowserConnections::Place&)>;
AcceptLoop::ConnectionFn connection_dispatcher(std::shared_ptr<BrowserConnections> connections,
                                               std::string label, ServeFn serve);

// The bounds of the shutdown; tests shorten them.
struct ShutdownBounds {
  // From the flag to the end of the requests in flight and their page-load rows.
  std::chrono::milliseconds requests = KoL::shutdown_requests_bound;
  // For the log and database queues, once the requests are done.
  std::chrono::milliseconds drain = KoL::shutdown_drain_bound;
};

// The steps of the end that belong to the rest of the server.
struct ShutdownSteps {
  // Waits until the page-load rows of answered pages are submitted; true when they are.
  std::function<bool(std::chrono::steady_clock::time_point deadline)> wait_for_page_logging;
  // Drains the log and database queues; true when all drained in time.
  std::function<bool(std::chrono::steady_clock::time_point deadline)> drain_queues;
};

// The whole end, in order, once `loop.run()` has returned at time `flag_seen`:
// 1. stop accepting and close the listener (the port is free for a new Quillane);
// 2. print "Shutting down.";
// 3. end the reads of every connection still waiting for its request (each answers
//    shutting_down_answer);
// 4. let the requests in flight finish and their page-load rows be submitted, until
//    `flag_seen` + bounds.requests at the latest;
// 5. drain the log and database queues within bounds.drain;
// 6. give the lingering sockets the rest of their bound to close.
// A bound that passes is reported with a WARNING line and the next step runs all the same.
void shut_down(AcceptLoop& loop, BrowserConnections& connections, const ShutdownSteps& steps,
               std::chrono::steady_clock::time_point flag_seen, const ShutdownBounds& bounds = {});

} // namespace Server
