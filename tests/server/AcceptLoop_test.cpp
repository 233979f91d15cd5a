// The accept loop and the end of the server: the ready flag's two roads, the loop's threads
// (idle ones wait together, spares bounded, idle ones retire but never the last one),
// descriptor shortage, the bound on connections, the order and the bounds of the shutdown.
#include "server/AcceptLoop.hpp"

#include "KoL/BrowserSide.hpp"
#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "server/ConnectionHandler.hpp"

#include "support/Sockets.hpp"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <set>
#include <thread>

namespace Server {
namespace {

using testsupport::connect_to;
using testsupport::read_all;

TEST(AcceptLoop, ReadyFlagChoosesTheRoadAndWakeEndsTheLoop) {
  auto [socket, port] = testsupport::loopback_listener();
  auto shutdown = KoL::make_flag(false);
  auto ready = KoL::make_flag(false);
  std::atomic<int> ready_count{0}, not_ready_count{0};
  auto loop = std::make_shared<AcceptLoop>(
      std::move(socket), shutdown, ready, [&](KoL::Socket, AcceptLoop&) { ++ready_count; },
      [&](KoL::Socket, AcceptLoop&) { ++not_ready_count; });
  std::thread runner([&] { loop->run(); });
  auto wait_for = [](std::atomic<int>& count, int value) {
    for (int i = 0; i < 500 && count.load() < value; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return count.load();
  };
  { KoL::Socket c = connect_to(port); EXPECT_EQ(wait_for(not_ready_count, 1), 1); }
  ready->store(true);
  { KoL::Socket c = connect_to(port); EXPECT_EQ(wait_for(ready_count, 1), 1); }
  // Shutdown: the flag and a wake end the loop without another connection.
  shutdown->store(true);
  loop->wake();
  auto ended = std::async(std::launch::async, [&] { runner.join(); });
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(ready_count.load(), 1);
  EXPECT_EQ(not_ready_count.load(), 1);
}

TEST(AcceptLoop, ClosedListenerEndsTheLoopWithAFailure) {
  auto [socket, port] = testsupport::loopback_listener();
  const int fd = socket.fd();
  auto loop = std::make_shared<AcceptLoop>(std::move(socket), KoL::make_flag(false), KoL::make_flag(true), nullptr, nullptr);
  ::shutdown(fd, SHUT_RDWR);  // accept now fails with EINVAL, which is not transient
  KoL::ConsoleCapture console;
  EXPECT_THROW(loop->run(), std::system_error);
  ASSERT_FALSE(console.lines().empty());
  EXPECT_EQ(console.lines()[0].rfind("DEBUG: accept socket exception: ", 0), 0u);
}

// While it lives (or until `restore`), the process has no descriptor free: the lowest
// free number becomes the limit.
class NoFreeDescriptors {
public:
  NoFreeDescriptors() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    const int lowest_free = ::dup(0);
    if (lowest_free < 0) return;
    ::close(lowest_free);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    tightened_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
  ~NoFreeDescriptors() { restore(); }
  bool tightened() const { return tightened_; }
  // True once the limit is as it was.
  bool restore() {
    if (tightened_ && ::setrlimit(RLIMIT_NOFILE, &saved_) == 0) tightened_ = false;
    return !tightened_;
  }

private:
  rlimit saved_{};
  bool tightened_ = false;
};

// Holds every connection handed to it until released, and counts those it holds.
struct HeldConnections {
  void hold() {
    std::unique_lock lock(mutex);
    ++held;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    --held;
    changed.notify_all();
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return held == count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  bool released = false;
};

// With the descriptor table full, a waiting thread says nothing until a browser connects;
// then it cannot accept, says so, and tries again after the back-off, and the browser is
// accepted once a descriptor is free again.
TEST(AcceptLoop, OutOfDescriptorsIsRetriedAfterABackOff) {
  auto [socket, port] = testsupport::loopback_listener();
  std::atomic<int> accepted{0};
  auto shutdown = KoL::make_flag(false);
  // Counts the accepting threads that have started.
  auto started = std::make_shared<std::atomic<int>>(0);
  AcceptLoop::AcceptorStarter counting = [started](std::function<void()> body) {
    std::thread([started, body = std::move(body)] {
      ++*started;
      body();
    }).detach();
  };
  auto loop = std::make_shared<AcceptLoop>(
      std::move(socket), shutdown, KoL::make_flag(true),
      [&](KoL::Socket, AcceptLoop&) { ++accepted; }, nullptr, AcceptLoopOptions{}, counting);
  // Everything that needs a descriptor (the client's socket, the loop's threads, the
  // sanitizers' own checks) is made before the descriptors run out: a first connection is
  // served, and with it the spare thread that waits while one serves has started.
  KoL::Socket client(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(client);
  KoL::ConsoleCapture console;
  std::thread runner([&] { loop->run(); });
  { KoL::Socket first = connect_to(port); }
  for (int i = 0; i < 2500 && (accepted.load() < 1 || started->load() < 2); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(accepted.load(), 1);
  ASSERT_EQ(started->load(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the spare is waiting
  auto warnings = [&] {
    int count = 0;
    for (const std::string& line : console.lines()) count += line.rfind("WARNING: accept: ", 0) == 0;
    return count;
  };
  NoFreeDescriptors no_descriptor;
  EXPECT_TRUE(no_descriptor.tightened());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(warnings(), 0) << "a shortage spoken of while no browser waits";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Generous: the accepting thread may be slow to run on a loaded machine.
  for (int i = 0; i < 2500 && warnings() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(no_descriptor.restore());
  EXPECT_GE(warnings(), 1);
  for (int i = 0; i < 500 && accepted.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(accepted.load(), 2) << "the browser that waited through the shortage is not accepted";
  shutdown->store(true);
  loop->wake();
  runner.join();
}

// The loop on a listener with `on_ready` for every connection, run on its own thread.
struct RunningLoop {
  explicit RunningLoop(AcceptLoop::ConnectionFn on_ready, AcceptLoopOptions options = {}) {
    auto [socket, bound] = testsupport::loopback_listener();
    port = bound;
    // As the proxy's own listener: its connections do not keep the port from a new bind.
    const int one = 1;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    loop = std::make_shared<AcceptLoop>(std::move(socket), shutdown, KoL::make_flag(true), std::move(on_ready),
                                        nullptr, options);
    runner = std::thread([this] {
      try {
        loop->run();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  }
  ~RunningLoop() { stop(); }
  void stop() {
    if (!runner.joinable()) return;
    shutdown->store(true);
    loop->wake();
    runner.join();
  }
  KoL::FlagRef shutdown = KoL::make_flag(false);
  int port = 0;
  std::shared_ptr<AcceptLoop> loop;
  std::thread runner;
  std::exception_ptr failure;
};

void send_text(const KoL::Socket& s, const std::string& text) {
  ASSERT_EQ(::send(s.fd(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

TEST(ConnectionDispatcher, ConnectionsAboveTheBoundAreAnsweredBusyAndPlacesComeBack) {
  auto connections = std::make_shared<BrowserConnections>(2);
  HeldConnections held;
  RunningLoop running(connection_dispatcher(connections, "vrn:handleconn",
                                            [&](KoL::Socket, AcceptLoop&, BrowserConnections::Place&) { held.hold(); }));
  KoL::Socket first = connect_to(running.port);
  KoL::Socket second = connect_to(running.port);
  ASSERT_TRUE(held.wait_for(2));
  ASSERT_EQ(connections->size(), 2u);
  KoL::Socket third = connect_to(running.port);
  send_text(third, "GET /main.php HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string got = read_all(third.fd());
  const KoL::HttpResponse busy = busy_answer();
  EXPECT_EQ(got, KoL::render_response_head(busy) + busy.body);
  EXPECT_EQ(busy.code.number(), 503);
  EXPECT_EQ(busy.body, "Error: Quillane is serving too many connections at once. Try again in a moment.");
  // A connection that ends gives its place back.
  held.release();
  ASSERT_TRUE(held.wait_for(0));
  for (int i = 0; i < 500 && connections->size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(connections->size(), 0u);
  running.stop();
  EXPECT_FALSE(running.failure);
}

// Each connection is served by the thread that accepted it, and a connection being served
// never keeps the next one from being accepted: a spare thread waits while others serve.
// Once the burst is over, the spares beyond the bound retire.
TEST(AcceptLoop, ConnectionsAreServedAtOnceAndSpareThreadsAreBounded) {
  constexpr int burst = KoL::max_idle_acceptors + 8;
  std::atomic<int> live{0};
  AcceptLoop::AcceptorStarter counting = [&](std::function<void()> body) {
    ++live;
    std::thread([&live, body = std::move(body)] {
      body();
      --live;
    }).detach();
  };
  HeldConnections held;
  std::mutex threads_mutex;
  std::set<std::thread::id> threads;
  auto [socket, port] = testsupport::loopback_listener();
  auto shutdown = KoL::make_flag(false);
  auto loop = std::make_shared<AcceptLoop>(
      std::move(socket), shutdown, KoL::make_flag(true),
      [&](KoL::Socket, AcceptLoop&) {
        {
          std::lock_guard lock(threads_mutex);
          threads.insert(std::this_thread::get_id());
        }
        held.hold();
      },
      nullptr, AcceptLoopOptions{}, counting);
  std::thread runner([&] { loop->run(); });
  std::vector<KoL::Socket> browsers;
  for (int i = 0; i < burst; ++i) browsers.push_back(connect_to(port));
  ASSERT_TRUE(held.wait_for(burst));
  EXPECT_EQ(threads.size(), static_cast<size_t>(burst));
  EXPECT_FALSE(threads.count(runner.get_id()));
  held.release();
  ASSERT_TRUE(held.wait_for(0));
  for (int i = 0; i < 500 && live.load() > KoL::max_idle_acceptors; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_LE(live.load(), KoL::max_idle_acceptors);
  EXPECT_GE(live.load(), 1);
  shutdown->store(true);
  loop->wake();
  runner.join();
  for (int i = 0; i < 500 && live.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(live.load(), 0);
}

// No other thread can be started: the thread that runs the loop accepts and serves the
// connections itself, one after another, and says why once per failed start.
TEST(AcceptLoop, WithoutThreadsOfItsOwnTheLoopServesOnTheCallingThread) {
  auto [socket, port] = testsupport::loopback_listener();
  auto shutdown = KoL::make_flag(false);
  std::atomic<int> served{0};
  std::atomic<bool> on_runner{true};
  std::thread::id runner_id;
  std::mutex id_mutex;
  AcceptLoop::AcceptorStarter failing = [](std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  };
  KoL::ConsoleCapture console;
  auto loop = std::make_shared<AcceptLoop>(
      std::move(socket), shutdown, KoL::make_flag(true),
      [&](KoL::Socket s, AcceptLoop&) {
        {
          std::lock_guard lock(id_mutex);
          if (std::this_thread::get_id() != runner_id) on_runner = false;
        }
        send_text(s, "served");
        ++served;
      },
      nullptr, AcceptLoopOptions{}, failing);
  std::thread runner;
  {
    std::lock_guard lock(id_mutex);
    runner = std::thread([&] { loop->run(); });
    runner_id = runner.get_id();
  }
  for (int i = 0; i < 3; ++i) {
    KoL::Socket browser = connect_to(port);
    EXPECT_EQ(read_all(browser.fd()), "served");
  }
  shutdown->store(true);
  loop->wake();
  runner.join();
  EXPECT_EQ(served.load(), 3);
  EXPECT_TRUE(on_runner.load());
  const auto lines = console.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "WARNING: vrn:handleconn exception: thread: Resource temporarily unavailable"),
            lines.end());
}

TEST(AcceptLoop, AFailedConnectionEndsTheLoopUnlessItIsAnInputOutputFailure) {
  const struct {
    const char* name;
    std::function<void()> fail;
    std::string line;
    bool loop_goes_on;
  } rows[] = {
      {"io", [] { throw std::system_error(EPIPE, std::generic_category(), "write"); },
       "proxyError IO: write: Broken pipe", true},
      {"other", [] { throw KoL::QuillaneException::internal("no way"); }, "proxyError Some: Internal error: no way",
       false},
  };
  for (const auto& row : rows) {
    std::atomic<int> attempts{0};
    KoL::ConsoleCapture console;
    RunningLoop running([&](KoL::Socket, AcceptLoop&) {
      ++attempts;
      row.fail();
    });
    { KoL::Socket browser = connect_to(running.port); (void)read_all(browser.fd()); }
    if (row.loop_goes_on) {
      // The next connection is still accepted.
      KoL::Socket next = connect_to(running.port);
      (void)read_all(next.fd());
      EXPECT_EQ(attempts.load(), 2) << row.name;
      running.stop();
      EXPECT_FALSE(running.failure) << row.name;
    } else {
      running.runner.join();
      ASSERT_TRUE(running.failure) << row.name;
      EXPECT_EQ(KoL::exception_text(running.failure), "Internal error: no way");
    }
    const auto lines = console.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), row.line), lines.end()) << row.name;
  }
}

TEST(AcceptLoop, AcceptedSocketsSendWithoutDelay) {
  std::atomic<int> nodelay{-1};
  RunningLoop running([&](KoL::Socket socket, AcceptLoop&) {
    int value = 0;
    socklen_t length = sizeof value;
    ::getsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &value, &length);
    nodelay = value;
  });
  KoL::Socket browser = connect_to(running.port);
  for (int i = 0; i < 500 && nodelay.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(nodelay.load(), 1);
}

TEST(AcceptLoop, StopAcceptingAnswersTheWaitingConnectionsAndCloses) {
  auto [socket, port] = testsupport::loopback_listener();
  auto loop = std::make_shared<AcceptLoop>(std::move(socket), KoL::make_flag(true), KoL::make_flag(true), nullptr, nullptr);
  loop->run(); // the flag is already set: nothing is accepted
  std::vector<KoL::Socket> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(connect_to(port));
    send_text(waiting.back(), "GET /main.php HTTP/1.1\r\n\r\n");
  }
  loop->stop_accepting();
  const KoL::HttpResponse answer = shutting_down_answer();
  EXPECT_EQ(answer.body, "Error: Quillane is shutting down.");
  for (const KoL::Socket& browser : waiting) EXPECT_EQ(read_all(browser.fd()), KoL::render_response_head(answer) + answer.body);
  // Nobody listens any more.
  KoL::Socket late(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(late.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

// A browser whose connection was accepted at shutdown before it sent its request sends it
// after the answer. Closing at once would reset its upload; the socket lingers instead,
// dropping what comes, and is let go as soon as the browser closes.
TEST(AcceptLoop, BrowserThatSendsAfterTheShutdownAnswerStillUploadsAndReadsIt) {
  auto [socket, port] = testsupport::loopback_listener();
  auto loop = std::make_shared<AcceptLoop>(std::move(socket), KoL::make_flag(true), KoL::make_flag(true), nullptr, nullptr);
  loop->run(); // the flag is already set: nothing is accepted
  KoL::Socket browser = connect_to(port); // connected, nothing sent yet
  KoL::LingeringSockets& lingering = KoL::LingeringSockets::shared();
  const std::size_t kept_before = lingering.size();
  const auto stop_start = std::chrono::steady_clock::now();
  loop->stop_accepting();
  // It does not wait for the browser: the port is free at once.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, std::chrono::milliseconds(500));
  const std::string body(1 << 20, 'x');
  std::string upload = "POST /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < upload.size()) {
    const ssize_t n = ::send(browser.fd(), upload.data() + sent, upload.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(sent, upload.size()) << "send failed: " << std::strerror(errno);
  const KoL::HttpResponse answer = shutting_down_answer();
  EXPECT_EQ(read_all(browser.fd()), KoL::render_response_head(answer) + answer.body);
  browser = KoL::Socket(); // the browser closes: the socket is let go at once
  const auto closing = std::chrono::steady_clock::now();
  while (lingering.size() > kept_before && std::chrono::steady_clock::now() - closing < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_LT(std::chrono::steady_clock::now() - closing, KoL::linger_total);
}

// At shutdown a new connection attempt is dropped (its retry then finds nothing listening)
// while a connection already made is still accepted.
TEST(AcceptLoop, DroppedConnectionAttemptsDoNotCompleteMadeConnectionsStillArrive) {
  auto [listener, port] = testsupport::loopback_listener();
  KoL::Socket made = connect_to(port);
  ASSERT_TRUE(drop_connection_attempts(listener.fd()));
  KoL::Socket attempt(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(attempt.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  pollfd connected{attempt.fd(), POLLOUT, 0};
  EXPECT_EQ(::poll(&connected, 1, 300), 0); // still waiting for an answer to its SYN
  KoL::Socket accepted(::accept(listener.fd(), nullptr, nullptr));
  EXPECT_TRUE(accepted);
  pollfd more{listener.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&more, 1, 0), 0); // the attempt is not queued
}

TEST(BrowserConnections, StopReadingEndsRequestsStillComingButNotAnswersInFlight) {
  auto [socket, port] = testsupport::loopback_listener();
  BrowserConnections connections(8);
  KoL::Socket silent_browser = connect_to(port);
  KoL::Socket silent(::accept(socket.fd(), nullptr, nullptr));
  KoL::Socket busy_browser = connect_to(port);
  KoL::Socket busy(::accept(socket.fd(), nullptr, nullptr));
  auto silent_place = connections.admit(silent.fd());
  auto busy_place = connections.admit(busy.fd());
  ASSERT_TRUE(silent_place && busy_place);
  // The silent one waits for its request (with the full head deadline).
  std::promise<KoL::ReadResult<KoL::HttpRequest>> silent_read;
  std::thread reader([&, s = std::make_shared<KoL::Socket>(std::move(silent))] {
    KoL::BrowserStream stream(std::move(*s));
    silent_read.set_value(KoL::receiveHTTP(stream));
    silent_place->forget_socket();
    KoL::closeHTTP(stream);
    silent_place.reset();
  });
  // The busy one has read its request and answers after the stop.
  send_text(busy_browser, "GET /a HTTP/1.1\r\n\r\n");
  KoL::BrowserStream busy_stream(std::move(busy));
  ASSERT_FALSE(KoL::is_failure(KoL::receiveHTTP(busy_stream)));
  const auto start = std::chrono::steady_clock::now();
  connections.stop_reading();
  auto result = silent_read.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(std::get<KoL::ReadFailure>(result.get()), KoL::ReadFailure::closed());
  reader.join();
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_FALSE(connections.wait_until_idle(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    KoL::respondHTTP(busy_stream, KoL::HttpResponse{{2, 0, 0}, "", {}, "answer"});
    busy_place->forget_socket();
    KoL::closeHTTP(busy_stream);
    busy_place.reset();
  });
  EXPECT_TRUE(connections.wait_until_idle(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  finisher.join();
  EXPECT_EQ(read_all(busy_browser.fd()), "HTTP/1.1 200 \r\n\r\nanswer");
}

// Polls `condition` every millisecond for up to `within`; true once it holds.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool port_can_be_bound(int port) {
  KoL::Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  const int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// After a quiet spell every idle thread has retired but the last one waiting:
// the loop still accepts, however long it stays idle.
TEST(AcceptLoop, IdleThreadsRetireButTheLastStaysAndStillAccepts) {
  AcceptLoopOptions options;
  options.acceptor_idle_timeout = std::chrono::milliseconds(20);
  HeldConnections held;
  RunningLoop running([&](KoL::Socket s, AcceptLoop&) {
    held.hold();
    send_text(s, "served");
  }, options);
  std::vector<KoL::Socket> browsers;
  for (int i = 0; i < 4; ++i) browsers.push_back(connect_to(running.port));
  ASSERT_TRUE(held.wait_for(4));
  EXPECT_EQ(running.loop->threads(), 5); // four serving, one waiting
  held.release();
  for (const auto& browser : browsers) EXPECT_EQ(read_all(browser.fd()), "served");
  EXPECT_TRUE(eventually([&] { return running.loop->threads() == 1; })) << running.loop->threads();
  std::this_thread::sleep_for(options.acceptor_idle_timeout * 5); // idle far past the timeout
  EXPECT_EQ(running.loop->threads(), 1);
  KoL::Socket late = connect_to(running.port);
  const timeval patience{2, 0};
  ::setsockopt(late.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  EXPECT_EQ(read_all(late.fd()), "served") << "nobody accepts after the quiet spell";
  running.stop();
  EXPECT_FALSE(running.failure);
}

// The idle thread that began to wait last takes the next connection: one browser opening
// connection after connection is served by one thread, whose processor still holds the
// scripts' memory, and the spare stays a spare.
TEST(AcceptLoop, TheThreadThatServedLastServesTheNextConnection) {
  std::mutex mutex;
  std::vector<std::thread::id> servers;
  RunningLoop running([&](KoL::Socket s, AcceptLoop&) {
    {
      std::lock_guard lock(mutex);
      servers.push_back(std::this_thread::get_id());
    }
    send_text(s, "served");
  });
  for (int i = 0; i < 6; ++i) {
    KoL::Socket browser = connect_to(running.port);
    EXPECT_EQ(read_all(browser.fd()), "served");
    // Both threads wait again (the one that served, and the spare started for it).
    ASSERT_TRUE(eventually([&] { return running.loop->idle_threads() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(servers.size(), 6u);
  // The first is served by the first thread, which may go back to wait before the spare it
  // started first does; from the second on, by whichever served the one before.
  for (std::size_t i = 2; i < servers.size(); ++i) EXPECT_EQ(servers[i], servers[1]) << i;
  EXPECT_EQ(running.loop->threads(), 2);
}

// After a burst the threads beyond the bound retire as soon as they are done, not after
// the idle timeout.
TEST(AcceptLoop, SparesBeyondTheBoundRetireAtOnceAfterABurst) {
  AcceptLoopOptions options;
  options.max_idle_acceptors = 3;
  HeldConnections held;
  RunningLoop running([&](KoL::Socket, AcceptLoop&) { held.hold(); }, options);
  std::vector<KoL::Socket> browsers;
  for (int i = 0; i < 12; ++i) browsers.push_back(connect_to(running.port));
  ASSERT_TRUE(held.wait_for(12));
  held.release();
  ASSERT_TRUE(held.wait_for(0));
  EXPECT_TRUE(eventually([&] { return running.loop->threads() <= options.max_idle_acceptors; },
                         std::chrono::seconds(2)))
      << running.loop->threads();
  EXPECT_LE(running.loop->idle_threads(), options.max_idle_acceptors);
  running.stop();
}

// The shutdown flag ends the loop at once, however many connections are still being
// served, and the port is free as soon as the loop stops accepting.
TEST(AcceptLoop, RunEndsAtTheFlagWhileConnectionsAreStillServed) {
  HeldConnections held;
  RunningLoop running([&](KoL::Socket, AcceptLoop&) { held.hold(); });
  KoL::Socket busy = connect_to(running.port);
  KoL::Socket idle = connect_to(running.port);
  ASSERT_TRUE(held.wait_for(2));
  auto stopped = std::async(std::launch::async, [&] { running.stop(); });
  const bool ended = stopped.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the loop waited for the connections it serves";
  if (!ended) {
    held.release();
    stopped.wait();
  }
  EXPECT_FALSE(port_can_be_bound(running.port));
  running.loop->stop_accepting();
  EXPECT_TRUE(port_can_be_bound(running.port));
  held.release();
  ASSERT_TRUE(held.wait_for(0));
  EXPECT_TRUE(eventually([&] { return running.loop->threads() == 0; }));
}

// The whole end with shortened bounds: connections still waiting for their request (silent,
// or half-way through its head) are answered at once, the request in flight is waited for
// only until its bound, measured from the flag, and the steps run in their order.
TEST(ShutDown, StepsRunInOrderWithinTheBoundsWhateverTheConnectionsDo) {
  auto connections = std::make_shared<BrowserConnections>(8);
  std::promise<void> game_answers;
  std::shared_future<void> answered = game_answers.get_future().share();
  std::atomic<bool> flag_set{false};
  RunningLoop running(connection_dispatcher(
      connections, "vrn:handleconn", [&](KoL::Socket socket, AcceptLoop&, BrowserConnections::Place& place) {
        KoL::BrowserStream stream(std::move(socket));
        auto read = KoL::receiveHTTP(stream);
        KoL::HttpResponse answer = shutting_down_answer();
        // The slow page stands for one whose game is silent until the test ends. A head cut
        // off by the end of the stream reads as far as it came.
        const auto* request = std::get_if<KoL::HttpRequest>(&read);
        if (request && request->uri == "/slow.php") {
          answered.wait_for(std::chrono::seconds(10));
          answer = KoL::HttpResponse{{2, 0, 0}, "", {}, "page"};
        } else {
          EXPECT_TRUE(flag_set.load());
        }
        KoL::respondHTTP(stream, answer);
        place.forget_socket();
        KoL::closeHTTP(stream);
      }));
  KoL::Socket silent = connect_to(running.port);
  KoL::Socket half = connect_to(running.port);
  send_text(half, "GET /main.php HTTP/1.1\r\nHost: 127");
  KoL::Socket slow = connect_to(running.port);
  send_text(slow, "GET /slow.php HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return connections->size() == 3; }));

  flag_set = true;
  running.stop();
  const auto flag_seen = std::chrono::steady_clock::now();
  std::vector<std::string> order;
  const ShutdownSteps steps{
      [&](std::chrono::steady_clock::time_point) {
        order.push_back("page logging");
        EXPECT_TRUE(port_can_be_bound(running.port)) << "the port is free before the requests end";
        return true;
      },
      [&](std::chrono::steady_clock::time_point) {
        order.push_back("drain");
        return true;
      }};
  const ShutdownBounds bounds{std::chrono::milliseconds(300), std::chrono::milliseconds(100)};
  KoL::ConsoleCapture console;
  shut_down(*running.loop, *connections, steps, flag_seen, bounds);
  const auto took = std::chrono::steady_clock::now() - flag_seen;
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::milliseconds(300) + KoL::linger_total + std::chrono::seconds(1));
  EXPECT_EQ(order, (std::vector<std::string>{"page logging", "drain"}));
  const auto lines = console.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Shutting down.");
  EXPECT_EQ(lines[1], "WARNING: 1 browser connections still open at shutdown.");
  const KoL::HttpResponse cut = shutting_down_answer();
  EXPECT_EQ(read_all(silent.fd()), KoL::render_response_head(cut) + cut.body);
  EXPECT_EQ(read_all(half.fd()), KoL::render_response_head(cut) + cut.body);

  game_answers.set_value();
  EXPECT_EQ(read_all(slow.fd()), "HTTP/1.1 200 \r\n\r\npage");
  EXPECT_TRUE(connections->wait_until_idle(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_TRUE(eventually([&] { return running.loop->threads() == 0; }));
}

} // namespace
} // namespace Server
