// The job workers of the server: order and outcomes of serial jobs, parallel chat jobs, the
// not-ready answer, the browser launch rule.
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

using testsupport::connect_to;
using testsupport::read_all;

// Both slots of logstuff get the same channel, so the channel's size counts what is written
// through either. The depth counter is made fresh at 0 for each call, so tests do not share it.
KoL::RefType base_context(const KoL::LogChannelRef& logchan) {
  KoL::RefType base;
  base.logstuff = KoL::LogRefStuff{logchan, logchan};
  base.globalstuff.timing_depth = KoL::make_counter(0);
  return base;
}

// The reply mailbox sits behind a shared_ptr, so the copy written to a queue and the copy the test
// keeps share one mailbox. That is how a test can take the answer from its own copy.
RequestJob job_for(const std::string& target) {
  return RequestJob{KoL::Uri::parse(target), std::nullopt, KoL::RefType{}, std::make_shared<ReplyMailbox>()};
}

KoL::HttpResponse body_response(std::string body) { return KoL::HttpResponse{{2, 0, 0}, "", {}, std::move(body)}; }

// Writes straight to the queue, so the handler never runs on the test's thread.
TEST(SerialWorker, RunsJobsInOrderAndHandsBackFailures) {
  auto logchan = std::make_shared<KoL::LogChannel>();
  auto queue = std::make_shared<JobQueue>();
  std::vector<std::string> order;
  std::mutex order_mutex;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  RequestHandler handler = [&](const KoL::Uri& uri, const std::optional<KoL::FormParams>&,
                               const KoL::RefType&) -> KoL::HttpResponse {
    // fetch_add returns the count before the increment: 0 when the handler is free, 1 or more when
    // another job is still inside. The short sleep below widens the window in which an overlap
    // would show.
    if (running.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      std::lock_guard lock(order_mutex);
      order.push_back(uri.text());
    }
    running.fetch_sub(1);
    // Thrown only after the count is lowered; otherwise it would stay at 1 and /b.php would be
    // marked as an overlap.
    if (uri.path() == "/fail.php") throw KoL::QuillaneException::not_logged_in();
    return body_response("page " + uri.text());
  };
  // Must exist before the worker runs its first job, so that the line about the failing one is
  // captured.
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
  // Read without the mutex: the third reply has been taken by now, so no handler is still adding
  // to the list.
  EXPECT_EQ(order, expected);
  // Per job: the download line, the request line, the opening line; the closing line only
  // when the handler succeeded.
  EXPECT_EQ(logchan->size(), 3u * 3 + 2);
  // Only the failing job prints to the console; the two that succeed leave nothing there.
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
  std::promise<void> slow_started, release_slow;
  std::shared_future<void> released = release_slow.get_future().share();
  RequestHandler handler = [&](const KoL::Uri& uri, const std::optional<KoL::FormParams>&,
                               const KoL::RefType&) -> KoL::HttpResponse {
    if (running.fetch_add(1) != 0) overlapped = true;
    if (uri.path() == "/slow.php") {
      // A promise can be set only once, so at most one /slow.php job may run in this test.
      slow_started.set_value();
      // Keeps the count at 1 until the test releases it. If a waiting job were started meanwhile,
      // it would see 1 and set overlapped.
      released.wait();
    }
    {
      std::lock_guard lock(mutex);
      ran.emplace_back(uri.path(), std::this_thread::get_id());
    }
    running.fetch_sub(1);
    return body_response("page " + uri.path());
  };
  SerialLaneRef lane = start_serial_worker(queue, base_context(logchan), handler);

  RequestJob slow = job_for("/slow.php");
  std::thread::id bringer;
  // Needs a thread of its own: submit runs the slow handler on its caller, which blocks until
  // release_slow is set further down. Called from the test's thread, it would never get there.
  std::thread first([&] {
    bringer = std::this_thread::get_id();
    EXPECT_TRUE(lane->submit(slow, "test:bringer"));
  });
  // Without this wait, /second.php could reach an idle lane first and be run by this thread
  // instead of being queued.
  slow_started.get_future().wait();
  RequestJob second = job_for("/second.php");
  RequestJob third = job_for("/third.php");
  EXPECT_TRUE(lane->submit(second, "test:main")); // queued: returns without running it
  EXPECT_TRUE(lane->submit(third, "test:main"));
  EXPECT_FALSE(second.reply->try_take());
  release_slow.set_value();
  // The join must come before bringer is read below, since that thread writes it without a lock.
  first.join();
  EXPECT_EQ(slow.reply->take().response->body, "page /slow.php");
  EXPECT_EQ(second.reply->take().response->body, "page /second.php");
  EXPECT_EQ(third.reply->take().response->body, "page /third.php");

  // Idle again: this thread runs the next job, whose answer is there when submit returns.
  RequestJob idle = job_for("/idle.php");
  EXPECT_TRUE(lane->submit(idle, "test:main"));
  const auto answered = idle.reply->try_take();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->response->body, "page /idle.php");

  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(ran.size(), 4u);
  const std::vector<std::string> order = {ran[0].first, ran[1].first, ran[2].first, ran[3].first};
  EXPECT_EQ(order, (std::vector<std::string>{"/slow.php", "/second.php", "/third.php", "/idle.php"}));
  EXPECT_EQ(ran[0].second, bringer);
  EXPECT_NE(ran[1].second, std::this_thread::get_id()); // the worker's
  // Both queued jobs ran on one thread, which is neither the test's nor, by the order above, part
  // of the slow job's run.
  EXPECT_EQ(ran[1].second, ran[2].second);
  EXPECT_EQ(ran[3].second, std::this_thread::get_id());

  // A closed queue takes no job, run or queued.
  queue->close();
  RequestJob late = job_for("/late.php");
  // A refused job gets no answer in its mailbox either, so the false result is the only sign the
  // caller has.
  EXPECT_FALSE(lane->submit(late, "test:main"));
  EXPECT_FALSE(late.reply->try_take());
}

TEST(ConcurrentDispatcher, RunsChatJobsInParallel) {
  auto queue = std::make_shared<JobQueue>();
  std::promise<void> both_started;
  std::atomic<int> started{0};
  // Shared, because both handlers wait on the same future.
  std::shared_future<void> release = both_started.get_future().share();
  RequestHandler handler = [&](const KoL::Uri& uri, const std::optional<KoL::FormParams>&,
                               const KoL::RefType&) {
    // The increment is atomic and returns the new count, so exactly one job sees 2 and the promise
    // is set once.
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
  // Expecting this text also tells the intended failure from the "serial" one, which a job reports
  // when it waited 5 seconds for a partner in vain.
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
  // Takes the action by value and never calls it, so an answer to the job cannot come from the
  // handler.
  ThreadStarter refusing = [&](std::string, std::function<void()>) { ++refused; };
  start_concurrent_dispatcher(queue, handler, refusing);
  RequestJob a = job_for("/newchatmessages.php");
  RequestJob b = job_for("/submitnewchat.php");
  queue->write(a);
  queue->write(b);
  for (RequestJob* job : {&a, &b}) {
    // A bounded wait, so a job left without an answer fails the test instead of hanging it.
    const auto outcome = job->reply->take_for(std::chrono::seconds(5));
    ASSERT_TRUE(outcome.has_value()) << job->uri.text();
    ASSERT_TRUE(outcome->failure);
    EXPECT_EQ(KoL::exception_text(outcome->failure), "Internal error: No thread could be started for the request");
  }
  // One attempt for each of the two jobs: a refused start is not tried again.
  EXPECT_EQ(refused.load(), 2);
  EXPECT_EQ(handled.load(), 0);
  queue->close();
}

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
    // The lambda's call operator is const, so a socket captured directly could not be moved from.
    // Through the shared_ptr it can be handed over.
    std::thread answer([s = std::make_shared<KoL::Socket>(std::move(accepted))] {
      answer_not_ready(std::move(*s), std::chrono::milliseconds(300));
    });
    const std::string got = read_all(client.fd());
    answer.join();
    // Taken after the join, so it covers the whole run of answer_not_ready and not just the
    // arrival of the answer.
    const auto waited = std::chrono::steady_clock::now() - start;
    // rfind from position 0 matches only at the start. The space before the line end stays because
    // the reason is empty.
    EXPECT_EQ(got.rfind("HTTP/1.1 503 \r\n", 0), 0u) << got;
    EXPECT_NE(got.find("Try again in a minute."), std::string::npos);
    // The bound lies below the 300 ms passed in, so a request that has arrived must end the wait
    // early. A silent client may use up those 300 ms, hence the wider limit.
    if (sends) EXPECT_LT(waited, std::chrono::milliseconds(250));
    else EXPECT_LT(waited, std::chrono::seconds(2));
  }
}

TEST(NotReady, Answer) {
  const auto answer = not_ready_answer();
  EXPECT_EQ(answer.code.number(), 503);
  EXPECT_EQ(answer.reason, "");
  // Stops the test here on a wrong count, since the next lines index both headers.
  ASSERT_EQ(answer.headers.size(), 2u);
  EXPECT_EQ(answer.headers[0], (KoL::Header{"Content-Type", "text/plain; charset=UTF-8"}));
  EXPECT_EQ(answer.headers[1], (KoL::Header{"Cache-Control", "no-cache"}));
  EXPECT_EQ(answer.body, "Error: Quillane is still loading data files. Try again in a minute.");
}


// The setting is compared as text, neither trimmed nor read as a number: "00", " 0" and "0\n" all
// still launch the browser, and so does an unset one.
TEST(BrowserLaunch, OnlyExactlyZeroKeepsTheBrowserClosed) {
  const struct {
    std::optional<std::string> setting;
    bool launched;
  } rows[] = {{std::nullopt, true}, {"", true}, {"1", true}, {"00", true}, {" 0", true}, {"0\n", true}, {"0", false}};
  for (const auto& row : rows) {
    // The quotes in the message make blanks and line ends visible when a row fails.
    EXPECT_EQ(browser_launch_wanted(row.setting), row.launched) << (row.setting ? "\"" + *row.setting + "\"" : "unset");
  }
}

} // namespace
} // namespace Server
