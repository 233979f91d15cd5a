// SharedCell<T>: a small mutable cell shared between threads, guarded by its own mutex.
//
// Used for the mutable references of the request-context records that hold more than a
// flag or a number (optional JSON values, maps, the loaded state, ...); flags, counters and
// times use std::atomic instead. Every access holds the mutex, so there is no data race;
// `update` runs a function on the value under the mutex for read-modify-write steps.
// The function given to `update` must not touch the same cell again (the mutex is not
// recursive) and should be short: other threads wait for it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace KoL {

template <typename T>
class SharedCell {
public:
  SharedCell() = default;
  explicit SharedCell(T value) : value_(std::move(value)) {}
  SharedCell(const SharedCell&) = delete;
  SharedCell& operator=(const SharedCell&) = delete;

  // A copy of the current value.
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // Stores `value` and returns the previous one, as one step.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
    return value;
  }

  // Runs `f(T&)` under the mutex and returns what it returns.
  template <typename F>
  auto update(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

private:
  mutable std::mutex mutex_;
  T value_{}; // guarded by mutex_
};

// A shared reference to a cell, as the records hold it.
template <typename T>
using SharedCellRef = std::shared_ptr<SharedCell<T>>;

template <typename T>
SharedCellRef<T> make_shared_cell(T value = T{}) {
  return std::make_shared<SharedCell<T>>(std::move(value));
}

} // namespace KoL
