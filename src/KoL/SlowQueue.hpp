// The slow request queue: one worker thread carries the jobs out strictly one after
// another, each over a new plain HTTP connection that serves that one request ("Connection:
// close"), to the upstream proxy when QUILLANE_USE_PROXY_SERVER is set (read afresh per job)
// and to the request's own host otherwise.
//
// Invariants: every job receives exactly one result; a job's connection is opened only
// after the previous job's result is in its mailbox; nothing is retried and nothing is
// printed; a failing job never stops the worker.
#pragma once

#include "KoL/RequestQueue.hpp"

#include <functional>
#include <memory>
#include <string>

namespace KoL {

// Carries out one request on a connection of its own: a read failure or the response.
using SlowSender = std::function<ReadResult<HttpResponse>(const HttpRequest&)>;

class SlowQueue final : public RequestQueue {
public:
  // `send` defaults to the plain one-shot exchange.
  explicit SlowQueue(SlowSender send = {},
                     std::chrono::milliseconds result_wait_limit = default_result_wait_limit);
  // Closes the queue (below).
  ~SlowQueue() override;
  SlowQueue(const SlowQueue&) = delete;
  SlowQueue& operator=(const SlowQueue&) = delete;

  void submit(ServerJob job) override;
  // Closes the job channel: later jobs fail at once, and the worker ends once the jobs
  // already queued are handled.
  void close() override;
  std::chrono::milliseconds result_wait_limit() const override { return result_wait_limit_; }

private:
  // Constant after construction.
  const std::chrono::milliseconds result_wait_limit_;
  // Shared with the worker thread, which may outlive this object.
  std::shared_ptr<Channel<ServerJob>> jobs_;
};

// The result of one slow job: a read failure becomes NetworkError
// "slowHTTP error: [" + its text + "]"; a response becomes the reply.
ServerJobResult slow_job_result(const ServerJob& job, const ReadResult<HttpResponse>& answer);

// A slow queue for a server session. The upstream key is not used: each job's address
// comes from its own request and the upstream proxy setting.
std::shared_ptr<RequestQueue> slowconnchan(const std::string& upstream_key);

} // namespace KoL
