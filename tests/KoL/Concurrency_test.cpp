// Mailbox and Channel: blocking and bounded waits, the one-slot rule, FIFO order, close,
// and the lingering batch read (what ends the linger, what it gathers, nothing lost).
#include "KoL/Concurrency.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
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

// ---------------------------------------------------------------------------------------
// Lingering batch read

using Clock = std::chrono::steady_clock;

// A lingering read on a thread of its own, so the test can write while it waits.
std::future<std::deque<int>> linger_async(Channel<int>& chan, std::chrono::milliseconds linger, size_t limit) {
  return std::async(std::launch::async, [&chan, linger, limit] { return chan.read_batch_lingering(linger, limit); });
}

TEST(ChannelLinger, ALoneItemComesAfterTheLingerAndNoEarlier) {
  Channel<int> chan;
  constexpr auto linger = 50ms;
  auto batch = linger_async(chan, linger, 0); // parked on the empty queue
  std::this_thread::sleep_for(20ms);
  const auto written = Clock::now();
  ASSERT_TRUE(chan.write(7)); // wakes the parked consumer, which then lingers
  ASSERT_EQ(batch.wait_for(10s), std::future_status::ready);
  EXPECT_GE(Clock::now() - written, linger);
  EXPECT_EQ(batch.get(), std::deque<int>{7});
}

// No limit: only time or close end the linger. Close ends it at once, with the items
// written during the linger in the one batch, and the drained channel then answers empty.
TEST(ChannelLinger, CloseEndsTheLingerAtOnceAndKeepsWhatWasGathered) {
  Channel<int> chan;
  chan.write(1);
  auto batch = linger_async(chan, 60s, 0);
  std::this_thread::sleep_for(20ms);
  chan.write(2);
  chan.write(3);
  chan.close();
  ASSERT_EQ(batch.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(batch.get(), (std::deque<int>{1, 2, 3}));
  EXPECT_TRUE(chan.read_batch_lingering(60s, 0).empty());
}

struct LimitCase {
  const char* name;
  int before;              // items queued before the read
  int during;              // items written while it lingers
  std::deque<int> batch;   // what the read takes
  size_t left;             // what stays queued
};

// A linger of a minute that must end early, within seconds, in each case.
TEST(ChannelLinger, ReachingTheLimitEndsTheLingerEarly) {
  const LimitCase cases[] = {
      {"the write that fills the batch ends it", 1, 2, {0, 1, 2}, 0},
      {"a full queue is taken without lingering", 3, 0, {0, 1, 2}, 0},
      {"more than the limit: the first ones, the rest stay", 5, 0, {0, 1, 2}, 2},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<int> chan;
    int next = 0;
    for (int i = 0; i < c.before; ++i) chan.write(next++);
    auto batch = linger_async(chan, 60s, 3);
    std::this_thread::sleep_for(20ms);
    for (int i = 0; i < c.during; ++i) chan.write(next++);
    const bool early = batch.wait_for(10s) == std::future_status::ready;
    chan.close(); // a read that missed its limit ends here instead of after the minute
    EXPECT_TRUE(early);
    EXPECT_EQ(batch.get(), c.batch);
    EXPECT_EQ(chan.size(), c.left);
  }
}

// Many writers against a consumer that lingers briefly between small batches: every item
// arrives once, each writer's items in its order.
TEST(ChannelLinger, ManyWritersLoseNothingAndKeepTheirOrder) {
  constexpr int writers = 4;
  constexpr int per_writer = 500;
  Channel<int> chan;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < per_writer; ++i) {
        chan.write(w * per_writer + i);
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  auto reader = std::async(std::launch::async, [&] {
    std::vector<int> seen;
    for (auto batch = chan.read_batch_lingering(2ms, 64); !batch.empty(); batch = chan.read_batch_lingering(2ms, 64)) {
      EXPECT_LE(batch.size(), 64u);
      seen.insert(seen.end(), batch.begin(), batch.end());
    }
    return seen;
  });
  for (std::thread& t : threads) t.join();
  chan.close();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  const std::vector<int> seen = reader.get();
  ASSERT_EQ(seen.size(), size_t{writers * per_writer});
  std::vector<int> last(writers, -1);
  for (int item : seen) {
    const int w = item / per_writer;
    EXPECT_EQ(item % per_writer, last[w] + 1);
    last[w] = item % per_writer;
  }
}

} // namespace
