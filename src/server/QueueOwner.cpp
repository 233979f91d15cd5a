// The owner thread of an action queue: take everything queued, run (or drop) each action in
// order, report a failing one and go on, write the batch's text lines, signal the end once
// the closed queue is empty.
#include "server/QueueOwner.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/TextLog.hpp"
#include "KoL/Util.hpp"

#include <deque>
#include <utility>

namespace Server {

namespace {

// The body of the owner thread. It holds its own references to the queue and the finished
// mailbox, so it may outlive the QueueOwner object.
// Everything queued within the linger is taken at once; the text lines its actions write
// are gathered in one batch and reach each file with one write when the batch is done.
void owner_loop(const KoL::LogChannelRef& channel, const std::string& failure_prefix,
                QueueOwner::Mode mode, KoL::Mailbox<bool>& finished) {
  auto report = [&] { KoL::console_line(failure_prefix + KoL::exception_text(std::current_exception())); };
  const auto next_batch = [&] { return channel->read_batch_lingering(QueueOwner::batch_linger); };
  // One for the thread's life: its buffers are kept from batch to batch.
  KoL::TextLogBatch lines;
  for (std::deque<KoL::LogAction> batch = next_batch(); !batch.empty(); batch = next_batch()) {
    if (mode == QueueOwner::Mode::Discard) continue;
    for (KoL::LogAction& action : batch) {
      if (!action) continue;
      try {
        action();
      } catch (...) {
        report();
      }
    }
    try {
      lines.flush();
    } catch (...) {
      report();
    }
  }
  finished.try_put(true);
}

} // namespace

QueueOwner::QueueOwner(std::string label, std::string failure_prefix, Mode mode)
    : label_(std::move(label)),
      channel_(std::make_shared<KoL::LogChannel>()),
      finished_(std::make_shared<KoL::Mailbox<bool>>()) {
  KoL::fork_labelled(label_, [channel = channel_, prefix = std::move(failure_prefix), mode,
                              finished = finished_] {
    owner_loop(channel, prefix, mode, *finished);
  });
}

QueueOwner::~QueueOwner() { close(); }

bool QueueOwner::submit(KoL::LogAction action) { return channel_->write(std::move(action)); }

void QueueOwner::close() { channel_->close(); }

bool QueueOwner::drain_until(std::chrono::steady_clock::time_point deadline) {
  close();
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return finished_->try_read().has_value();
  return finished_->read_for(left).has_value();
}

bool QueueOwner::drain_for(std::chrono::steady_clock::duration bound) {
  return drain_until(std::chrono::steady_clock::now() + bound);
}

} // namespace Server
