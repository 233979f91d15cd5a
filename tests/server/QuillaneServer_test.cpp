// The job workers and the accept loop: order and outcomes of serial jobs, parallel chat
// jobs, the not-ready answer, waking the loop at shutdown, the bound on connections, the
// threads that accept and serve, the shutdown order's waits, the browser launch rule.
#include "server/QuillaneServer.hpp"

#include "KoL/BrowserSide.hpp"
#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"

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

// Both halves of the log stuff get the same channel, so a test that looks at the channel's size
// counts the lines written through either of them.
KoL::RefType base_context(const KoL::LogChannelRef& logchan) {
  KoL::RefType base;
  base.logstuff = KoL::LogRefStuff{logchan, logchan};
  base.globalstuff.timing_depth = KoL::make_counter(0);
  return base;
}

// The reply mailbox is made fresh for each job and held by shared pointer, so a copy of the job
// put on a queue answers into the same mailbox that the test keeps in its own copy.
RequestJob job_for(const std::string& target) {
  return RequestJob{KoL::Uri::parse(target), std::nullopt, KoL::RefType{}, std::make_shared<ReplyMailbox>()};
}

// The code is given as three digits, so {2, 0, 0} is status 200. Reason and headers stay empty,
// which leaves the body as the one part that tells the answers of a test apart.
KoL::HttpResponse body_response(std::string body) { return KoL::HttpResponse{{2, 0, 0}, "", {}, std::move(body)}; }

// A handler that fails in the middle of three jobs must not stop the worker: the third job still
// gets its page, and the failure travels back through the second job's own mailbox.
TEST(SerialWorker, RunsJobsInOrderAndHandsBackFailures) {
  auto logchan = std::make_shared<KoL::LogChannel>();
  auto queue = std::make_shared<JobQueue>();
  std::vector<std::string> order;
  std::mutex order_mutex;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  RequestHandler handler = [&](const KoL::Uri& uri, const std::optional<KoL::FormParams>&,
                               const KoL::RefType&) -> KoL::HttpResponse {
    // fetch_add returns the count before the increment, so anything other than 0 means another
    // handler call is still inside. The flag stays set, so one overlap anywhere in the run is
    // enough to fail the test.
    if (running.fetch_add(1) != 0) overlapped = true;
    // Staying inside for a moment gives a second, wrongly parallel job time to enter and be
    // noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      std::lock_guard lock(order_mutex);
      order.push_back(uri.text());
    }
    // The count has to drop before the throw below. Otherwise /fail.php would leave it at 1 and
    // /b.php would be taken for an overlap.
    running.fetch_sub(1);
    if (uri.path() == "/fail.php") throw KoL::QuillaneException::not_logged_in();
    return body_response("page " + uri.text());
  };
  KoL::ConsoleCapture console;
  start_serial_worker(queue, base_context(logchan), handler);
  std::vector<RequestJob> jobs;
  for (const char* target : {"/a.php", "/fail.php", "/b.php"}) {
    jobs.push_back(job_for(target));
    // The queue gets a copy and the vector keeps the other, through which the reply is read later.
    // Growth of the vector does no harm, as the mailbox itself does not move.
    queue->write(jobs.back());
  }
  // take() blocks until the job is answered. Once the third reply is in, all three handler calls
  // have pushed their entry, which is why order can be read further down without its mutex.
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
  // The whole console output is compared, so the two jobs that succeed must print nothing. The
  // capture is set up before the worker starts so that it covers the worker's entire run.
  EXPECT_EQ(console.lines(), std::vector<std::string>{"log:creating response for: /fail.php exception: Not logged in"});
}

// While no serial job runs or waits, the thread that brings a job runs it itself; a job
// brought meanwhile waits for it, and the worker runs the waiting ones in arrival order.
TEST(SerialWorker, IdleWorkerLetsTheBringerRunTheJobLaterJobsWaitTheirTurn) {
  auto logchan = std::make_shared<KoL::LogChannel>();
  auto queue = std::make_shared<JobQueue>();
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> ran;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  // Two signals steer the test: slow_started tells the main thread that the slow job is inside the
  // handler, and release_slow lets it leave. A promise can be set only once, so just one /slow.php
  // job may be run here.
  std::promise<void> slow_started, release_slow;
  std::shared_future<void> released = release_slow.get_future().share();
  RequestHandler handler = [&](const KoL::Uri& uri, const std::optional<KoL::FormParams>&,
                               const KoL::RefType&) -> KoL::HttpResponse {
    if (running.fetch_add(1) != 0) overlapped = true;
    if (uri.path() == "/slow.php") {
      slow_started.set_value();
      released.wait();
    }
    {
      std::lock_guard lock(mutex);
      // The thread id is recorded next to the path, because the test is about which thread runs a
      // job as much as about the order.
      ran.emplace_back(uri.path(), std::this_thread::get_id());
    }
    running.fetch_sub(1);
    return body_response("page " + uri.path());
  };
  SerialLaneRef lane = start_serial_worker(queue, base_context(logchan), handler);

  RequestJob slow = job_for("/slow.php");
  std::thread::id bringer;
  std::thread first([&] {
    bringer = std::this_thread::get_id();
    // This call does not return until the slow handler has been released, since the bringer runs
    // the job itself. That is why it needs a thread of its own; on the main thread the test would
    // wait for itself.
    EXPECT_TRUE(lane->submit(slow, "test:bringer"));
  });
  // The lane must be busy before the next two jobs are submitted. Without this wait the main
  // thread could find it idle and run /second.php itself.
  slow_started.get_future().wait();
  RequestJob second = job_for("/second.php");
  RequestJob third = job_for("/third.php");
  EXPECT_TRUE(lane->submit(second, "test:main")); // queued: returns without running it
  EXPECT_TRUE(lane->submit(third, "test:main"));
  // The slow job is still held at this point, so an answer here would mean that the second job had
  // overtaken it.
  EXPECT_FALSE(second.reply->try_take());
  release_slow.set_value();
  // The join also makes bringer readable from this thread, as it was written by the thread that
  // has now ended.
  first.join();
  EXPECT_EQ(slow.reply->take().response->body, "page /slow.php");
  EXPECT_EQ(second.reply->take().response->body, "page /second.php");
  EXPECT_EQ(third.reply->take().response->body, "page /third.php");

  // Idle again: this thread runs the next job, whose answer is there when submit returns.
  RequestJob idle = job_for("/idle.php");
  EXPECT_TRUE(lane->submit(idle, "test:main"));
  // try_take does not wait, so it finds an answer only if submit had already run the job to its
  // end on this thread.
  const auto answered = idle.reply->try_take();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->response->body, "page /idle.php");

  EXPECT_FALSE(overlapped.load());
  // The size is asserted before the entries are indexed. All four jobs have been answered by now,
  // so no handler call is still adding to the list and the mutex is not needed.
  ASSERT_EQ(ran.size(), 4u);
  const std::vector<std::string> order = {ran[0].first, ran[1].first, ran[2].first, ran[3].first};
  EXPECT_EQ(order, (std::vector<std::string>{"/slow.php", "/second.php", "/third.php", "/idle.php"}));
  EXPECT_EQ(ran[0].second, bringer);
  EXPECT_NE(ran[1].second, std::this_thread::get_id()); // the worker's
  // The two waiting jobs share one thread which is not the main one: the worker took both, rather
  // than a new thread being used for each.
  EXPECT_EQ(ran[1].second, ran[2].second);
  EXPECT_EQ(ran[3].second, std::this_thread::get_id());

  // A closed queue takes no job, run or queued.
  queue->close();
  RequestJob late = job_for("/late.php");
  // The lane is idle here, so this submit would have run the job at once had the queue been open.
  // The false result and the empty mailbox together show that it was neither run nor answered.
  EXPECT_FALSE(lane->submit(late, "test:main"));
  EXPECT_FALSE(late.reply->try_take());
}

// The two handlers wait for each other, so a dispatcher that ran them one after the other would
// leave the first one waiting until its five seconds are over. It would then answer with the
// failure "serial" and not with "chat".
TEST(ConcurrentDispatcher, RunsChatJobsInParallel) {
  auto queue = std::make_shared<JobQueue>();
  std::promise<void> both_started;
  std::atomic<int> started{0};
  std::shared_future<void> release = both_started.get_future().share();
  RequestHandler handler = [&](const KoL::Uri& uri, const std::optional<KoL::FormParams>&,
                               const KoL::RefType&) {
    // The increment and the comparison are one atomic step, so exactly one of the two jobs sees 2
    // and sets the promise. Setting it twice would throw.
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
  // One of the parallel jobs fails on purpose: its exception must reach its own mailbox and leave
  // the answer of the other untouched.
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
  // The starter takes the action by value and returns without calling it, so the action is gone
  // when the call is over. Whoever waits on the mailbox can then be answered only by something
  // other than the action's normal run.
  ThreadStarter refusing = [&](std::string, std::function<void()>) { ++refused; };
  start_concurrent_dispatcher(queue, handler, refusing);
  RequestJob a = job_for("/newchatmessages.php");
  RequestJob b = job_for("/submitnewchat.php");
  queue->write(a);
  queue->write(b);
  for (RequestJob* job : {&a, &b}) {
    // The bounded wait turns a job that is left without an answer into a test failure; a plain
    // take() would block for good.
    const auto outcome = job->reply->take_for(std::chrono::seconds(5));
    ASSERT_TRUE(outcome.has_value()) << job->uri.text();
    ASSERT_TRUE(outcome->failure);
    EXPECT_EQ(KoL::exception_text(outcome->failure), "Internal error: No thread could be started for the request");
  }
  // Both counts matter: the dispatcher went on to the second job after the first refusal, and it
  // did not fall back to running the handler on its own thread.
  EXPECT_EQ(refused.load(), 2);
  EXPECT_EQ(handled.load(), 0);
  queue->close();
}

// The connect succeeds as soon as the kernel has put the connection in the listener's queue, so
// callers may use this before anything accepts. The check is an EXPECT because ASSERT cannot be
// used in a function that returns a value.
KoL::Socket connect_to(int port) {
  KoL::Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return s;
}

// Both callbacks only count, so the test sees which one a connection was handed to. The ready flag
// is switched while the loop is running, which shows that it is looked at again for a later
// connection.
TEST(AcceptLoop, ReadyFlagChoosesTheRoadAndWakeEndsTheLoop) {
  auto [socket, port] = testsupport::loopback_listener();
  auto shutdown = KoL::make_flag(false);
  auto ready = KoL::make_flag(false);
  std::atomic<int> ready_count{0}, not_ready_count{0};
  auto loop = std::make_shared<AcceptLoop>(
      std::move(socket), shutdown, ready, [&](KoL::Socket, AcceptLoop&) { ++ready_count; },
      [&](KoL::Socket, AcceptLoop&) { ++not_ready_count; });
  std::thread runner([&] { loop->run(); });
  // Polls for at most 500 times 2 ms, about a second, and returns the count it last saw, so that a
  // failed comparison prints the actual number.
  auto wait_for = [](std::atomic<int>& count, int value) {
    for (int i = 0; i < 500 && count.load() < value; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return count.load();
  };
  { KoL::Socket c = connect_to(port); EXPECT_EQ(wait_for(not_ready_count, 1), 1); }
  ready->store(true);
  { KoL::Socket c = connect_to(port); EXPECT_EQ(wait_for(ready_count, 1), 1); }
  // Shutdown: the flag and a wake end the loop without another connection.
  shutdown->store(true);
  // The flag is stored before the wake. In the opposite order the loop could wake up, still see
  // false and go back to waiting.
  loop->wake();
  // A thread's join has no time limit, so it is done in an async task whose future can be waited
  // on with one.
  auto ended = std::async(std::launch::async, [&] { runner.join(); });
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(ready_count.load(), 1);
  EXPECT_EQ(not_ready_count.load(), 1);
}

TEST(AcceptLoop, ClosedListenerEndsTheLoopWithAFailure) {
  auto [socket, port] = testsupport::loopback_listener();
  // The descriptor number is noted before the socket is moved into the loop, because the test
  // needs it afterwards to shut the listener down from outside.
  const int fd = socket.fd();
  auto loop = std::make_shared<AcceptLoop>(std::move(socket), KoL::make_flag(false), KoL::make_flag(true), nullptr, nullptr);
  ::shutdown(fd, SHUT_RDWR);  // accept now fails with EINVAL, which is not transient
  KoL::ConsoleCapture console;
  // The failure must reach the caller of run() as well as the console, so both are checked.
  EXPECT_THROW(loop->run(), std::system_error);
  ASSERT_FALSE(console.lines().empty());
  EXPECT_EQ(console.lines()[0].rfind("DEBUG: accept socket exception: ", 0), 0u);
}

TEST(AcceptLoop, OutOfDescriptorsIsRetriedAfterABackOff) {
  auto [socket, port] = testsupport::loopback_listener();
  std::atomic<int> accepted{0};
  auto shutdown = KoL::make_flag(false);
  // Counts the accepting threads that have started.
  auto started = std::make_shared<std::atomic<int>>(0);
  // The count is held by shared pointer and copied into each thread, because the threads are
  // detached and may still be running when the test's own variables are gone.
  AcceptLoop::AcceptorStarter counting = [started](std::function<void()> body) {
    std::thread([started, body = std::move(body)] {
      ++*started;
      body();
    }).detach();
  };
  auto loop = std::make_shared<AcceptLoop>(
      std::move(socket), shutdown, KoL::make_flag(true),
      [&](KoL::Socket, AcceptLoop&) { ++accepted; }, nullptr, counting);
  // Everything that needs a descriptor (the client's socket, the loop's threads, the
  // sanitizers' own checks) is made before the descriptors run out: a first connection is
  // served, and with it the spare thread that waits while one serves has started.
  KoL::Socket client(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(client);
  KoL::ConsoleCapture console;
  std::thread runner([&] { loop->run(); });
  { KoL::Socket first = connect_to(port); }
  // Waits up to five seconds for two things: the first connection has been served and a second
  // accepting thread has started. Starting a thread after the limit is lowered could itself need a
  // descriptor and blur what is being tested.
  for (int i = 0; i < 2500 && (accepted.load() < 1 || started->load() < 2); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(accepted.load(), 1);
  ASSERT_EQ(started->load(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the spare is waiting
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free number, which is the wanted figure. The copy is closed again at
  // once, as only its number counts.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  // No descriptor left: the lowest free one becomes the limit.
  rlimit tight = saved;
  // The limit is one above the highest number allowed. If 0 to 11 are open, dup gives 12, and a
  // limit of 12 leaves no number for a new descriptor while the open ones go on working.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  // From here to the restoring call the checks are EXPECTs. The limit holds for the whole process,
  // so leaving the test early would carry it into the tests that follow.
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This socket already exists, so connecting it takes no new descriptor on this side. The
  // connection is completed by the kernel and waits in the listener's queue, where accept cannot
  // give it a number.
  EXPECT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto warned = [&] {
    for (const std::string& line : console.lines()) {
      if (line.rfind("WARNING: accept: ", 0) == 0) return true;
    }
    return false;
  };
  // Generous: the accepting thread may be slow to run on a loaded machine.
  for (int i = 0; i < 2500 && !warned(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The limit is put back before anything is judged, and this is also what lets the waiting
  // connection through.
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(warned());
  for (int i = 0; i < 500 && accepted.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The second connection is the one whose accept failed. It was kept in the queue and served on a
  // later try, not lost.
  EXPECT_EQ(accepted.load(), 2);
  shutdown->store(true);
  loop->wake();
  runner.join();
}

// Reads until the other side ends its sending or an error occurs, and returns what has come so
// far. It blocks for as long as the peer keeps the connection open, so callers use it where the
// server is expected to finish.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// The browser's request is waited for up to the 300 ms passed in. The first round sends a request
// and the second sends nothing, and both must read the same answer.
TEST(NotReady, AnsweredWhetherOrNotTheBrowserSendsItsRequest) {
  for (bool sends : {true, false}) {
    auto [socket, port] = testsupport::loopback_listener();
    KoL::Socket client = connect_to(port);
    if (sends) {
      const std::string request = "GET /main.php HTTP/1.1\r\nHost: x\r\n\r\n";
      ASSERT_EQ(::send(client.fd(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    }
    KoL::Socket accepted(::accept(socket.fd(), nullptr, nullptr));
    const auto start = std::chrono::steady_clock::now();
    // The socket can only be moved, and a lambda's captures are constant unless it is marked
    // mutable. Holding it by shared pointer lets the body move it out.
    std::thread answer([s = std::make_shared<KoL::Socket>(std::move(accepted))] {
      answer_not_ready(std::move(*s), std::chrono::milliseconds(300));
    });
    const std::string got = read_all(client.fd());
    answer.join();
    const auto waited = std::chrono::steady_clock::now() - start;
    // The blank after 503 belongs to the expected text: the reason is empty, but its separator is
    // still written.
    EXPECT_EQ(got.rfind("HTTP/1.1 503 \r\n", 0), 0u) << got;
    EXPECT_NE(got.find("Try again in a minute."), std::string::npos);
    // Staying under 250 ms proves that the 300 ms wait was cut short by the request. The silent
    // browser gets a looser limit, since there the wait has to run out first.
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


TEST(BrowserLaunch, OnlyExactlyZeroKeepsTheBrowserClosed) {
  const struct {
    // The optional keeps a setting that is absent apart from one that is present but empty. Both
    // open the browser, and so do "00", " 0" and "0\n", which shows that the text is neither
    // trimmed nor read as a number.
    std::optional<std::string> setting;
    bool launched;
  } rows[] = {{std::nullopt, true}, {"", true}, {"1", true}, {"00", true}, {" 0", true}, {"0\n", true}, {"0", false}};
  for (const auto& row : rows) {
    EXPECT_EQ(browser_launch_wanted(row.setting), row.launched) << (row.setting ? "\"" + *row.setting + "\"" : "unset");
  }
}

// The loop on a listener with `on_ready` for every connection, run on its own thread.
struct RunningLoop {
  // The thread is started last, in the constructor's body, when all members are initialized,
  // including failure, which is declared after runner. The ready flag is fixed at true, so the
  // not-ready callback can be null.
  RunningLoop(AcceptLoop::ConnectionFn on_ready) {
    auto [socket, bound] = testsupport::loopback_listener();
    port = bound;
    loop = std::make_shared<AcceptLoop>(std::move(socket), shutdown, KoL::make_flag(true), std::move(on_ready), nullptr);
    runner = std::thread([this] {
      try {
        loop->run();
      } catch (...) {
        // An exception that left the thread's function would end the whole process, so it is kept
        // here. Tests read it only after the thread has been joined.
        failure = std::current_exception();
      }
    });
  }
  ~RunningLoop() { stop(); }
  void stop() {
    // Makes stop() harmless when repeated: a test may call it or join runner itself, and the
    // destructor then finds nothing left to do.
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

// MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that would
// kill the test program. A failed ASSERT leaves only this helper, not the test that called it.
void send_text(const KoL::Socket& s, const std::string& text) {
  ASSERT_EQ(::send(s.fd(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Holds every connection handed to it until released, and counts those it holds.
struct HeldConnections {
  void hold() {
    std::unique_lock lock(mutex);
    ++held;
    changed.notify_all();
    // Waiting gives up the mutex, so other connections can enter and be counted meanwhile. Once
    // released is set it stays set, and later callers pass straight through.
    changed.wait(lock, [&] { return released; });
    --held;
    changed.notify_all();
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex);
    // The count must match exactly, so wait_for(0) after a release means that every holder has
    // left. False comes back after five seconds without a match.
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

TEST(ConnectionDispatcher, ConnectionsAboveTheBoundAreAnsweredBusyAndPlacesComeBack) {
  auto connections = std::make_shared<BrowserConnections>(2);
  HeldConnections held;
  RunningLoop running(connection_dispatcher(connections, "vrn:handleconn",
                                            [&](KoL::Socket, AcceptLoop&, BrowserConnections::Place&) { held.hold(); }));
  KoL::Socket first = connect_to(running.port);
  KoL::Socket second = connect_to(running.port);
  // Both places must be taken before the third browser connects; otherwise it is not certain which
  // connection is the one above the bound of 2.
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
  // A holder leaves hold() before its place is given back, so the number of connections can still
  // be above zero for a moment and is polled.
  for (int i = 0; i < 500 && connections->size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(connections->size(), 0u);
  running.stop();
  EXPECT_FALSE(running.failure);
}

// Each connection is served by the thread that accepted it, and a connection being served
// never keeps the next one from being accepted: a spare thread waits while others serve.
// Once the burst is over, the spares beyond the bound retire.
TEST(AcceptLoop, ConnectionsAreServedAtOnceAndSpareThreadsAreBounded) {
  // More connections than the number of spare threads allowed to stay, so that some threads have
  // to retire after the burst.
  constexpr int burst = max_idle_acceptors + 8;
  std::atomic<int> live{0};
  AcceptLoop::AcceptorStarter counting = [&](std::function<void()> body) {
    // Counted before the thread exists and uncounted after its body returns, so live is not too
    // low while a thread is just starting.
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
      nullptr, counting);
  std::thread runner([&] { loop->run(); });
  std::vector<KoL::Socket> browsers;
  for (int i = 0; i < burst; ++i) browsers.push_back(connect_to(port));
  ASSERT_TRUE(held.wait_for(burst));
  // As many different threads as connections means that none served two. The set can be read
  // without its mutex, because every callback adds its id before it is counted as held.
  EXPECT_EQ(threads.size(), static_cast<size_t>(burst));
  EXPECT_FALSE(threads.count(runner.get_id()));
  held.release();
  ASSERT_TRUE(held.wait_for(0));
  for (int i = 0; i < 500 && live.load() > max_idle_acceptors; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_LE(live.load(), max_idle_acceptors);
  // At least one thread has to stay, or nothing would be left to accept the next connection.
  EXPECT_GE(live.load(), 1);
  shutdown->store(true);
  loop->wake();
  runner.join();
  // The detached threads still use live and other locals of this test, so it waits for them to end
  // before those go away.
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
      nullptr, failing);
  std::thread runner;
  {
    // The lock is held until runner_id is stored. The callback takes the same lock before
    // comparing, so it cannot see an id that is not yet set.
    std::lock_guard lock(id_mutex);
    runner = std::thread([&] { loop->run(); });
    runner_id = runner.get_id();
  }
  for (int i = 0; i < 3; ++i) {
    KoL::Socket browser = connect_to(port);
    // The text comes back complete only after the server has closed the connection. With each
    // browser read to the end before the next connects, one thread is enough to serve all three.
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

// The first row throws a system_error, which costs only that connection. The second throws an
// exception of another kind, which must end the loop and come out of run().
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
      // Joined without raising the shutdown flag or waking the loop, so this returns only if the
      // failure itself ended it.
      running.runner.join();
      ASSERT_TRUE(running.failure) << row.name;
      EXPECT_EQ(KoL::exception_text(running.failure), "Internal error: no way");
    }
    const auto lines = console.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), row.line), lines.end()) << row.name;
  }
}

TEST(AcceptLoop, AcceptedSocketsSendWithoutDelay) {
  // -1 stands for not yet read, which keeps it apart from the 0 that an option left off would
  // give.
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
  // This returns on the test's own thread. The connections made below therefore stay in the
  // listener's queue until stop_accepting deals with them.
  loop->run(); // the flag is already set: nothing is accepted
  std::vector<KoL::Socket> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(connect_to(port));
    send_text(waiting.back(), "GET /main.php HTTP/1.1\r\n\r\n");
  }
  loop->stop_accepting();
  const KoL::HttpResponse answer = shutting_down_answer();
  EXPECT_EQ(answer.body, "Error: Quillane is shutting down.");
  // Comparing the whole text shows that nothing follows the answer, and the read returns only
  // because the loop has also ended its side of the connection.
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
// after the answer. Closing at once would reset its upload; the loop keeps the connection
// open, drops what comes, and lets go as soon as the browser closes.
TEST(AcceptLoop, BrowserThatSendsAfterTheShutdownAnswerStillUploadsAndReadsIt) {
  auto [socket, port] = testsupport::loopback_listener();
  auto loop = std::make_shared<AcceptLoop>(std::move(socket), KoL::make_flag(true), KoL::make_flag(true), nullptr, nullptr);
  loop->run(); // the flag is already set: nothing is accepted
  KoL::Socket browser = connect_to(port); // connected, nothing sent yet
  // stop_accepting keeps the connection until the browser closes, so it needs its own thread while
  // this one plays the browser.
  std::thread stopping([&] { loop->stop_accepting(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100)); // answered and shut by now
  const std::string body(1 << 20, 'x');
  std::string upload = "POST /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
  std::size_t sent = 0;
  // send may take only part of a megabyte at once, so the rest is offered again. A reset by the
  // server would show up as an error here and leave sent short of the full size.
  while (sent < upload.size()) {
    const ssize_t n = ::send(browser.fd(), upload.data() + sent, upload.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(sent, upload.size()) << "send failed: " << std::strerror(errno);
  const KoL::HttpResponse answer = shutting_down_answer();
  // The answer has been waiting since before the upload. A reset could have thrown it away unread,
  // so reading it in full is the second half of the check.
  EXPECT_EQ(read_all(browser.fd()), KoL::render_response_head(answer) + answer.body);
  const auto closing = std::chrono::steady_clock::now();
  browser = KoL::Socket(); // the browser closes: the loop lets go at once
  stopping.join();
  // Finishing below the linger bound shows that the close was noticed and the loop did not simply
  // wait its time out.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, refused_linger_bound);
}

// At shutdown a new connection attempt is dropped (its retry then finds nothing listening)
// while a connection already made is still accepted.
TEST(AcceptLoop, DroppedConnectionAttemptsDoNotCompleteMadeConnectionsStillArrive) {
  auto [listener, port] = testsupport::loopback_listener();
  KoL::Socket made = connect_to(port);
  ASSERT_TRUE(drop_connection_attempts(listener.fd()));
  // Non-blocking, because the connect is meant to stay unanswered and would otherwise hold up the
  // test.
  KoL::Socket attempt(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(attempt.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  pollfd connected{attempt.fd(), POLLOUT, 0};
  // poll returns 0 only when the time runs out with nothing to report. A refused attempt would be
  // reported as an error and a completed one as writable, and either would give 1.
  EXPECT_EQ(::poll(&connected, 1, 300), 0); // still waiting for an answer to its SYN
  KoL::Socket accepted(::accept(listener.fd(), nullptr, nullptr));
  EXPECT_TRUE(accepted);
  pollfd more{listener.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&more, 1, 0), 0); // the attempt is not queued
}

TEST(BrowserConnections, StopReadingEndsRequestsStillComingButNotAnswersInFlight) {
  auto [socket, port] = testsupport::loopback_listener();
  BrowserConnections connections(8);
  // Each browser is accepted before the next one connects, so there is no doubt which accepted
  // socket belongs to which browser.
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
    // The place was admitted with the descriptor's number, and it forgets that number before the
    // socket is closed. The system may give a closed number to another connection, which a later
    // stop_reading must not touch.
    silent_place->forget_socket();
    KoL::closeHTTP(stream);
    silent_place.reset();
  });
  // The busy one has read its request and answers after the stop.
  send_text(busy_browser, "GET /a HTTP/1.1\r\n\r\n");
  KoL::BrowserStream busy_stream(std::move(busy));
  // The request has been read in full before the stop, which makes this the connection with an
  // answer still to come.
  ASSERT_FALSE(KoL::is_failure(KoL::receiveHTTP(busy_stream)));
  const auto start = std::chrono::steady_clock::now();
  connections.stop_reading();
  auto result = silent_read.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The stopped read ends as if the browser had closed, so the serving thread needs no special
  // case for a shutdown.
  EXPECT_EQ(std::get<KoL::ReadFailure>(result.get()), KoL::ReadFailure::closed());
  reader.join();
  EXPECT_EQ(connections.size(), 1u);
  // The busy connection still has its place, so the wait must report false at its deadline instead
  // of returning early or blocking on.
  EXPECT_FALSE(connections.wait_until_idle(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    KoL::respondHTTP(busy_stream, KoL::HttpResponse{{2, 0, 0}, "", {}, "answer"});
    busy_place->forget_socket();
    KoL::closeHTTP(busy_stream);
    busy_place.reset();
  });
  // The finisher gives the last place back after about 50 ms, so this wait ends by becoming idle,
  // long before its five seconds.
  EXPECT_TRUE(connections.wait_until_idle(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  finisher.join();
  // The full response arrives although it was written after stop_reading: only the receiving side
  // had been stopped.
  EXPECT_EQ(read_all(busy_browser.fd()), "HTTP/1.1 200 \r\n\r\nanswer");
}

} // namespace
} // namespace Server
