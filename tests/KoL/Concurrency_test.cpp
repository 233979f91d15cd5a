// Mailbox and Channel: blocking and bounded waits, the one-slot rule, FIFO order, close.
#include "KoL/Concurrency.hpp"

#include <gtest/gtest.h>

#include <chrono>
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
