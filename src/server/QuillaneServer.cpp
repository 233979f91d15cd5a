// The proxy server's main, its job workers and its accept loop.
// See QuillaneServer.hpp for the invariants.
#include "server/QuillaneServer.hpp"

#include "KoL/BrowserSide.hpp"
#include "KoL/Console.hpp"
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

#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace Server {

namespace {

// Runs a handler and turns its end into the job's one outcome.
template <typename F>
JobOutcome outcome_of(F&& run) {
  try {
    return JobOutcome::answered(std::forward<F>(run)());
  } catch (...) {
    return JobOutcome::failed(std::current_exception());
  }
}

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

bool is_transient_accept_error(int error) {
  switch (error) {
  case EINTR:
  case ECONNABORTED:
  case EPROTO:
  case EAGAIN:
  case EMFILE:
  case ENFILE:
  case ENOBUFS:
  case ENOMEM:
    return true;
  default:
    return false;
  }
}

bool needs_backoff(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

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
void serve_connection(const ConnectionShared& shared, KoL::Socket socket, AcceptLoop& loop,
                      BrowserConnections::Place& place) {
  KoL::BrowserStream stream(std::move(socket));
  {
    ForgetSocket forget(place);
    const KoL::HttpResponse answer = answer_browser_request(shared, stream);
    KoL::respondHTTP(stream, answer);
  }
  KoL::closeHTTP(stream);
  if (shared.globals.shutdown_flag->load()) loop.wake();
}

void launch_browser(const KoL::FlagRef& ready, const PortSource& port) {
  ready->store(true);
  if (!browser_launch_wanted(KoL::get_env_setting("QUILLANE_LAUNCH_BROWSER"))) return;
  open_browser(port());
}

// The requests in flight finish and the page-load rows of their pages are submitted; the
// connections that still wait for their request are ended first, so they hold nothing up.
void finish_requests(AcceptLoop& loop, BrowserConnections& connections) {
  loop.stop_accepting();
  connections.stop_reading();
  const auto deadline = std::chrono::steady_clock::now() + shutdown_requests_bound;
  if (!connections.wait_until_idle(deadline)) {
    KoL::console_line("WARNING: " + std::to_string(connections.size()) +
                      " browser connections still open at shutdown.");
  }
  if (!pending_page_logging().wait_until_idle(deadline)) {
    KoL::console_line("WARNING: Page-load logging still running at shutdown.");
  }
}

void drain_queues(LoggingAndGlobals& logging, DatabaseOwnerMap& log_dbs, DatabaseOwnerMap& state_dbs) {
  const auto deadline = std::chrono::steady_clock::now() + shutdown_drain_bound;
  bool finished = log_dbs.drain_until(deadline);
  finished = state_dbs.drain_until(deadline) && finished;
  finished = logging.drain_until(deadline) && finished;
  if (!finished) KoL::console_line("WARNING: Log and database queues not drained in time.");
}

} // namespace

// ---------------------------------------------------------------------------------------
// Job workers

namespace {

const std::string serial_worker_label = "vrn:mvseq";

// The text-log lines and the timed section the serial worker writes around every job.
JobOutcome serial_job_outcome(const KoL::RefType& base, const RequestHandler& handler, const RequestJob& job) {
  return outcome_of([&] {
    CharState::log_download(base, "proxy:" + job.uri.text(), job.params);
    CharState::log_line(base, "request", job.uri);
    return CharState::log_timed_action(base, "creating response for: " + job.uri.text(),
                                       [&] { return handler(job.uri, job.params, job.ref); });
  });
}

} // namespace

SerialLane::SerialLane(JobQueueRef queue, KoL::RefType base, RequestHandler handler)
    : queue_(std::move(queue)), base_(std::move(base)), handler_(std::move(handler)) {}

bool SerialLane::submit(RequestJob job, const std::string& caller_label) {
  {
    std::lock_guard lock(mutex_);
    if (running_ || queued_ > 0) {
      // Behind the job that runs or waits: the worker starts it in its turn.
      if (!queue_->write(std::move(job))) return false;
      ++queued_;
      return true;
    }
    if (queue_->closed()) return false;
    running_ = true;
  }
  KoL::name_this_thread(serial_worker_label);
  run(job);
  KoL::name_this_thread(caller_label);
  return true;
}

void SerialLane::serve_queue() {
  while (auto job = queue_->read()) {
    {
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [&] { return !running_; });
      running_ = true;
      --queued_;
    }
    run(*job);
  }
}

void SerialLane::run(RequestJob& job) {
  JobOutcome outcome = serial_job_outcome(base_, handler_, job);
  bool worker_waits = false;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    worker_waits = queued_ > 0;
  }
  // The next job may start before this answer leaves: the browser connections are apart.
  if (worker_waits) idle_.notify_one();
  job.reply->put(std::move(outcome));
}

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
        job.reply->put(outcome_of([&] { return handler(job.uri, job.params, job.ref); }));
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

KoL::HttpResponse busy_answer() {
  return make_response(503, plain_text_headers(),
                       "Error: Quillane is serving too many connections at once. Try again in a moment.");
}

namespace {

// Drops what the browser sent so far, writes `answer` as far as the socket takes it at once
// and shuts our side, so that the browser sees the end of the answer.
void answer_and_end(int fd, const KoL::HttpResponse& answer) {
  // What already arrived is dropped, so that the close sends no reset for it.
  char buffer[16 * 1024];
  for (int i = 0; i < 4 && ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++i) {
  }
  const std::string bytes = KoL::render_response_head(answer) + answer.body;
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

// Keeps the answered sockets open, dropping whatever their browsers still send, until each
// browser has closed its side or `deadline` passes. Bytes that arrive after a socket was
// closed draw a reset, and a browser still sending its request then gets the reset instead
// of the answer: at shutdown the backlog is accepted at once, often before a browser that
// just connected has sent its request.
void linger_until_closed(std::vector<KoL::Socket> sockets, std::chrono::steady_clock::time_point deadline) {
  char buffer[16 * 1024];
  while (!sockets.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    std::vector<pollfd> waiting;
    for (const auto& socket : sockets) waiting.push_back({socket.fd(), POLLIN, 0});
    const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    std::vector<KoL::Socket> open;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      bool closed = false;
      if (waiting[i].revents != 0) {
        for (;;) {
          const ssize_t n = ::recv(sockets[i].fd(), buffer, sizeof buffer, MSG_DONTWAIT);
          if (n > 0) continue;
          closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
          break;
        }
      }
      if (!closed) open.push_back(std::move(sockets[i]));
    }
    sockets = std::move(open);
  }
}

} // namespace

bool drop_connection_attempts(int listener) {
  // The filter sees the TCP header: byte 13 holds the flags (SYN 0x02, ACK 0x10).
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x12),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x02, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),          // a connection attempt: dropped
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff), // anything else: kept whole
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

void refuse_connection(KoL::Socket socket, const KoL::HttpResponse& answer) { answer_and_end(socket.fd(), answer); }

bool browser_launch_wanted(const std::optional<std::string>& setting) { return setting != "0"; }

// ---------------------------------------------------------------------------------------
// Browser connections

BrowserConnections::Place::~Place() {
  std::lock_guard lock(owner_.mutex_);
  if (fd_ >= 0) owner_.sockets_.erase(fd_);
  if (--owner_.count_ == 0) owner_.idle_.notify_all();
}

void BrowserConnections::Place::forget_socket() {
  std::lock_guard lock(owner_.mutex_);
  if (fd_ >= 0) owner_.sockets_.erase(fd_);
  fd_ = -1;
}

std::shared_ptr<BrowserConnections::Place> BrowserConnections::admit(int fd) {
  std::lock_guard lock(mutex_);
  if (count_ >= limit_) return nullptr;
  ++count_;
  sockets_.insert(fd);
  return std::make_shared<Place>(*this, fd);
}

void BrowserConnections::stop_reading() {
  std::lock_guard lock(mutex_);
  // Every socket here is still open: a place forgets its socket before it is closed.
  for (int fd : sockets_) ::shutdown(fd, SHUT_RD);
}

bool BrowserConnections::wait_until_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [&] { return count_ == 0; });
}

std::size_t BrowserConnections::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

AcceptLoop::ConnectionFn connection_dispatcher(std::shared_ptr<BrowserConnections> connections,
                                               std::string label, ServeFn serve) {
  return [connections = std::move(connections), label = std::move(label),
          serve = std::move(serve)](KoL::Socket socket, AcceptLoop& loop) {
    std::shared_ptr<BrowserConnections::Place> place = connections->admit(socket.fd());
    if (!place) {
      refuse_connection(std::move(socket), busy_answer());
      return;
    }
    KoL::name_this_thread(label);
    serve(std::move(socket), loop, *place);
  };
}

// ---------------------------------------------------------------------------------------
// Accept loop

AcceptLoop::AcceptLoop(KoL::Socket listener, KoL::FlagRef shutdown_flag, KoL::FlagRef ready_flag,
                       ConnectionFn on_ready, ConnectionFn on_not_ready, AcceptorStarter start_acceptor)
    : listener_(std::move(listener)), shutdown_flag_(std::move(shutdown_flag)),
      ready_flag_(std::move(ready_flag)), on_ready_(std::move(on_ready)),
      on_not_ready_(std::move(on_not_ready)), start_acceptor_(std::move(start_acceptor)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "accept loop wake pipe");
  }
  wake_read_ = fds[0];
  wake_write_ = fds[1];
  // Several threads wait on the listener and only one of them takes each connection; the
  // others then find the queue empty, and a non-blocking listener answers EAGAIN instead of
  // holding them until the next connection. Accepted sockets block.
  const int flags = ::fcntl(listener_.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(listener_.fd(), F_SETFL, flags | O_NONBLOCK);
}

AcceptLoop::~AcceptLoop() {
  ::close(wake_read_);
  ::close(wake_write_);
}

void AcceptLoop::start_acceptor_thread(std::function<void()> body) {
  KoL::ThreadPool::shared().run_or_throw(connection_thread_label, std::move(body));
}

void AcceptLoop::wake() {
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing is lost by dropping this one.
  (void)!::write(wake_write_, &byte, 1);
}

bool AcceptLoop::wait_for_connection(int epoll_fd, std::chrono::milliseconds limit, bool& timed_out) {
  epoll_event events[2];
  const int n = ::epoll_wait(epoll_fd, events, 2, static_cast<int>(limit.count()));
  timed_out = n == 0;
  if (n < 0) {
    if (errno == EINTR) return false;
    throw std::system_error(errno, std::generic_category(), "epoll_wait");
  }
  bool listener_ready = false;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd == listener_.fd()) {
      listener_ready = true;
    } else if (!ending()) {
      // A wake without the flag: taken, so that it does not wake every waiter forever.
      // Once the flag is set the pipe stays full, so that every thread sees it, also one
      // that only starts waiting later.
      char drain[64];
      while (::read(wake_read_, drain, sizeof drain) > 0) {
      }
    }
  }
  return listener_ready;
}

KoL::Socket AcceptLoop::accept_one() {
  return KoL::run_labelled("accept socket", [&] {
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Answers go out in two writes (head, body): without this the body of a large page
      // can wait for the browser's delayed acknowledgement of the head.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return KoL::Socket(fd);
    }
    const int error = errno;
    if (!is_transient_accept_error(error)) {
      throw std::system_error(error, std::generic_category(), "accept");
    }
    if (needs_backoff(error)) {
      KoL::console_line("WARNING: accept: " + std::system_category().message(error) +
                        " (trying again shortly)");
      std::this_thread::sleep_for(accept_backoff);
    }
    return KoL::Socket();
  });
}

namespace {

// An epoll instance of one accepting thread: the listener, of which the kernel wakes one
// waiter per connection, and the wake pipe, which wakes them all.
class AcceptWaiter {
public:
  AcceptWaiter(int listener, int wake) : fd_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.fd = listener;
    if (::epoll_ctl(fd_, EPOLL_CTL_ADD, listener, &event) != 0) {
      // A kernel without exclusive waits wakes every waiter: slower, still right.
      event.events = EPOLLIN;
      add(listener, event);
    }
    event.events = EPOLLIN;
    event.data.fd = wake;
    add(wake, event);
  }
  ~AcceptWaiter() { ::close(fd_); }
  AcceptWaiter(const AcceptWaiter&) = delete;
  AcceptWaiter& operator=(const AcceptWaiter&) = delete;
  int fd() const { return fd_; }

private:
  void add(int fd, epoll_event& event) {
    if (::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      const int error = errno;
      ::close(fd_);
      throw std::system_error(error, std::generic_category(), "epoll_ctl");
    }
  }
  const int fd_;
};

} // namespace

void AcceptLoop::fail(std::exception_ptr failure) {
  {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(failure);
  }
  stopping_ = true;
  wake();
}

bool AcceptLoop::start_acceptor(bool only_if_none_waits) {
  {
    std::lock_guard lock(mutex_);
    if (only_if_none_waits && (idle_ > 0 || ending())) return true;
    // Counted as waiting from now, so that the threads accepting meanwhile start no other.
    ++acceptors_;
    ++idle_;
  }
  try {
    start_acceptor_([loop = shared_from_this()] { loop->accept_connections(); });
    return true;
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      --acceptors_;
      --idle_;
    }
    KoL::console_line("WARNING: " + connection_thread_label +
                      " exception: " + KoL::exception_text(std::current_exception()));
    return false;
  }
}

// Runs on a thread counted in acceptors_ and idle_ by whoever started it.
void AcceptLoop::accept_connections() {
  struct Leave {
    AcceptLoop& loop;
    bool idle = true;
    ~Leave() {
      std::lock_guard lock(loop.mutex_);
      if (idle) --loop.idle_;
      if (--loop.acceptors_ == 0) loop.ended_.notify_all();
    }
  } leave{*this};
  try {
    std::optional<AcceptWaiter> waiter;
    while (!waiter) {
      if (ending()) return;
      try {
        waiter.emplace(listener_.fd(), wake_read_);
      } catch (const std::system_error& failure) {
        // Out of descriptors, as for accept: this thread tries again shortly.
        if (!needs_backoff(failure.code().value())) throw;
        KoL::console_line("WARNING: accept: " + std::string(failure.what()) + " (trying again shortly)");
        std::this_thread::sleep_for(accept_backoff);
      }
    }
    KoL::LingeringSockets& lingering = KoL::LingeringSockets::shared();
    auto idle_since = std::chrono::steady_clock::now();
    for (;;) {
      if (ending()) return;
      // Woken at the latest when a lingering connection is due, so that it is closed in time.
      const std::chrono::milliseconds limit =
          std::min(acceptor_idle_timeout, lingering.time_to_next_due().value_or(acceptor_idle_timeout));
      bool timed_out = false;
      const bool ready = wait_for_connection(waiter->fd(), limit, timed_out);
      // A waiting connection comes first: the browser waits for it, while the lingering
      // ones only wait to be closed, which the sweep after serving does.
      KoL::Socket socket;
      if (ready && !ending()) socket = accept_one();
      if (!socket) {
        lingering.sweep();
        if (timed_out && std::chrono::steady_clock::now() - idle_since >= acceptor_idle_timeout) {
          std::lock_guard lock(mutex_);
          if (idle_ > 1) {
            --idle_;
            leave.idle = false;
            return; // another thread still waits
          }
        }
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        --idle_;
        leave.idle = false;
      }
      // A spare that cannot start is reported; this thread goes back to accepting once its
      // connection is answered.
      start_acceptor(/*only_if_none_waits=*/true);
      try {
        if (ready_flag_->load()) {
          on_ready_(std::move(socket), *this);
        } else {
          on_not_ready_(std::move(socket), *this);
        }
      } catch (const std::system_error&) {
        KoL::console_line("proxyError IO: " + KoL::exception_text(std::current_exception()));
      } catch (...) {
        KoL::console_line("proxyError Some: " + KoL::exception_text(std::current_exception()));
        fail(std::current_exception());
        return;
      }
      KoL::name_this_thread(connection_thread_label);
      lingering.sweep();
      idle_since = std::chrono::steady_clock::now();
      // A thread that just handed its connection over to linger stays to sweep it in time:
      // the others may wait on timeouts taken before it was kept.
      const bool keeps_lingering = lingering.size() > 0;
      std::lock_guard lock(mutex_);
      if (idle_ >= max_idle_acceptors && !keeps_lingering) return;
      ++idle_;
      leave.idle = true;
    }
  } catch (...) {
    // Accepting failed for good (reported by its label), or no wait could be set up.
    fail(std::current_exception());
  }
}

void AcceptLoop::run() {
  KoL::LingeringSockets& lingering = KoL::LingeringSockets::shared();
  lingering.add_sweeper();
  if (!start_acceptor(/*only_if_none_waits=*/false)) {
    // No thread of its own: this one accepts, and starts others as connections come.
    {
      std::lock_guard lock(mutex_);
      ++acceptors_;
      ++idle_;
    }
    accept_connections();
  }
  {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return acceptors_ == 0; });
  }
  // Connections closed from now on linger on their own threads; those already kept are
  // let go as they come due.
  lingering.remove_sweeper();
  const auto bound = std::chrono::steady_clock::now() + KoL::LingeringSockets::longest;
  while (const auto due = lingering.time_to_next_due()) {
    if (std::chrono::steady_clock::now() >= bound) break;
    std::this_thread::sleep_for(std::max(*due, std::chrono::milliseconds(1)));
    lingering.sweep();
  }
  std::lock_guard lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
}

void AcceptLoop::stop_accepting() {
  if (!listener_) return;
  // Closing a listener resets the connections whose handshake finished after the last
  // accept, and a browser connecting just then would see a reset. So new connection
  // attempts are dropped first (the browser's retry then finds nothing listening: refused),
  // the handshakes already under way get a moment to finish, and everything queued is
  // answered before the listener closes.
  const bool syn_dropped = drop_connection_attempts(listener_.fd());
  std::vector<KoL::Socket> answered;
  for (;;) {
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The queue is empty (or accepting fails). Once attempts are dropped, only the
      // handshakes under way can still arrive: wait for them briefly.
      if (!syn_dropped || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
      pollfd waiting{listener_.fd(), POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(handshake_grace.count())) <= 0) break;
      continue;
    }
    KoL::Socket socket(fd);
    answer_and_end(socket.fd(), shutting_down_answer());
    answered.push_back(std::move(socket));
  }
  listener_ = KoL::Socket();
  linger_until_closed(std::move(answered), std::chrono::steady_clock::now() + refused_linger_bound);
}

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
  auto connections = std::make_shared<BrowserConnections>(max_browser_connections);
  auto on_ready = connection_dispatcher(
      connections, connection_thread_label,
      [shared](KoL::Socket socket, AcceptLoop& loop, BrowserConnections::Place& place) {
        serve_connection(*shared, std::move(socket), loop, place);
      });
  auto on_not_ready = connection_dispatcher(
      connections, "vrn:notready", [](KoL::Socket socket, AcceptLoop&, BrowserConnections::Place& place) {
        place.forget_socket(); // read briefly, whatever happens at shutdown
        answer_not_ready(std::move(socket), not_ready_read_timeout);
      });
  auto loop = std::make_shared<AcceptLoop>(KoL::mklistensocket(port()), logging.globals.shutdown_flag,
                                           ready, on_ready, on_not_ready);
  loop->run();
  // Step 11, then the ordered shutdown: the requests in flight (and the fresh script
  // instances they close inside their calls) before the queues, which take their lines.
  KoL::console_line("Shutting down.");
  finish_requests(*loop, *connections);
  drain_queues(logging, *log_dbs, *state_dbs);
}

} // namespace Server
