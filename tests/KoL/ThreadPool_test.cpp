// The cached thread pool: reuse of idle threads, no task ever queued behind blocked ones,
// the bound on idle threads and their retirement, thread names per task, failures of tasks
// and of thread starts, captures released before a thread idles, the pool object going
// away under running tasks, and many submitters at once; the lingering runner on top of it.
#include "KoL/ThreadPool.hpp"

#include "KoL/Concurrency.hpp"
#include "KoL/Console.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using KoL::ThreadPool;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

std::string thread_name() {
  char buffer[32] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
}

size_t os_threads_of_process() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Lets `expected` tasks wait until all of them have arrived (each wait bounded).
class Rendezvous {
public:
  explicit Rendezvous(int expected) : expected_(expected) {}
  bool arrive_and_wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    if (++arrived_ == expected_) all_.notify_all();
    return all_.wait_for(lock, limit, [&] { return arrived_ >= expected_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable all_;
  int arrived_ = 0; // guarded by mutex_
  const int expected_;
};

struct Seen {
  std::thread::id id;
  std::string name;
};

TEST(ThreadPool, AnIdleThreadTakesTheNextTaskUnderItsOwnName) {
  ThreadPool pool;
  KoL::Mailbox<Seen> seen;
  pool.run("test:first-longer-label", [&] { seen.put({std::this_thread::get_id(), thread_name()}); });
  const auto first = seen.take_for(5s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 1; }));
  pool.run("test:second", [&] { seen.put({std::this_thread::get_id(), thread_name()}); });
  const auto second = seen.take_for(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->name, "test:first-long");
  EXPECT_EQ(second->name, "test:second");
  EXPECT_EQ(first->id, second->id);
  EXPECT_EQ(pool.threads_started(), 1u);
}

// Renaming is skipped when the thread already has the name, so the name a step gave the
// thread inside a task must not be taken for the next task's: every task starts under its
// own label, whatever ran on the thread before.
TEST(ThreadPool, EachTaskRunsUnderItsLabelAfterRepeatsAndInlineSteps) {
  struct Step {
    const char* label;
    const char* inline_step; // a labelled step the task runs on its own thread; empty: none
  };
  const Step steps[] = {
      {"test:alpha", ""}, {"test:alpha", "test:inline"}, {"test:alpha", ""},
      {"test:beta", ""},  {"test:alpha", ""},            {"test:alpha", "test:alpha"},
  };
  ThreadPool pool;
  KoL::Mailbox<Seen> seen;
  std::optional<std::thread::id> first;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    ASSERT_TRUE(eventually([&] { return pool.idle_threads() == (first ? 1u : 0u); }));
    pool.run(step.label, [&seen, inline_step = std::string(step.inline_step)] {
      Seen at_start{std::this_thread::get_id(), thread_name()};
      if (!inline_step.empty()) KoL::name_this_thread(inline_step);
      seen.put(at_start);
    });
    const auto got = seen.take_for(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, step.label);
    if (!first) first = got->id;
    EXPECT_EQ(got->id, *first); // one reused thread throughout
  }
}

// Tasks that wait for each other all run at once: the pool grows instead of queueing.
TEST(ThreadPool, NeverQueuesATaskBehindBlockedThreads) {
  constexpr int tasks = 16;
  ThreadPool pool(ThreadPool::Options{4, 10s, {}});
  Rendezvous all(tasks);
  std::atomic<int> met{0};
  std::atomic<int> done{0};
  for (int i = 0; i < tasks; ++i) {
    pool.run("test:wait", [&] {
      if (all.arrive_and_wait()) ++met;
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done == tasks; }, 15s));
  EXPECT_EQ(met.load(), tasks);
  EXPECT_EQ(pool.threads_started(), size_t{tasks});
  // Only `max_idle` of them stay.
  EXPECT_TRUE(eventually([&] { return pool.idle_threads() == 4; }));
  EXPECT_EQ(pool.idle_threads(), 4u);
}

TEST(ThreadPool, IdleThreadsRetireAfterTheTimeout) {
  ThreadPool pool(ThreadPool::Options{8, 200ms, {}});
  Rendezvous all(3);
  for (int i = 0; i < 3; ++i) pool.run("test:idle", [&] { all.arrive_and_wait(); });
  ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 3; }));
  const size_t with_idle = os_threads_of_process();
  ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 0; }));
  // The OS threads are gone too, not just unlisted.
  EXPECT_TRUE(eventually([&] { return os_threads_of_process() == with_idle - 3; })) << os_threads_of_process();
  KoL::Mailbox<bool> ran;
  pool.run("test:after", [&] { ran.put(true); });
  EXPECT_TRUE(ran.take_for(5s));
  EXPECT_EQ(pool.threads_started(), 4u);
}

TEST(ThreadPool, AFailingTaskIsReportedAndItsThreadServesOn) {
  KoL::ConsoleCapture console;
  ThreadPool pool;
  KoL::Mailbox<std::thread::id> failed_on;
  pool.run("test:fail", [&] {
    failed_on.put(std::this_thread::get_id());
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(console.wait_for_lines(1, 5s));
  EXPECT_EQ(console.lines(), std::vector<std::string>{"WARNING: test:fail exception: boom"});
  ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 1; }));
  KoL::Mailbox<std::thread::id> next_on;
  pool.run("test:next", [&] { next_on.put(std::this_thread::get_id()); });
  EXPECT_EQ(next_on.take_for(5s), failed_on.take_for(5s));
  EXPECT_EQ(console.lines().size(), 1u);
}

// A guard in the task's captures tells whether and when the task was destroyed.
struct DestroyFlag {
  explicit DestroyFlag(std::atomic<bool>& flag) : flag(flag) {}
  ~DestroyFlag() { flag = true; }
  DestroyFlag(const DestroyFlag&) = delete;
  DestroyFlag& operator=(const DestroyFlag&) = delete;
  std::atomic<bool>& flag;
};

TEST(ThreadPool, NoThreadStartedDestroysTheTaskUnrunAndWarns) {
  KoL::ConsoleCapture console;
  const std::system_error refusal(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
  ThreadPool pool(ThreadPool::Options{4, 10s, [&](std::function<void()>) { throw refusal; }});
  std::atomic<bool> destroyed{false};
  std::atomic<bool> ran{false};
  pool.run("test:nostart", [&ran, guard = std::make_shared<DestroyFlag>(destroyed)] { ran = true; });
  // Both before run() returned.
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(ran);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"WARNING: test:nostart exception: " + std::string(refusal.what())});
  EXPECT_EQ(pool.threads_started(), 0u);

  // run_or_throw leaves the failure to its caller, and prints nothing.
  destroyed = false;
  EXPECT_THROW(pool.run_or_throw("test:nostart", [&ran, guard = std::make_shared<DestroyFlag>(destroyed)] { ran = true; }),
               std::system_error);
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(ran);
  EXPECT_EQ(console.lines().size(), 1u);
}

TEST(ThreadPool, RunOrThrowReusesAnIdleThread) {
  ThreadPool pool(ThreadPool::Options{4, 10s, {}});
  std::promise<std::thread::id> first, second;
  pool.run_or_throw("test:first", [&first] { first.set_value(std::this_thread::get_id()); });
  const std::thread::id one = first.get_future().get();
  ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 1; }));
  pool.run_or_throw("test:second", [&second] { second.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(second.get_future().get(), one);
  EXPECT_EQ(pool.threads_started(), 1u);
}

TEST(ThreadPool, WhatATaskCapturedIsReleasedBeforeItsThreadIdles) {
  ThreadPool pool;
  std::atomic<bool> destroyed{false};
  pool.run("test:captures", [guard = std::make_shared<DestroyFlag>(destroyed)] {});
  ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 1; }));
  EXPECT_TRUE(destroyed);
}

// The pool object may go while its tasks still run (as at the end of the process): the
// tasks finish and their threads retire on their own.
TEST(ThreadPool, ThePoolObjectMayGoWhileTasksRun) {
  KoL::Mailbox<bool> release;
  std::atomic<bool> finished{false};
  {
    ThreadPool pool(ThreadPool::Options{4, 50ms, {}});
    pool.run("test:outlive", [&] {
      release.read_for(5s);
      finished = true;
    });
  }
  release.put(true);
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

TEST(ThreadPool, ManySubmittersAtOnce) {
  ThreadPool pool(ThreadPool::Options{16, 10s, {}});
  std::atomic<int> done{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 8; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 100; ++i) pool.run("test:many", [&] { ++done; });
    });
  }
  for (std::thread& thread : submitters) thread.join();
  EXPECT_TRUE(eventually([&] { return done == 800; }, 15s));
  EXPECT_LE(pool.idle_threads(), 16u);
}

// A thread is woken after the pool's lock is let go, so the wake can come when its thread
// has already taken the task, served it and parked again, or timed out and retired. With a
// 1 ms idle timeout and pauses of about that length, hand-offs keep racing retirements:
// every task must still run once. A wake of a slot already gone is caught by the
// ThreadSanitizer build; the AddressSanitizer build misses it when the slot's memory is
// reused at once.
TEST(ThreadPool, HandOffsRacingRetirementsAllRun) {
  ThreadPool pool(ThreadPool::Options{2, 1ms, {}});
  std::atomic<int> done{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        pool.run("test:race", [&] { ++done; });
        if ((i + t) % 3 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (std::thread& thread : submitters) thread.join();
  EXPECT_TRUE(eventually([&] { return done == 600; }, 15s)) << done;
  EXPECT_TRUE(eventually([&] { return pool.idle_threads() == 0; }));
}

// ---------------------------------------------------------------------------------------
// Lingering runner

TEST(LingeringRunner, AStreamOfStepsRunsInOrderOnOneThreadThatWasStartedOnce) {
  ThreadPool pool(ThreadPool::Options{4, 10s, {}});
  KoL::LingeringRunner runner("test:linger", 10s, pool);
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(runner.run([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    }));
    std::this_thread::sleep_for(1ms);
  }
  runner.finish(); // ends the 10 s linger at once
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  for (const std::thread::id& id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
  EXPECT_EQ(pool.threads_started(), 1u);
}

TEST(LingeringRunner, RefusesStepsBeyondTheBoundWhileTheyWaitAndFinishRunsTheRest) {
  ThreadPool pool(ThreadPool::Options{4, 10s, {}});
  KoL::LingeringRunner runner("test:linger", 10s, pool);
  std::promise<void> open;
  const std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> first_running{false};
  std::atomic<int> ran{0};
  ASSERT_TRUE(runner.run([&, opened] {
    first_running = true;
    opened.wait();
    ++ran;
  }));
  ASSERT_TRUE(eventually([&] { return first_running.load(); }));
  // The running step does not count: two may wait.
  EXPECT_TRUE(runner.run([&] { ++ran; }, 2));
  EXPECT_TRUE(runner.run([&] { ++ran; }, 2));
  EXPECT_FALSE(runner.run([&] { ++ran; }, 2));
  open.set_value();
  runner.finish();
  EXPECT_EQ(ran, 3);
  // After a finish, a new step starts the thread again.
  EXPECT_TRUE(runner.run([&] { ++ran; }));
  runner.finish();
  EXPECT_EQ(ran, 4);
}

TEST(LingeringRunner, WithoutAThreadTheStepsRunOnTheCallerAndTheFailureIsReported) {
  KoL::ConsoleCapture console;
  const std::system_error refusal(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
  ThreadPool pool(ThreadPool::Options{4, 10s, [&](std::function<void()>) { throw refusal; }});
  KoL::LingeringRunner runner("test:nostart", 10s, pool);
  std::thread::id ran_on;
  EXPECT_TRUE(runner.run([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(console.lines(), std::vector<std::string>{"WARNING: test:nostart exception: " + std::string(refusal.what())});
  runner.finish();
}

} // namespace
