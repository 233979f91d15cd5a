// Mailbox and Channel: blocking and bounded waits, the one-slot rule, FIFO order, close.
#include "KoL/Concurrency.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using KoL::Channel;
using KoL::Mailbox;

TEST(Mailbox, OneSlotTakeReadAndTryPut) {
  Mailbox<int> box;
  EXPECT_EQ(box.try_take(), std::nullopt);
  EXPECT_EQ(box.take_for(10ms), std::nullopt);
  EXPECT_EQ(box.read_for(10ms), std::nullopt);
  EXPECT_TRUE(box.try_put(1));
  EXPECT_FALSE(box.try_put(2));
  EXPECT_EQ(box.read(), 1);  // read leaves the value
  EXPECT_EQ(box.try_read(), 1);
  EXPECT_EQ(box.take(), 1);
  EXPECT_EQ(box.try_read(), std::nullopt);
  Mailbox<std::string> full(std::string("x"));
  EXPECT_EQ(full.take(), "x");
}

TEST(Mailbox, PutWaitsWhileFullAndTakeWaitsWhileEmpty) {
  Mailbox<int> box(1);
  std::thread producer([&] { box.put(2); }); // waits until 1 is taken
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(box.try_read(), 1);
  EXPECT_EQ(box.take(), 1);
  EXPECT_EQ(box.take_for(5s), 2);
  producer.join();

  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    box.put(3);
  });
  EXPECT_EQ(box.read(), 3);
  late.join();
}

// A hook starts the work that needs the value: once, on the filling thread, with the value
// already readable; at once when the slot is full already; and not again on a later fill.
TEST(Mailbox, WhenFilledHooksRunOnceOnTheFillingThread) {
  Mailbox<int> box;
  std::vector<std::pair<std::thread::id, std::optional<int>>> runs;
  box.when_filled([&] { runs.emplace_back(std::this_thread::get_id(), box.try_read()); });
  box.when_filled([&] { runs.emplace_back(std::this_thread::get_id(), box.try_read()); });
  EXPECT_TRUE(runs.empty());
  std::thread::id filler;
  std::thread([&] {
    filler = std::this_thread::get_id();
    box.put(7);
  }).join();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& [thread, seen] : runs) {
    EXPECT_EQ(thread, filler);
    EXPECT_EQ(seen, 7);
  }

  box.when_filled([&] { runs.emplace_back(std::this_thread::get_id(), box.try_read()); });
  ASSERT_EQ(runs.size(), 3u); // full already: ran on this thread
  EXPECT_EQ(runs.back().first, std::this_thread::get_id());

  EXPECT_EQ(box.take(), 7);
  EXPECT_TRUE(box.try_put(8));
  EXPECT_EQ(runs.size(), 3u); // the hooks ran once, for the fill they waited for
}

// A hook may use the mailbox it waited on (it runs outside the lock), and a waiter woken by
// the same fill sees the value whatever the hook does.
TEST(Mailbox, WhenFilledHookMayTouchTheMailbox) {
  Mailbox<int> box;
  std::optional<int> read_by_hook;
  box.when_filled([&] { read_by_hook = box.read_for(1s); });
  std::thread waiter([&] { EXPECT_EQ(box.read_for(10s), 3); });
  EXPECT_TRUE(box.try_put(3));
  waiter.join();
  EXPECT_EQ(read_by_hook, 3);
}

TEST(Channel, FifoFromManyProducers) {
  Channel<int> chan;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 100; ++i) chan.write(p * 1000 + i);
    });
  }
  std::vector<int> last(4, -1);
  for (int n = 0; n < 400; ++n) {
    const std::optional<int> item = chan.read_for(5s);
    ASSERT_TRUE(item.has_value());
    const int p = *item / 1000;
    EXPECT_GT(*item % 1000, last[p]); // each producer's items arrive in its order
    last[p] = *item % 1000;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(chan.try_read(), std::nullopt);
  EXPECT_EQ(chan.read_for(10ms), std::nullopt);
}

TEST(Channel, CloseRefusesWritesDrainsAndWakesReader) {
  Channel<std::string> chan;
  EXPECT_TRUE(chan.write("a"));
  chan.close();
  EXPECT_TRUE(chan.closed());
  EXPECT_FALSE(chan.write("b"));
  EXPECT_EQ(chan.size(), 1u);
  EXPECT_EQ(chan.read(), std::optional<std::string>("a"));
  EXPECT_EQ(chan.read(), std::nullopt); // closed and drained: no wait

  Channel<int> waiting;
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    waiting.close();
  });
  EXPECT_EQ(waiting.read(), std::nullopt);
  closer.join();
}

} // namespace
