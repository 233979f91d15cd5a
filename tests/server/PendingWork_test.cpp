// The record of work still running after its answer: holds, copies, waits with deadlines.
#include "server/PendingWork.hpp"

#include <gtest/gtest.h>

#include <thread>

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

} // namespace
} // namespace Server
