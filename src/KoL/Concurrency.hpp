// Thread primitives shared by every subsystem: the one-slot Mailbox<T> and the unbounded
// FIFO Channel<T>.
//
// Invariants: a Mailbox holds at most one value; a Channel hands its items to its consumer
// in the order they were written. Both are safe to use from any number of threads. Every
// blocking operation also has a bounded form, so that a waiter whose producer died can
// give up instead of hanging.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace KoL {

namespace detail {

// Wakes a condition variable's waiters after its lock is let go, and lets the owner's
// destructor wait until no such wake is still running: a woken waiter may destroy the
// owner at once.
class WakesAfterUnlock {
public:
  // Wakes every waiter of `cv`, or one with `one`, once `lock` is let go.
  void notify_after_unlock(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, bool one = false) {
    running_.fetch_add(1, std::memory_order_relaxed); // under the lock: seen by any later waiter
    lock.unlock();
    if (one) {
      cv.notify_one();
    } else {
      cv.notify_all();
    }
    running_.fetch_sub(1, std::memory_order_release);
  }
  // Waits for the wakes in progress; a wake lasts microseconds.
  void settle() const {
    while (running_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

private:
  std::atomic<int> running_{0};
};

} // namespace detail

// One slot, empty or full. Any thread may put, take or read.
// `take` waits while empty, `put` waits while full, `read` waits and leaves the value,
// `try_put` never waits (false when full).
// `when_filled` lets the work that needs the value start when it arrives, instead of a
// thread parked in a wait for it: the hook runs once, on the thread whose put fills the
// slot (after the value is in and waiters are woken, outside the lock), or at once on the
// calling thread when the slot is already full. A hook must be short and must not throw.
// Waiters are woken after the lock is let go, so that a woken thread does not at once
// block on the lock again (two wake-ups per hand-off). A woken waiter may then destroy the
// mailbox while the waking thread is still in its notify: the destructor waits for that.
template <typename T>
class Mailbox {
public:
  Mailbox() = default;
  explicit Mailbox(T value) : value_(std::move(value)) {}
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;
  ~Mailbox() { wakes_.settle(); }

  T take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return value_.has_value(); });
    return take_locked(lock);
  }

  // Waits at most `timeout`; empty optional when nothing arrived.
  template <typename Rep, typename Period>
  std::optional<T> take_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return value_.has_value(); })) return std::nullopt;
    return take_locked(lock);
  }

  std::optional<T> try_take() {
    std::unique_lock lock(mutex_);
    if (!value_) return std::nullopt;
    return take_locked(lock);
  }

  void put(T value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !value_.has_value(); });
    value_.emplace(std::move(value));
    filled(lock);
  }

  bool try_put(T value) {
    std::unique_lock lock(mutex_);
    if (value_) return false;
    value_.emplace(std::move(value));
    filled(lock);
    return true;
  }

  void when_filled(std::function<void()> hook) {
    {
      std::lock_guard lock(mutex_);
      if (!value_) {
        hooks_.push_back(std::move(hook));
        return;
      }
    }
    hook();
  }

  T read() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

  template <typename Rep, typename Period>
  std::optional<T> read_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return value_.has_value(); })) return std::nullopt;
    return *value_;
  }

  std::optional<T> try_read() {
    std::unique_lock lock(mutex_);
    return value_;
  }

private:
  T take_locked(std::unique_lock<std::mutex>& lock) {
    T out = std::move(*value_);
    value_.reset();
    wakes_.notify_after_unlock(lock, changed_);
    return out;
  }

  // Wakes the waiters of this fill and runs (and forgets) the hooks waiting for it, after
  // letting go of the lock: a hook may use this mailbox again.
  void filled(std::unique_lock<std::mutex>& lock) {
    std::vector<std::function<void()>> hooks = std::move(hooks_);
    hooks_.clear();
    wakes_.notify_after_unlock(lock, changed_);
    for (auto& hook : hooks) hook();
  }

  detail::WakesAfterUnlock wakes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;                     // guarded by mutex_
  std::vector<std::function<void()>> hooks_;   // guarded by mutex_; only while empty
};

// Unbounded FIFO queue: many producers, one consumer. `write` never waits. After `close`,
// writes are refused (false) and `read` drains what is left, then answers empty.
// The consumer may take one item (`read`) or everything queued at once (`read_batch`); it
// waits only while the queue is empty, so a writer wakes it only when the queue goes from
// empty to non-empty and the consumer is asleep. A batch-taking consumer therefore costs
// one wake-up per burst, not one per item.
// A consumer whose batches nobody waits for may linger (`read_batch_lingering`): once the
// queue is non-empty it waits a little longer for more, and writers leave it alone during
// that time, so a burst spread over a few milliseconds still costs one wake-up. Only the
// writer whose item fills the batch and `close` end the linger early.
template <typename T>
class Channel {
public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { wakes_.settle(); }

  bool write(T item) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    const bool was_empty = items_.empty();
    items_.push_back(std::move(item));
    // A lone consumer sleeps only on an empty queue. Should several ever wait, every write
    // wakes one more, so no item waits on a sleeping consumer. A lingering consumer is
    // woken only when its batch is full. The wake comes after the lock is let go, so the
    // consumer does not wake only to block on it.
    if (waiting_ > 0 && (was_empty || waiting_ > 1)) {
      wakes_.notify_after_unlock(lock, ready_, /*one=*/true);
    } else if (linger_limit_ != 0 && items_.size() == linger_limit_) {
      wakes_.notify_after_unlock(lock, ready_);
    }
    return true;
  }

  // Waits for the next item; empty only once the channel is closed and drained.
  std::optional<T> read() {
    std::unique_lock lock(mutex_);
    wait_locked(lock);
    return pop_locked();
  }

  template <typename Rep, typename Period>
  std::optional<T> read_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (items_.empty() && !closed_) {
      ++waiting_;
      ready_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
      --waiting_;
    }
    return pop_locked();
  }

  // Waits while the queue is empty, then takes up to `limit` items (all of them when
  // `limit` is 0) in queue order. Empty only once the channel is closed and drained.
  std::deque<T> read_batch(size_t limit = 0) {
    std::unique_lock lock(mutex_);
    wait_locked(lock);
    return take_batch_locked(limit);
  }

  // As `read_batch`, but once the queue is non-empty the consumer lingers up to `linger`
  // for more items before it takes the batch. The linger ends early when the channel is
  // closed (shutdown drains at once) or when `limit` items are queued (0: no limit, only
  // time or close end it). Writers do not wake the consumer while it lingers, except the
  // one that makes the queue reach `limit`. For the channel's one consumer only.
  template <typename Rep, typename Period>
  std::deque<T> read_batch_lingering(std::chrono::duration<Rep, Period> linger, size_t limit = 0) {
    std::unique_lock lock(mutex_);
    wait_locked(lock);
    const auto batch_ready = [&] { return closed_ || (limit != 0 && items_.size() >= limit); };
    if (!batch_ready() && linger > linger.zero()) {
      linger_limit_ = limit == 0 ? unlimited : limit;
      ready_.wait_for(lock, linger, batch_ready);
      linger_limit_ = 0;
    }
    return take_batch_locked(limit);
  }

  std::optional<T> try_read() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

private:
  // A limit no queue reaches: a lingering consumer without a batch limit.
  static constexpr size_t unlimited = static_cast<size_t>(-1);

  // Takes up to `limit` items (all when 0) in queue order.
  std::deque<T> take_batch_locked(size_t limit) {
    std::deque<T> out;
    if (limit == 0 || items_.size() <= limit) {
      out.swap(items_);
    } else {
      for (size_t i = 0; i < limit; ++i) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
      }
    }
    return out;
  }

  void wait_locked(std::unique_lock<std::mutex>& lock) {
    if (!items_.empty() || closed_) return;
    ++waiting_;
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    --waiting_;
  }

  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    T out = std::move(items_.front());
    items_.pop_front();
    return out;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_; // guarded by mutex_
  bool closed_ = false; // guarded by mutex_
  int waiting_ = 0;     // guarded by mutex_: consumers asleep in a wait
  // Guarded by mutex_: while the consumer lingers, the queue size that ends the linger
  // (`unlimited` without a batch limit); 0 while nobody lingers.
  size_t linger_limit_ = 0;
  detail::WakesAfterUnlock wakes_;
};

} // namespace KoL
