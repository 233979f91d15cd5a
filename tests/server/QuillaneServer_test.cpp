// The job workers and the accept loop: order and outcomes of serial jobs, parallel chat
// jobs, the not-ready answer, waking the loop at shutdown.
#include "server/QuillaneServer.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace Server {
namespace {

KoL::RefType base_context(const KoL::LogChannelRef& logchan) {
  KoL::RefType base;
  base.logstuff = KoL::LogRefStuff{logchan, logchan};
  base.globalstuff.timing_depth = KoL::make_counter(0);
  return base;
}

RequestJob job_for(const std::string& target) {
  return RequestJob{KoL::Uri::parse(target), std::nullopt, KoL::RefType{}, std::make_shared<ReplyMailbox>()};
}

KoL::HttpResponse body_response(std::string body) { return KoL::HttpResponse{{2, 0, 0}, "", {}, std::move(body)}; }

TEST(SerialWorker, RunsJobsInOrderAndHandsBackFailures) {
  auto logchan = std::make_shared<KoL::LogChannel>();
  auto queue = std::make_shared<JobQueue>();
  std::vector<std::string> order;
  std::mutex order_mutex;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  RequestHandler handler = [&](const KoL::Uri& uri, const std::optional<KoL::FormParams>&,
                               const KoL::RefType&) -> KoL::HttpResponse {
    if (running.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      std::lock_guard lock(order_mutex);
      order.push_back(uri.text());
    }
    running.fetch_sub(1);
    if (uri.path() == "/fail.php") throw KoL::QuillaneException::not_logged_in();
    return body_response("page " + uri.text());
  };
  KoL::ConsoleCapture console;
  start_serial_worker(queue, base_context(logchan), handler);
  std::vector<RequestJob> jobs;
  for (const char* target : {"/a.php", "/fail.php", "/b.php"}) {
    jobs.push_back(job_for(target));
    queue->write(jobs.back());
  }
  EXPECT_EQ(jobs[0].reply->take().response->body, "page /a.php");
  const JobOutcome failed = jobs[1].reply->take();
  ASSERT_TRUE(failed.failure);
  EXPECT_EQ(KoL::exception_text(failed.failure), "Not logged in");
  EXPECT_EQ(jobs[2].reply->take().response->body, "page /b.php");
  queue->close();
  EXPECT_FALSE(overlapped.load());
  const std::vector<std::string> expected = {"/a.php", "/fail.php", "/b.php"};
  EXPECT_EQ(order, expected);
  // Per job: the download line, the request line, the opening line; the closing line only
  // when the handler succeeded.
  EXPECT_EQ(logchan->size(), 3u * 3 + 2);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"log:creating response for: /fail.php exception: Not logged in"});
}

TEST(ConcurrentDispatcher, RunsChatJobsInParallel) {
  auto queue = std::make_shared<JobQueue>();
  std::promise<void> both_started;
  std::atomic<int> started{0};
  std::shared_future<void> release = both_started.get_future().share();
  RequestHandler handler = [&](const KoL::Uri& uri, const std::optional<KoL::FormParams>&,
                               const KoL::RefType&) {
    if (++started == 2) both_started.set_value();
    // Each job waits until both have started: only parallel runs finish.
    if (release.wait_for(std::chrono::seconds(5)) != std::future_status::ready) throw std::runtime_error("serial");
    if (uri.path() == "/submitnewchat.php") throw std::runtime_error("chat failed");
    return body_response("chat");
  };
  start_concurrent_dispatcher(queue, handler);
  RequestJob a = job_for("/newchatmessages.php");
  RequestJob b = job_for("/submitnewchat.php");
  queue->write(a);
  queue->write(b);
  EXPECT_EQ(a.reply->take().response->body, "chat");
  EXPECT_EQ(KoL::exception_text(b.reply->take().failure), "chat failed");
  queue->close();
}

TEST(ConcurrentDispatcher, JobWhoseThreadCannotStartIsStillAnswered) {
  auto queue = std::make_shared<JobQueue>();
  std::atomic<int> handled{0};
  RequestHandler handler = [&](const KoL::Uri&, const std::optional<KoL::FormParams>&,
                               const KoL::RefType&) {
    ++handled;
    return body_response("chat");
  };
  // As when no thread can be started: the action is destroyed unrun.
  std::atomic<int> refused{0};
  ThreadStarter refusing = [&](std::string, std::function<void()>) { ++refused; };
  start_concurrent_dispatcher(queue, handler, refusing);
  RequestJob a = job_for("/newchatmessages.php");
  RequestJob b = job_for("/submitnewchat.php");
  queue->write(a);
  queue->write(b);
  for (RequestJob* job : {&a, &b}) {
    const auto outcome = job->reply->take_for(std::chrono::seconds(5));
    ASSERT_TRUE(outcome.has_value()) << job->uri.text();
    ASSERT_TRUE(outcome->failure);
    EXPECT_EQ(KoL::exception_text(outcome->failure), "Internal error: No thread could be started for the request");
  }
  EXPECT_EQ(refused.load(), 2);
  EXPECT_EQ(handled.load(), 0);
  queue->close();
}

// A listening socket on a free loopback port.
std::pair<KoL::Socket, int> listener() {
  KoL::Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(s.fd(), 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  return {std::move(s), ntohs(addr.sin_port)};
}

KoL::Socket connect_to(int port) {
  KoL::Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return s;
}

TEST(AcceptLoop, ReadyFlagChoosesTheRoadAndWakeEndsTheLoop) {
  auto [socket, port] = listener();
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
  auto [socket, port] = listener();
  const int fd = socket.fd();
  AcceptLoop loop(std::move(socket), KoL::make_flag(false), KoL::make_flag(true), nullptr, nullptr);
  ::shutdown(fd, SHUT_RDWR);  // accept now fails with EINVAL, which is not transient
  KoL::ConsoleCapture console;
  EXPECT_THROW(loop.run(), std::system_error);
  ASSERT_FALSE(console.lines().empty());
  EXPECT_EQ(console.lines()[0].rfind("DEBUG: accept socket exception: ", 0), 0u);
}

TEST(AcceptLoop, OutOfDescriptorsIsRetriedAfterABackOff) {
  auto [socket, port] = listener();
  std::atomic<int> accepted{0};
  auto shutdown = KoL::make_flag(false);
  auto loop = std::make_shared<AcceptLoop>(
      std::move(socket), shutdown, KoL::make_flag(true),
      [&](KoL::Socket, AcceptLoop&) { ++accepted; }, nullptr);
  // Everything that needs a descriptor (the client's socket, the loop's thread, the
  // sanitizers' own checks) is made before the descriptors run out.
  KoL::Socket client(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(client);
  KoL::ConsoleCapture console;
  std::thread runner([&] { loop->run(); });
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  // No descriptor left: the lowest free one becomes the limit.
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto warned = [&] {
    for (const std::string& line : console.lines()) {
      if (line.rfind("WARNING: accept: ", 0) == 0) return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && !warned(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(warned());
  for (int i = 0; i < 500 && accepted.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(accepted.load(), 1);
  shutdown->store(true);
  loop->wake();
  runner.join();
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

TEST(NotReady, AnsweredWhetherOrNotTheBrowserSendsItsRequest) {
  for (bool sends : {true, false}) {
    auto [socket, port] = listener();
    KoL::Socket client = connect_to(port);
    if (sends) {
      const std::string request = "GET /main.php HTTP/1.1\r\nHost: x\r\n\r\n";
      ASSERT_EQ(::send(client.fd(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    }
    KoL::Socket accepted(::accept(socket.fd(), nullptr, nullptr));
    const auto start = std::chrono::steady_clock::now();
    std::thread answer([s = std::make_shared<KoL::Socket>(std::move(accepted))] {
      answer_not_ready(std::move(*s), std::chrono::milliseconds(300));
    });
    const std::string got = read_all(client.fd());
    answer.join();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.rfind("HTTP/1.1 503 \r\n", 0), 0u) << got;
    EXPECT_NE(got.find("Try again in a minute."), std::string::npos);
    if (sends) EXPECT_LT(waited, std::chrono::milliseconds(250));
    else EXPECT_LT(waited, std::chrono::seconds(2));
  }
}

TEST(NotReady, Answer) {
  const auto answer = not_ready_answer();
  EXPECT_EQ(answer.code.number(), 503);
  EXPECT_EQ(answer.reason, "");
  ASSERT_EQ(answer.headers.size(), 2u);
  EXPECT_EQ(answer.headers[0], (KoL::Header{"Content-Type", "text/plain; charset=UTF-8"}));
  EXPECT_EQ(answer.headers[1], (KoL::Header{"Cache-Control", "no-cache"}));
  EXPECT_EQ(answer.body, "Error: Quillane is still loading data files. Try again in a minute.");
}

} // namespace
} // namespace Server
