// The slow queue with an injected exchange: one job at a time in order, every outcome of an
// exchange turned into its result, and a failing job never stopping the worker.
#include "KoL/SlowQueue.hpp"

#include "KoL/QuillaneException.hpp"

#include "support/QueueJobs.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

namespace KoL {
namespace {

using namespace std::chrono_literals;

using testsupport::make_job;

std::string outcome(const ServerJob& job) {
  auto result = job.result->read_for(10s);
  if (!result) return "no answer";
  if (!result->ok()) return "fail: " + exception_text(result->failure);
  return std::to_string(result->reply->code) + " " + result->reply->body + " " + result->reply->uri.text();
}

TEST(SlowQueue, JobsOneAtATimeInOrderWithEveryKindOfOutcome) {
  std::vector<ServerJob> jobs = {make_job("/refused"), make_job("/error"), make_job("/broken"), make_job("/ok")};
  std::mutex mutex;
  std::vector<std::string> order;
  bool earlier_unanswered = false;
  SlowQueue queue([&](const HttpRequest& request) -> ReadResult<HttpResponse> {
    {
      std::lock_guard lock(mutex);
      // A job's exchange starts only once every earlier job has its result.
      for (const auto& job : jobs) {
        if (job.request.uri == request.uri) break;
        if (!job.result->read_for(0ms)) earlier_unanswered = true;
      }
      order.push_back(request.uri);
    }
    if (request.uri.ends_with("/refused")) throw QuillaneException::network("connect refused");
    if (request.uri.ends_with("/broken")) return ReadFailure::closed();
    HttpResponse response;
    response.code = request.uri.ends_with("/error") ? StatusCode{5, 0, 0} : StatusCode{2, 0, 0};
    response.body = "b";
    return response;
  });
  for (const auto& job : jobs) queue.submit(job);

  EXPECT_EQ(outcome(jobs[0]), "fail: Network error: connect refused");
  EXPECT_EQ(outcome(jobs[1]), "500 b http://game.test/error");
  EXPECT_EQ(outcome(jobs[2]).rfind("fail: Network error: slowHTTP error: [", 0), 0u);
  EXPECT_EQ(outcome(jobs[3]), "200 b http://game.test/ok");
  std::lock_guard lock(mutex);
  EXPECT_FALSE(earlier_unanswered);
  EXPECT_EQ(order, (std::vector<std::string>{"http://game.test/refused", "http://game.test/error",
                                             "http://game.test/broken", "http://game.test/ok"}));
}

// Closing: the jobs already queued are still carried out and answered, later ones fail at
// once, and the worker ends (it releases the exchange it holds).
TEST(SlowQueue, CloseFinishesQueuedJobsAndEndsTheWorker) {
  auto gate = std::make_shared<Mailbox<bool>>();
  auto held = std::make_shared<int>(0); // shared by the worker's exchange only
  std::weak_ptr<int> worker_alive = held;
  auto queue = std::make_unique<SlowQueue>([gate, held](const HttpRequest&) -> ReadResult<HttpResponse> {
    gate->read();
    HttpResponse response;
    response.code = {2, 0, 0};
    return response;
  });
  held.reset();
  auto queued = make_job("/queued");
  queue->submit(queued);
  queue->close();
  auto late = make_job("/late");
  queue->submit(late);
  EXPECT_EQ(outcome(late), "fail: Internal error: request queue closed");
  gate->put(true);
  EXPECT_EQ(outcome(queued), "200  http://game.test/queued");
  queue.reset();
  for (int i = 0; i < 1000 && !worker_alive.expired(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(worker_alive.expired());
}

} // namespace
} // namespace KoL
