// The page request function `httpreq`: queues a page on the request context's connection
// queue and returns a PageHandle at once; an outcome thread "HTTP:mv_val" waits for the
// answer, writes the HTTP log line, follows redirects and stores the outcome. With the
// refresh flag the api.php status is loaded behind the page ("HTTP:load_api_status_to_mv").
//
// Invariants:
// - The outcome mailbox is filled exactly once, with the (page, status mailbox) pair or the
//   failure; both handle actions read it without emptying it, from any thread, any number
//   of times. A failure is raised only by those actions, never by `httpreq` itself.
// - The wait for the queue's answer is bounded by the queue's result wait limit, after which
//   the outcome is HttpRequestException.
// - At most `max_redirects` redirects are followed for one call.
// - The connection's Cookie text is never changed here, and it is sent only to the game
//   server base; log lines never show the values of password fields.
#pragma once

#include "KoL/Login.hpp"
#include "KoL/UtilTypes.hpp"

#include <exception>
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

  explicit PageHandle(std::shared_ptr<OutcomeBox> outcome) : outcome_(std::move(outcome)) {}

  // Waits for the outcome; the page, or the stored failure raised again.
  PageResult await_page() const;
  // Waits for the outcome; the status mailbox that belongs to the page, or the failure.
  StatusMailboxRef await_status_mailbox() const;

private:
  Outcome outcome() const;

  std::shared_ptr<OutcomeBox> outcome_;
};

// Loads `uri` (resolved against the connection's base) through the context's request
// queue: GET without `params`, POST with them; HTTP/1.0 while the slow-HTTP flag is set.
PageHandle httpreq(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                   bool refresh_status);

} // namespace KoL
