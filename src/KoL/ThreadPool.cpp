// The cached thread pool (see ThreadPool.hpp for the invariants).
//
// Hand-off: each idle thread parks on a slot of its own listed in the core's idle list.
// `run` takes the most recently parked slot, fills it and wakes just that thread, so a
// hand-off wakes one thread and the least recently used threads are the ones that time
// out. A slot is filled and removed from the list only under the core's mutex; the wake
// comes after the mutex is let go, so the woken thread does not wake only to wait for the
// mutex still held by the thread that woke it. The slot is shared between its thread and
// the list, so a wake that comes late (its thread already took the task, or retired)
// still finds it.
#include "KoL/ThreadPool.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace KoL {

namespace {

struct Task {
  std::string label;
  std::function<void()> action;
};

// One parked thread. Made once per thread and used for every wait of it.
struct IdleSlot {
  std::condition_variable wake;
  std::optional<Task> task; // guarded by the core's mutex
};

void start_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

// Runs one task under its label; the task (and all it captured) dies with this frame.
void run_task(Task task) {
  name_this_thread(task.label);
  try {
    task.action();
  } catch (...) {
    console_line("WARNING: " + task.label + " exception: " + exception_text(std::current_exception()));
  }
}

} // namespace

void name_this_thread(const std::string& label) {
  // The name this function last gave the calling thread. Only this function names threads,
  // so it is the OS name whenever it is set; a fresh thread starts with none.
  thread_local std::string current;
  const std::string_view name = std::string_view(label).substr(0, 15);
  if (name == current) return;
  current = name;
  pthread_setname_np(pthread_self(), current.c_str());
}

struct ThreadPool::Core {
  explicit Core(Options options)
      : max_idle(options.max_idle), idle_timeout(options.idle_timeout),
        start_thread(options.start_thread ? std::move(options.start_thread) : ThreadStarter(start_detached)) {}

  // Constant after construction.
  const size_t max_idle;
  const std::chrono::milliseconds idle_timeout;
  const ThreadStarter start_thread;

  std::atomic<size_t> started{0};

  mutable std::mutex mutex;
  std::vector<std::shared_ptr<IdleSlot>> idle; // guarded by mutex; the most recently parked last
};

namespace {

using Core = ThreadPool::Core;

// Parks this thread until a task arrives; empty when it should retire instead (the idle
// list is full, or nothing came within the idle timeout).
std::optional<Task> next_task(Core& core, const std::shared_ptr<IdleSlot>& slot) {
  std::unique_lock lock(core.mutex);
  if (core.idle.size() >= core.max_idle) return std::nullopt;
  core.idle.push_back(slot);
  if (!slot->wake.wait_for(lock, core.idle_timeout, [&] { return slot->task.has_value(); })) {
    core.idle.erase(std::find(core.idle.begin(), core.idle.end(), slot));
    return std::nullopt;
  }
  std::optional<Task> task = std::move(slot->task);
  slot->task.reset();
  return task;
}

void serve(const std::shared_ptr<Core>& core, Task first) {
  const auto slot = std::make_shared<IdleSlot>();
  std::optional<Task> task(std::move(first));
  while (task) {
    run_task(std::move(*task));
    task = next_task(*core, slot);
  }
}

} // namespace

ThreadPool::ThreadPool() : ThreadPool(Options{}) {}

ThreadPool::ThreadPool(Options options) : core_(std::make_shared<Core>(std::move(options))) {}

// Only the pool's own reference to the core goes; idle and busy threads keep theirs.
ThreadPool::~ThreadPool() = default;

void ThreadPool::run(std::string label, std::function<void()> task) {
  const std::string reported = label;
  try {
    run_or_throw(std::move(label), std::move(task));
  } catch (...) {
    console_line("WARNING: " + reported + " exception: " + exception_text(std::current_exception()));
  }
}

void ThreadPool::run_or_throw(std::string label, std::function<void()> task) {
  std::shared_ptr<IdleSlot> slot;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->idle.empty()) {
      slot = std::move(core_->idle.back());
      core_->idle.pop_back();
      slot->task.emplace(Task{std::move(label), std::move(task)});
    }
  }
  if (slot) {
    slot->wake.notify_one();
    return;
  }
  // On failure the starter destroys the body, and with it the task, unrun.
  core_->start_thread([core = core_, first = Task{std::move(label), std::move(task)}]() mutable {
    serve(core, std::move(first));
  });
  core_->started.fetch_add(1, std::memory_order_relaxed);
}

size_t ThreadPool::threads_started() const { return core_->started.load(std::memory_order_relaxed); }

size_t ThreadPool::idle_threads() const {
  std::lock_guard lock(core_->mutex);
  return core_->idle.size();
}

LingeringRunner::LingeringRunner(std::string label, std::chrono::milliseconds linger, ThreadPool& pool)
    : label_(std::move(label)), linger_(linger), pool_(pool) {}

bool LingeringRunner::run(std::function<void()> step, std::size_t max_waiting) {
  {
    std::lock_guard lock(mutex_);
    if (steps_.size() >= max_waiting) return false;
    steps_.push_back(std::move(step));
    if (running_) return true;
    running_ = true;
  }
  try {
    pool_.run_or_throw(label_, [this] { drain(/*linger=*/true); });
  } catch (...) {
    console_line("WARNING: " + label_ + " exception: " + exception_text(std::current_exception()));
    drain(/*linger=*/false);
  }
  return true;
}

void LingeringRunner::finish() {
  std::unique_lock lock(mutex_);
  finishing_ = true;
  quiet_.notify_all();
  done_.wait(lock, [&] { return !running_; });
  finishing_ = false;
}

void LingeringRunner::drain(bool linger) {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!steps_.empty()) {
      std::function<void()> step = std::move(steps_.front());
      steps_.pop_front();
      lock.unlock();
      step();
      step = nullptr; // what it captured goes here too, outside the lock
      lock.lock();
    }
    if (linger && !finishing_) quiet_.wait_for(lock, linger_);
    if (steps_.empty()) {
      running_ = false;
      done_.notify_all();
      return;
    }
  }
}

ThreadPool& ThreadPool::shared() {
  // Built in place and never destroyed: detached threads may still start labelled threads
  // while static destructors run at the end of the process.
  alignas(ThreadPool) static std::byte storage[sizeof(ThreadPool)];
  static ThreadPool* const pool = std::construct_at(reinterpret_cast<ThreadPool*>(storage));
  return *pool;
}

} // namespace KoL
