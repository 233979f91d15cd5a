// The proxy server's main: everything that lives for the whole run and is shared by the
// browser connections (log queues and global record, the serial and concurrent job queues
// with their workers, the session cache, the per-character database maps, the ready flag),
// the data-file and browser-launch threads, the listening socket and the accept loop.
//
// Invariants:
// - Serial jobs run one at a time, in queue order, on the one thread "vrn:mvseq"; each job
//   gets exactly one outcome in its reply mailbox, the handler's failure included.
// - Each concurrent job runs on its own thread "vrn:mvwhentry" and gets exactly one outcome.
// - The accept loop never waits for a connection's thread or a job, and never blocks on a
//   browser: not-ready answers are written by a thread of their own with a short read
//   timeout. Transient accept failures (EINTR, ECONNABORTED, EPROTO, EMFILE, ENFILE,
//   ENOBUFS, ENOMEM) are retried, the descriptor shortages after a short back-off.
// - The shutdown page wakes the accept loop once its "Closing." answer is written; the loop
//   then ends without waiting for another connection, and the log and database queues are
//   drained within a bounded time before run_server returns.
#pragma once

#include "KoL/HttpLowlevel.hpp"
#include "KoL/Util.hpp"
#include "KoL/UtilTypes.hpp"
#include "server/ConnectionHandler.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace Server {

// The listening port, read where it is first used (opening the socket, launching the
// browser); throws there when the setting is unusable.
using PortSource = std::function<int()>;

// How long the log and database queues may take to drain at shutdown.
inline constexpr std::chrono::seconds shutdown_drain_bound{5};
// How long a not-ready connection may take to send its request.
inline constexpr std::chrono::milliseconds not_ready_read_timeout{2000};
// Pause after the process ran out of descriptors before accepting again.
inline constexpr std::chrono::milliseconds accept_backoff{100};

// The text-log lines and the timed section the serial worker writes around every job.
void run_serial_job(const KoL::RefType& base, const RequestHandler& handler, RequestJob& job);
// Starts "vrn:mvseq": runs the jobs of `queue` one at a time until the queue is closed.
void start_serial_worker(JobQueueRef queue, KoL::RefType base, RequestHandler handler);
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
// Reads the connection's request (waiting at most `read_timeout`), writes the not-ready
// answer whatever was read, and closes the connection.
void answer_not_ready(KoL::Socket socket, std::chrono::milliseconds read_timeout);

// The accept loop over a listening socket. One thread (the caller of `run`) accepts; any
// thread may call `wake`.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
public:
  // Receives an accepted socket and the loop (to wake it later).
  using ConnectionFn = std::function<void(KoL::Socket, AcceptLoop&)>;

  // `on_ready` and `on_not_ready` receive each accepted socket, by the ready flag.
  AcceptLoop(KoL::Socket listener, KoL::FlagRef shutdown_flag, KoL::FlagRef ready_flag,
             ConnectionFn on_ready, ConnectionFn on_not_ready);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Accepts until the shutdown flag is seen. Throws when accepting fails for a reason that
  // is not transient (after the "DEBUG: accept socket exception: " line).
  void run();
  // Makes a waiting `run` look at the shutdown flag again now.
  void wake();

private:
  // Waits until the listener or the wake pipe is readable; true when a connection waits.
  bool wait_for_connection();
  // One accept; empty after a transient failure.
  KoL::Socket accept_one();

  // Constant after construction.
  KoL::Socket listener_;
  KoL::FlagRef shutdown_flag_;
  KoL::FlagRef ready_flag_;
  ConnectionFn on_ready_;
  ConnectionFn on_not_ready_;
  int wake_read_ = -1;  // self-pipe: `wake` writes, `run` polls
  int wake_write_ = -1;
};

// Runs the proxy until the shutdown page stops it; prints "Shutting down." and returns
// after draining the log and database queues (at most shutdown_drain_bound). Fails with
// the failure that ended the start or the loop.
void run_server(RequestHandler request_handler, RequestHandler chat_handler, PortSource port);

// What the data-file update thread runs once at start, and the main handler later.
void data_file_update_action();

} // namespace Server
