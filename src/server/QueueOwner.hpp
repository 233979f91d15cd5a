// QueueOwner: one unbounded FIFO queue of actions and the one labelled thread that owns it.
//
// The text-log writer, the discard queue and every database owner are built on it. Any
// thread may submit; only the owner thread runs (or, in discard mode, drops) the actions,
// one at a time and in arrival order. Each action runs under its own catch: a failing
// action is reported on the console with the owner's failure prefix and the thread goes on
// with the next one, so a later action is never lost because an earlier one failed.
// The owner takes everything queued at once and sleeps only when the queue is empty, so
// producers wake it once per burst. Nobody waits for what the owner does, so once woken it
// lingers `batch_linger` for the rest of the burst (a request queues its lines over a few
// milliseconds) before it takes the batch. Text-log lines written by one batch of actions
// reach each file with one write (KoL::TextLogBatch); a file that cannot be written is
// reported once per batch.
//
// Shutdown: `close` refuses further actions; the thread still runs everything queued before
// the close and then ends. `drain_until`/`drain_for` close and wait for that end, but never
// past the deadline, so start-up can bound the time it spends before ending the process.
#pragma once

#include "KoL/UtilTypes.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace Server {

class QueueOwner {
public:
  enum class Mode {
    Run,     // run every action
    Discard, // drop every action unrun
  };

  // How long the woken owner waits for more actions before it takes its batch. A line
  // reaches its file at most this much later; `close` ends the wait at once.
  static constexpr std::chrono::milliseconds batch_linger{5};

  // Starts the owner thread named `label`. A failing action prints `failure_prefix`
  // followed by the failure's display text.
  QueueOwner(std::string label, std::string failure_prefix, Mode mode = Mode::Run);
  // Closes the queue; the thread finishes what is queued and ends. Does not wait.
  ~QueueOwner();
  QueueOwner(const QueueOwner&) = delete;
  QueueOwner& operator=(const QueueOwner&) = delete;

  // The queue itself, as the request records hold it. Writers may use it directly.
  const KoL::LogChannelRef& channel() const { return channel_; }
  const std::string& label() const { return label_; }

  // Queues an action; false (and the action dropped) once the queue is closed.
  bool submit(KoL::LogAction action);

  // Refuses further actions. Idempotent.
  void close();

  // Closes, then waits until every action queued before the close has run (true) or the
  // deadline has passed (false). Safe to call more than once.
  bool drain_until(std::chrono::steady_clock::time_point deadline);
  bool drain_for(std::chrono::steady_clock::duration bound);

private:
  // Constant after construction; the finished mailbox is shared with the owner thread.
  std::string label_;
  KoL::LogChannelRef channel_;
  std::shared_ptr<KoL::Mailbox<bool>> finished_;
};

} // namespace Server
