// The record of work still running after its answer: holds, copies, waits with deadlines.
#include "server/PendingWork.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace Server {
namespace {

TEST(PendingWork, WaitEndsWhenTheLastHoldIsGivenBackOrAtTheDeadline) {
  PendingWork work;
  EXPECT_TRUE(work.wait_until_idle(std::chrono::steady_clock::now()));
  std::shared_ptr<void> first = work.hold();
  std::shared_ptr<void> copy = first;
  std::shared_ptr<void> second = work.hold();
  EXPECT_EQ(work.size(), 2u);
  EXPECT_FALSE(work.wait_until_idle(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  first.reset();
  EXPECT_EQ(work.size(), 2u); // a copy still holds it
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    copy.reset();
    second.reset();
  });
  EXPECT_TRUE(work.wait_until_idle(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  giver.join();
  EXPECT_EQ(work.size(), 0u);
}

// Giving the last hold back wakes every waiter at once: each wait ends long before its own
// deadline (a wait woken by nobody would only end there, still seeing the work done).
TEST(PendingWork, GivingTheLastHoldBackWakesEveryWaiter) {
  PendingWork work;
  std::shared_ptr<void> hold = work.hold();
  constexpr int waiters = 3;
  std::vector<std::future<bool>> ended;
  for (int i = 0; i < waiters; ++i) {
    ended.push_back(std::async(std::launch::async, [&] {
      return work.wait_until_idle(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the waiters are waiting
  hold.reset();
  for (auto& waiter : ended) {
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a waiter was not woken";
    EXPECT_TRUE(waiter.get());
  }
}

} // namespace
} // namespace Server
