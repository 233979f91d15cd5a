// RequestQueue: the common face of the fast (pipelined, one kept connection) and the slow
// (one connection per request) game-server request queues, and the job that travels on
// them.
//
// Invariants:
// - A producer hands a ServerJob with an empty result mailbox to `submit`; the queue puts
//   exactly one ServerJobResult into that mailbox, from one of its own threads. Failures
//   travel as values and are raised only by the thread that waits.
// - A producer never waits longer than the queue's `result_wait_limit` for that result.
// - A producer cannot tell the two kinds of queue apart.
#pragma once

#include "KoL/Concurrency.hpp"
#include "KoL/HttpMessage.hpp"
#include "KoL/Uri.hpp"
#include "KoL/UtilTypes.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace KoL {

// (name, value) header pairs in the order received, names in the message library's spelling.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

HeaderPairs header_pairs(const HeaderList& headers);

// A response read for a job.
struct ServerReply {
  Uri uri;               // the job's `uri`, unchanged
  std::string body;      // the response body
  HeaderPairs headers;   // the response headers in the order received
  int code = 0;          // the status number
  HttpResponse response; // the parsed response; its body may have been moved to `body`
};

// Either the failure of a job (any exception, as a value) or its reply.
struct ServerJobResult {
  std::exception_ptr failure;       // set when the job failed
  std::shared_ptr<ServerReply> reply; // set when it succeeded

  static ServerJobResult failed(std::exception_ptr failure) { return {std::move(failure), nullptr}; }
  static ServerJobResult replied(ServerReply reply) {
    return {nullptr, std::make_shared<ServerReply>(std::move(reply))};
  }
  bool ok() const { return reply != nullptr; }
};

using ServerJobResultBox = Mailbox<ServerJobResult>;

// The unit of work of a request queue.
struct ServerJob {
  Uri uri;             // the page the job is for; handed back in the reply, not used to send
  HttpRequest request; // the request to send, as make_request built it
  std::shared_ptr<ServerJobResultBox> result; // empty when queued; receives the one result
};

// The failure of a job submitted to a closed queue.
std::exception_ptr queue_closed_failure();

// How long a producer waits for a job's result unless its queue says otherwise.
inline constexpr std::chrono::milliseconds default_result_wait_limit{120'000};

// A fast or slow request queue. Shared by every request context of a server session; any
// thread may submit. The queue's threads end once it is closed (at the latest when the
// queue object goes) and the jobs already queued are answered.
class RequestQueue {
public:
  virtual ~RequestQueue() = default;

  // Queues the job and returns without waiting for its answer.
  virtual void submit(ServerJob job) = 0;

  // Queues the jobs in order, as one submit each would; a pipelining queue sends them
  // together.
  virtual void submit_all(std::vector<ServerJob> jobs) {
    for (ServerJob& job : jobs) submit(std::move(job));
  }

  // Ends the queue: jobs already queued are still answered, later ones fail at once with
  // InternalError "request queue closed", and the queue's threads and connections end.
  // Closing twice is harmless. A queue without threads or connections of its own (a test
  // double) needs nothing here.
  virtual void close() {}

  // The longest a producer waits for the result of a job of this queue.
  virtual std::chrono::milliseconds result_wait_limit() const { return default_result_wait_limit; }
};

// Whether `request` may be sent a second time after its connection failed: GET and HEAD
// only. Anything else may already have changed the game's state.
bool may_resend(const HttpRequest& request);


void report_http_step_failure(const std::string& label, const std::exception_ptr& failure);

// Runs one HTTP step; when it raises, prints "log_http:" + label + " exception: " + the
// failure's text and raises the same failure again.
template <typename F>
auto log_http_action(const std::string& label, F&& action) -> decltype(std::forward<F>(action)()) {
  try {
    return std::forward<F>(action)();
  } catch (...) {
    report_http_step_failure(label, std::current_exception());
    throw;
  }
}

} // namespace KoL
