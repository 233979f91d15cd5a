// Work still running after its answer; see PendingWork.hpp.
#include "server/PendingWork.hpp"

#include <cstddef>
#include <memory>

namespace Server {

std::shared_ptr<void> PendingWork::hold() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  // The deleter gives the hold back; nothing is allocated for the held pointer itself.
  return std::shared_ptr<void>(this, [](PendingWork* work) {
    std::lock_guard lock(work->mutex_);
    if (--work->count_ == 0) work->idle_.notify_all();
  });
}

bool PendingWork::wait_until_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [&] { return count_ == 0; });
}

std::size_t PendingWork::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

PendingWork& pending_page_logging() {
  // Built in place and never destroyed: a detached thread may still give its hold back
  // while the process ends (tests end through exit, which runs static destructors).
  alignas(PendingWork) static std::byte storage[sizeof(PendingWork)];
  static PendingWork* const work = std::construct_at(reinterpret_cast<PendingWork*>(storage));
  return *work;
}

} // namespace Server
