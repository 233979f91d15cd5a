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
#include <sys/epoll.h>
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

void wake_fd(int fd) {
  const std::uint64_t one = 1;
  // A full counter already holds a wake-up; nothing is lost by dropping this one.
  (void)!::write(fd, &one, sizeof one);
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

namespace {
// What an event of the loop's epoll stands for.
constexpr std::uint32_t listener_event = 0;
constexpr std::uint32_t wake_event = 1;
} // namespace

AcceptLoop::AcceptLoop(KoL::Socket listener, KoL::FlagRef shutdown_flag, KoL::FlagRef ready_flag,
                       ConnectionFn on_ready, ConnectionFn on_not_ready, AcceptLoopOptions options,
                       AcceptorStarter start_acceptor)
    : listener_(std::move(listener)), shutdown_flag_(std::move(shutdown_flag)),
      ready_flag_(std::move(ready_flag)), on_ready_(std::move(on_ready)),
      on_not_ready_(std::move(on_not_ready)), options_(options),
      start_acceptor_(std::move(start_acceptor)), epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!epoll_) throw std::system_error(errno, std::generic_category(), "accept loop epoll");
  if (!wake_) throw std::system_error(errno, std::generic_category(), "accept loop eventfd");
  // A thread accepts only after its wait says a connection is there, and the shutdown
  // empties the queue without waiting: the listener does not block. Accepted sockets block.
  const int flags = ::fcntl(listener_.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(listener_.fd(), F_SETFL, flags | O_NONBLOCK);
  // The listener is one-shot: a connection wakes one waiting thread, which arms it again
  // once it has accepted. The wake-up stays level-triggered and is never read, so that at
  // the end every waiting thread sees it in turn.
  epoll_event listening{};
  listening.events = EPOLLIN | EPOLLONESHOT;
  listening.data.u32 = listener_event;
  epoll_event waking{};
  waking.events = EPOLLIN;
  waking.data.u32 = wake_event;
  if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, listener_.fd(), &listening) != 0 ||
      ::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, wake_.fd(), &waking) != 0) {
    throw std::system_error(errno, std::generic_category(), "accept loop epoll_ctl");
  }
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
    // The waiting threads are woken here, not by `run`: `run` may itself be one of them
    // when no thread of the loop's own could start.
    if (shutdown_flag_->load() && !ending_) end_locked();
  }
  changed_.notify_all();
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
  wake_fd(wake_.fd());
  changed_.notify_all();
}

void AcceptLoop::fail(std::exception_ptr failure) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(failure);
  end_locked();
}

void AcceptLoop::arm_listener() {
  epoll_event listening{};
  listening.events = EPOLLIN | EPOLLONESHOT;
  listening.data.u32 = listener_event;
  if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, listener_.fd(), &listening) != 0) {
    // Nobody would hear of a connection again.
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  }
}

AcceptLoop::Accepted AcceptLoop::accept_one() {
  return KoL::run_labelled("accept socket", [&] {
    epoll_event event{};
    const int ready = ::epoll_wait(epoll_.fd(), &event, 1, static_cast<int>(options_.acceptor_idle_timeout.count()));
    if (ready == 0) return Accepted{KoL::Socket(), true};
    if (ready < 0) {
      if (errno == EINTR) return Accepted{};
      throw std::system_error(errno, std::generic_category(), "epoll_wait");
    }
    // The end: the caller sees it by the flags.
    if (event.data.u32 == wake_event) return Accepted{};
    // The listener's event is this thread's alone until it is armed again.
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Armed first, so another thread takes the next connection while this one serves.
      arm_listener();
      // Answers go out in two writes (head, body): without this the body of a large page
      // can wait for the browser's delayed acknowledgement of the head.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Accepted{KoL::Socket(fd)};
    }
    const int error = errno;
    if (!is_transient_accept_error(error)) {
      throw std::system_error(error, std::generic_category(), "accept");
    }
    if (needs_backoff(error)) {
      KoL::console_line("WARNING: accept: " + std::system_category().message(error) +
                        " (trying again shortly)");
      // Armed only after the pause: the browser still waits, and every other thread would
      // meet the same shortage at once.
      std::this_thread::sleep_for(options_.accept_backoff);
    }
    arm_listener();
    return Accepted{};
  });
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
      std::lock_guard lock(mutex_);
      // Enough threads wait already: this one is not needed.
      if (ending_ || idle_ >= options_.max_idle_acceptors) return;
      ++idle_;
    }
    Accepted accepted;
    try {
      accepted = accept_one();
    } catch (...) {
      // Accepting failed for good (reported by its label).
      std::lock_guard lock(mutex_);
      --idle_;
      if (!failure_) failure_ = std::current_exception();
      end_locked();
      return;
    }
    bool start_another = false;
    {
      std::lock_guard lock(mutex_);
      --idle_;
      if (ending()) {
        // The loop ends. A connection taken just now is answered with the ones still
        // queued, by stop_accepting: this thread touches nothing more once `run` is back.
        if (!ending_) end_locked();
        if (accepted.socket) taken_at_end_.push_back(std::move(accepted.socket));
        changed_.notify_all();
        return;
      }
      if (!accepted.socket) {
        // Idle too long, and another thread still waits: this one retires.
        if (accepted.timed_out && idle_ > 0) return;
        continue;
      }
      start_another = idle_ == 0;
    }
    // When none can start, this thread accepts again once its connection is answered.
    if (start_another) start_thread();
    if (!handle(std::move(accepted.socket))) return;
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
  changed_.wait(lock, [&] { return idle_ == 0; });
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
  std::vector<KoL::Socket> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(taken_at_end_);
  }
  // Taken by a thread of the loop as it ended.
  for (KoL::Socket& socket : taken) refuse_connection(std::move(socket), shutting_down_answer());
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
