// Work that still submits to the log queues or the databases after the browser got its
// answer, such as the page-load row of a processed page, which is written by a thread that
// nobody waits for. Shutdown waits for this work before it drains the queues, so that an
// answered page never loses its row.
//
// Invariants: the count is exact (a hold is given back exactly once, also when the work
// never ran because its thread could not start); a wait always ends by its deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace Server {

// Thread use: any thread; the count is guarded by one mutex.
class PendingWork {
public:
  PendingWork() = default;
  PendingWork(const PendingWork&) = delete;
  PendingWork& operator=(const PendingWork&) = delete;

  // A hold on one piece of work, given back when the last copy is destroyed. Take it before
  // the work is handed to its thread, and let the thread's action own it. The hold must
  // not outlive this object.
  std::shared_ptr<void> hold();
  // Waits until no work is held, never past `deadline`; true when none is.
  bool wait_until_idle(std::chrono::steady_clock::time_point deadline);
  std::size_t size() const;

private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0; // guarded by mutex_
};

// The process's one record of page-load logging still running.
PendingWork& pending_page_logging();

} // namespace Server
