// Queue owners: actions run in order on the owner thread, a failing action is reported and
// the next one still runs, discard mode runs nothing, and draining is bounded.
#include "server/QueueOwner.hpp"

#include "KoL/Concurrency.hpp"
#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Server::QueueOwner;

// Records the order in which actions ran, from any thread.
class RunLog {
public:
  void add(int n) {
    std::lock_guard lock(mutex_);
    ran_.push_back(n);
  }
  std::vector<int> ran() const {
    std::lock_guard lock(mutex_);
    return ran_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<int> ran_;
};

TEST(QueueOwner, RunsActionsInArrivalOrderAndDrains) {
  RunLog log;
  QueueOwner owner("test:owner", "DEBUG: test exception: ");
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(owner.submit([&log, i] { log.add(i); }));
  ASSERT_TRUE(owner.drain_for(5s));
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(log.ran(), expected);
}

TEST(QueueOwner, FailingActionIsReportedAndTheNextOneStillRuns) {
  KoL::ConsoleCapture console;
  RunLog log;
  QueueOwner owner("vrn:logchan", "DEBUG: writelog exception: ");
  owner.submit([&log] { log.add(1); });
  owner.submit([] { throw KoL::QuillaneException::internal("disk full"); });
  owner.submit([] { throw std::runtime_error("plain failure"); });
  owner.submit([] { throw 42; });
  owner.submit([&log] { log.add(2); });
  ASSERT_TRUE(owner.drain_for(5s));
  EXPECT_EQ(log.ran(), (std::vector<int>{1, 2}));
  const std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "DEBUG: writelog exception: Internal error: disk full");
  EXPECT_EQ(lines[1], "DEBUG: writelog exception: plain failure");
  EXPECT_EQ(lines[2].rfind("DEBUG: writelog exception: ", 0), 0u);
}

TEST(QueueOwner, DiscardModeRunsNothing) {
  std::atomic<int> ran{0};
  QueueOwner owner("vrn:droplogchan", "", QueueOwner::Mode::Discard);
  for (int i = 0; i < 10; ++i) owner.channel()->write([&ran] { ++ran; });
  ASSERT_TRUE(owner.drain_for(5s));
  EXPECT_EQ(ran.load(), 0);
}

TEST(QueueOwner, ClosedQueueRefusesActions) {
  std::atomic<int> ran{0};
  QueueOwner owner("test:owner", "");
  owner.close();
  EXPECT_FALSE(owner.submit([&ran] { ++ran; }));
  ASSERT_TRUE(owner.drain_for(5s));
  EXPECT_EQ(ran.load(), 0);
}

TEST(QueueOwner, DrainGivesUpAtTheBoundWhenAnActionHangs) {
  KoL::Mailbox<bool> release;
  std::atomic<bool> later_ran{false};
  QueueOwner owner("test:stuck", "");
  owner.submit([&release] { release.take(); });
  owner.submit([&later_ran] { later_ran = true; });

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(owner.drain_for(100ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 3s);

  // Once the stuck action ends, what was queued before the close still runs.
  release.put(true);
  EXPECT_TRUE(owner.drain_for(5s));
  EXPECT_TRUE(later_ran.load());
}

// The owner lingers for more before it takes a batch, but a lone action still runs
// without a close, and a close during the linger drains at once.
TEST(QueueOwner, ALoneActionRunsAfterTheLingerAndCloseDrainsPromptly) {
  QueueOwner owner("test:owner", "");
  KoL::Mailbox<bool> ran;
  owner.submit([&ran] { ran.put(true); });
  EXPECT_TRUE(ran.take_for(10s).has_value());

  std::atomic<int> later{0};
  for (int i = 0; i < 3; ++i) owner.submit([&later] { ++later; });
  EXPECT_TRUE(owner.drain_for(10s));
  EXPECT_EQ(later.load(), 3);
}

TEST(QueueOwner, ManyProducersLoseNothing) {
  std::atomic<int> ran{0};
  QueueOwner owner("test:owner", "");
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) owner.submit([&ran] { ++ran; });
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(owner.drain_for(5s));
  EXPECT_EQ(ran.load(), 4000);
}

} // namespace
