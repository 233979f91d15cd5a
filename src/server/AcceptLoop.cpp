// The accept loop, the connection bound and the shutdown sequence.
// See AcceptLoop.hpp for the invariants.
#include "server/AcceptLoop.hpp"

#include "KoL/BrowserSide.hpp"
#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/ThreadPool.hpp"
#include "KoL/Util.hpp"
#include "server/ConnectionHandler.hpp"
#include "server/ResponseBuilders.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <system_error>
#include <thread>

namespace Server {

namespace {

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

void wake_fd(int fd) {
  const std::uint64_t one = 1;
  // A full counter already holds a wake-up; nothing is lost by dropping this one.
  (void)!::write(fd, &one, sizeof one);
}

} // namespace

KoL::HttpResponse busy_answer() {
  static const HeaderPairs headers = {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}};
  return make_response(503, headers, "Error: Quillane is serving too many connections at once. Try again in a moment.");
}

void refuse_connection(KoL::Socket socket, const KoL::HttpResponse& answer) {
  answer_and_end(socket.fd(), answer);
  KoL::LingeringSockets::shared().keep(std::move(socket), KoL::LingerLimits::before_request());
}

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
                       ConnectionFn on_ready, ConnectionFn on_not_ready, AcceptLoopOptions options,
                       AcceptorStarter start_acceptor)
    : listener_(std::move(listener)), shutdown_flag_(std::move(shutdown_flag)),
      ready_flag_(std::move(ready_flag)), on_ready_(std::move(on_ready)),
      on_not_ready_(std::move(on_not_ready)), options_(options),
      start_acceptor_(std::move(start_acceptor)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_) throw std::system_error(errno, std::generic_category(), "accept loop eventfd");
  // The leader polls before it accepts, and the shutdown empties the queue without
  // waiting: the listener does not block. Accepted sockets block.
  const int flags = ::fcntl(listener_.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(listener_.fd(), F_SETFL, flags | O_NONBLOCK);
}

void AcceptLoop::start_acceptor_thread(std::function<void()> body) {
  std::thread([body = std::move(body)] {
    KoL::name_this_thread(connection_thread_label);
    body();
  }).detach();
}

void AcceptLoop::wake() {
  {
    // Taken so that `run`, which reads the flag under it, cannot miss this wake-up.
    std::lock_guard lock(mutex_);
  }
  changed_.notify_all();
  wake_fd(wake_.fd());
}

int AcceptLoop::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

int AcceptLoop::idle_threads() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void AcceptLoop::end_locked() {
  ending_ = true;
  lead_free_.notify_all();
  changed_.notify_all();
  wake_fd(wake_.fd());
}

void AcceptLoop::fail(std::exception_ptr failure) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(failure);
  end_locked();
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
      std::this_thread::sleep_for(options_.accept_backoff);
    }
    return KoL::Socket();
  });
}

KoL::Socket AcceptLoop::lead() {
  for (;;) {
    if (ending()) return KoL::Socket();
    pollfd waiting[2] = {{listener_.fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (::poll(waiting, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (waiting[1].revents != 0) {
      // Taken, so that it wakes no later leader; the end is seen by the flags.
      std::uint64_t count = 0;
      (void)!::read(wake_.fd(), &count, sizeof count);
      if (ending()) return KoL::Socket();
    }
    // Input, or an error that accept then reports.
    if (waiting[0].revents != 0) {
      if (KoL::Socket socket = accept_one()) return socket;
    }
  }
}

bool AcceptLoop::wait_for_lead(std::unique_lock<std::mutex>& lock) {
  ++idle_;
  const auto retire_at = std::chrono::steady_clock::now() + options_.acceptor_idle_timeout;
  for (;;) {
    if (ending_) break;
    if (!leading_) {
      --idle_;
      leading_ = true;
      return true;
    }
    // Someone leads: this thread is a spare, and the spares are bounded.
    if (idle_ >= options_.max_idle_acceptors) break;
    if (lead_free_.wait_until(lock, retire_at) == std::cv_status::timeout && leading_ && !ending_) break;
  }
  --idle_;
  return false;
}

bool AcceptLoop::start_thread() {
  {
    std::lock_guard lock(mutex_);
    ++threads_;
  }
  try {
    start_acceptor_([loop = shared_from_this()] { loop->serve(); });
    return true;
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      --threads_;
    }
    KoL::console_line("WARNING: " + connection_thread_label +
                      " exception: " + KoL::exception_text(std::current_exception()));
    return false;
  }
}

void AcceptLoop::hand_on_lead() {
  {
    std::lock_guard lock(mutex_);
    if (ending_) return;
    if (idle_ > 0) {
      lead_free_.notify_one();
      return;
    }
  }
  // Nobody waits: a new thread leads. When none can start, this one leads again once its
  // connection is answered.
  start_thread();
}

bool AcceptLoop::handle(KoL::Socket socket) {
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
    return false;
  }
  KoL::name_this_thread(connection_thread_label);
  return true;
}

// Runs on a thread counted in threads_ by whoever started it.
void AcceptLoop::serve() {
  struct Leave {
    AcceptLoop& loop;
    ~Leave() {
      std::lock_guard lock(loop.mutex_);
      --loop.threads_;
    }
  } leave{*this};
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!wait_for_lead(lock)) return;
    }
    KoL::Socket socket;
    try {
      socket = lead();
    } catch (...) {
      // Accepting failed for good (reported by its label).
      std::lock_guard lock(mutex_);
      leading_ = false;
      if (!failure_) failure_ = std::current_exception();
      end_locked();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      leading_ = false;
      if (!socket) {
        // The loop ends: `run` waits for the listener to be left.
        end_locked();
        return;
      }
    }
    hand_on_lead();
    if (!handle(std::move(socket))) return;
  }
}

void AcceptLoop::run() {
  // Without a thread of its own, this one accepts and serves until the loop ends.
  if (!start_thread()) {
    {
      std::lock_guard lock(mutex_);
      ++threads_;
    }
    serve();
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ending_.load() || shutdown_flag_->load(); });
  end_locked();
  changed_.wait(lock, [&] { return !leading_; });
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
  for (;;) {
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The queue is empty (or accepting fails). Once attempts are dropped, only the
      // handshakes under way can still arrive: wait for them briefly.
      if (!syn_dropped || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
      pollfd waiting{listener_.fd(), POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(options_.handshake_grace.count())) <= 0) break;
      continue;
    }
    // Answered before its request was read: it lingers until its browser has sent the
    // request and closed, so the request draws no reset that would hide the answer.
    refuse_connection(KoL::Socket(fd), shutting_down_answer());
  }
  listener_ = KoL::Socket();
}

// ---------------------------------------------------------------------------------------
// Shutdown

void shut_down(AcceptLoop& loop, BrowserConnections& connections, const ShutdownSteps& steps,
               std::chrono::steady_clock::time_point flag_seen, const ShutdownBounds& bounds) {
  // 1-2. Nothing new is taken, and the port is free.
  loop.stop_accepting();
  KoL::console_line("Shutting down.");
  // 3. Connections still waiting for their request hold nothing up.
  connections.stop_reading();
  // 4. The requests in flight finish, however slow the game is, within the bound.
  const auto requests_deadline = flag_seen + bounds.requests;
  if (!connections.wait_until_idle(requests_deadline)) {
    KoL::console_line("WARNING: " + std::to_string(connections.size()) +
                      " browser connections still open at shutdown.");
  }
  if (steps.wait_for_page_logging && !steps.wait_for_page_logging(requests_deadline)) {
    KoL::console_line("WARNING: Page-load logging still running at shutdown.");
  }
  // 5. The queues (the requests closed their fresh script instances inside their calls,
  // so every timing line is queued by now).
  if (steps.drain_queues && !steps.drain_queues(std::chrono::steady_clock::now() + bounds.drain)) {
    KoL::console_line("WARNING: Log and database queues not drained in time.");
  }
  // 6. Answers still on their way out are not cut off by the end of the process.
  (void)KoL::LingeringSockets::shared().wait_until_empty(std::chrono::steady_clock::now() + KoL::linger_total);
}

} // namespace Server
