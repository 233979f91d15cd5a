// A cached pool of reused OS threads that carries the program's lightweight threads.
//
// Every labelled thread of the design is short-lived or blocks on waits, so a pool with a
// fixed number of threads could deadlock: a task waiting for an answer that only a task
// queued behind it would give. This pool never queues a task behind busy threads: `run`
// hands the task to an idle thread when there is one and otherwise starts a new thread.
// A thread that finished its task waits idle for the next one; it retires after
// `idle_timeout` without work, or at once when `max_idle` threads already wait.
//
// Invariants:
// - A task runs exactly once, or (when no thread could be started) is destroyed unrun
//   before `run` returns, so that the guards it captured answer their waiters.
// - A task's callable, with everything it captured, is destroyed on its thread as soon as
//   it returns, before that thread takes the next task.
// - While a task runs, its thread's OS name is the first 15 bytes of the task's label. An
//   idle thread keeps the name of its last task: renaming it costs a system call per task
//   and nothing reads the name of an idle thread. A failure escaping a task is printed as
//   "WARNING: " + label + " exception: " + text, and the thread goes on serving.
// - The pool's shared state is owned jointly by the pool object and every thread of it:
//   destroying the pool object never joins, wakes or waits for a thread, so it is safe at
//   process end while tasks still run (the program ends with std::_Exit).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace KoL {

class ThreadPool {
public:
  // Starts one detached OS thread running `body`; throws when no thread could be started.
  using ThreadStarter = std::function<void(std::function<void()> body)>;

  struct Options {
    size_t max_idle = 64;
    std::chrono::milliseconds idle_timeout{30'000};
    ThreadStarter start_thread; // empty: a detached std::thread
  };

  ThreadPool();
  explicit ThreadPool(Options options);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  // Runs `task` on an idle thread or on a new one. Never waits for a busy thread and never
  // throws: when no thread can be started, the task is destroyed unrun and the failure is
  // printed as "WARNING: " + label + " exception: " + text.
  void run(std::string label, std::function<void()> task);
  // As `run`, but when no thread can be started the task is destroyed unrun and the
  // failure is thrown to the caller instead of printed.
  void run_or_throw(std::string label, std::function<void()> task);

  // Threads started so far, and threads idle now.
  size_t threads_started() const;
  size_t idle_threads() const;

  // The pool of the whole program, behind `fork_labelled`. Never destroyed.
  static ThreadPool& shared();

  struct Core;

private:
  std::shared_ptr<Core> core_;
};

// Runs queued steps one after another on one pool thread labelled `label`, which stays
// while steps keep coming and ends after a quiet `linger`. Queuing a step never wakes that
// thread: the step is taken when its linger ends, or it starts a thread when none runs, so
// a steady stream of steps costs no wake-up per step. Steps must not throw. When no thread
// can be started, the failure is printed ("WARNING: " + label + " exception: " + text) and
// the steps run on the queuing thread, so that none is lost. The runner must outlive its
// thread: keep it for the whole program.
class LingeringRunner {
public:
  // Its thread comes from `pool`, which must live as long as the runner.
  LingeringRunner(std::string label, std::chrono::milliseconds linger, ThreadPool& pool = ThreadPool::shared());
  LingeringRunner(const LingeringRunner&) = delete;
  LingeringRunner& operator=(const LingeringRunner&) = delete;

  // Queues `step`; false, without taking it, when `max_waiting` steps wait already.
  bool run(std::function<void()> step, std::size_t max_waiting = static_cast<std::size_t>(-1));
  // Ends the linger at once and waits until every step queued so far has run.
  void finish();

private:
  void drain(bool linger);

  // Constant after construction.
  const std::string label_;
  const std::chrono::milliseconds linger_;
  ThreadPool& pool_;

  std::mutex mutex_;
  std::condition_variable quiet_; // the thread's linger; woken only by `finish`
  std::condition_variable done_;  // the thread has ended
  std::deque<std::function<void()>> steps_; // guarded by mutex_
  bool running_ = false;  // guarded by mutex_: a thread is started or runs
  bool finishing_ = false; // guarded by mutex_: a `finish` waits, so no linger
};

// Names the calling OS thread after the first 15 bytes of `label`: for a labelled step that
// runs on the thread of another. Makes no system call when the thread already has that
// name from an earlier call.
void name_this_thread(const std::string& label);

} // namespace KoL
