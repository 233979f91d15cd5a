// The page request function `httpreq`: queues a page on the request context's connection
// queue and returns a PageHandle at once. The page's outcome (waiting for the answer,
// writing the HTTP log line, following redirects) is worked out once, by the first thread
// that needs it: the first waiter on the handle, or else the outcome thread "HTTP:mv_val",
// started when the answer arrives only if no waiter has claimed the work or promised to, so
// that a page nobody waits for is still logged and its redirects still followed. With the
// refresh flag the api.php status is loaded behind the page ("HTTP:load_api_status_to_mv",
// started when the status page's answer arrives). No thread is parked waiting for an answer.
//
// Invariants:
// - The outcome mailbox is filled exactly once, with the (page, status mailbox) pair or the
//   failure; both handle actions read it without emptying it, from any thread, any number
//   of times. A failure is raised only by those actions, never by `httpreq` itself.
// - The work that yields the outcome runs at most once, on the thread that claimed it, and
//   whoever claims it finishes it: a waiter that arrives while another thread works waits
//   for that thread's outcome.
// - The wait for the queue's answer is bounded by the queue's result wait limit, after which
//   the outcome is HttpRequestException.
// - At most `max_redirects` redirects are followed for one call, those after an absolute
//   redirect included. An absolute redirect (a location with a scheme, or one without
//   that names another server, "//host/...") is loaded outside the queue, and each request
//   of its chain connects only where the redirect guard lets it (NetworkGuard.hpp): never
//   to the proxy itself, nor to this computer or the player's network unless the game
//   server is there too.
// - The connection's Cookie text is never changed here, and it is sent only to the game
//   server base; log lines never show the values of password fields.
#pragma once

#include "KoL/Login.hpp"
#include "KoL/UtilTypes.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace KoL {

class PageHandle {
public:
  struct Outcome {
    std::exception_ptr failure;
    std::shared_ptr<const PageResult> page;
    StatusMailboxRef status;
  };
  using OutcomeBox = Mailbox<Outcome>;

  // An outcome still to be worked out, by the first thread that claims the work. Shared by
  // every copy of the handle and by whatever starts the work when its input arrives.
  class Deferred {
  public:
    // Registers a hook to run once the work can go ahead without waiting (its input came).
    using ReadySource = std::function<void(std::function<void()>)>;

    // `ready` tells when the input arrived (absent: the outcome box's own fill); `after`
    // runs on the claiming thread once the outcome is in the box.
    explicit Deferred(std::function<Outcome()> work, ReadySource ready = {}, std::function<void()> after = {})
        : ready_(std::move(ready)), work_(std::move(work)), after_(std::move(after)) {}
    Deferred(const Deferred&) = delete;
    Deferred& operator=(const Deferred&) = delete;

    // Claims the work and runs it on this thread, putting its outcome (or its failure) into
    // the box; false, without waiting, when another thread claimed it first.
    bool settle();
    bool claimed() const { return claimed_.load(std::memory_order_acquire); }
    // A thread will wait on the handle, so nobody else need take the work up.
    void promise_waiter() { waiter_promised_.store(true, std::memory_order_release); }
    bool waiter_promised() const { return waiter_promised_.load(std::memory_order_acquire); }
    void when_ready(std::function<void()> hook) const;
    const std::shared_ptr<OutcomeBox>& box() const { return box_; }

  private:
    const std::shared_ptr<OutcomeBox> box_ = std::make_shared<OutcomeBox>();
    const ReadySource ready_;
    std::atomic<bool> claimed_{false};
    std::atomic<bool> waiter_promised_{false};
    std::function<Outcome()> work_;  // touched only by the thread that claimed it
    std::function<void()> after_;    // likewise
  };

  // A handle whose outcome someone else puts into `outcome`.
  explicit PageHandle(std::shared_ptr<OutcomeBox> outcome) : outcome_(std::move(outcome)) {}
  // A handle whose first waiter works the outcome out, unless another thread already does.
  explicit PageHandle(std::shared_ptr<Deferred> deferred)
      : outcome_(deferred->box()), deferred_(std::move(deferred)) {}

  // Waits for the outcome; the page, or the stored failure raised again.
  PageResult await_page() const;
  // The same page, shared instead of copied (a page can be large).
  std::shared_ptr<const PageResult> await_shared_page() const;
  // Waits for the outcome; the status mailbox that belongs to the page, or the failure.
  StatusMailboxRef await_status_mailbox() const;
  // Runs `hook` once (see Mailbox::when_filled) when the outcome can be had without waiting
  // on the game: the answer arrived, or the outcome is in.
  void when_ready(std::function<void()> hook) const;
  // Says that this caller will wait on the handle, so no outcome thread need take it up.
  void promise_waiter() const;

private:
  Outcome outcome() const;

  std::shared_ptr<OutcomeBox> outcome_;
  std::shared_ptr<Deferred> deferred_; // absent for a handle over a box alone
};

// Loads `uri` (resolved against the connection's base) through the context's request
// queue: GET without `params`, POST with them; HTTP/1.0 while the slow-HTTP flag is set.
PageHandle httpreq(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                   bool refresh_status);

// httpreq for a caller that always waits on the handle: no outcome thread is started, the
// caller's first wait works the outcome out on its own thread.
PageHandle httpreq_awaited(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                           bool refresh_status);

} // namespace KoL
