// The slow request queue's worker "HTTPlow:slowconnchan": one job at a time, one
// connection per job, every job answered once with its failure or its reply.
#include "KoL/SlowQueue.hpp"

#include "KoL/OneShot.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"

namespace KoL {

namespace {

// Both the send and the building of the reply sit inside the try, so an exception from either
// becomes this job's failure instead of leaving the worker's loop.
void run_job(const SlowSender& send, const ServerJob& job) {
  ServerJobResult result;
  try {
    result = slow_job_result(job, send(job.request));
  } catch (...) {
    result = ServerJobResult::failed(std::current_exception());
  }
  // The worker reads its next job only after this returns, which keeps the jobs strictly in
  // sequence.
  job.result->try_put(std::move(result));
}

} // namespace

ServerJobResult slow_job_result(const ServerJob& job, const ReadResult<HttpResponse>& answer) {
  if (const auto* failure = std::get_if<ReadFailure>(&answer))
    return ServerJobResult::failed(std::make_exception_ptr(
        QuillaneException::network("slowHTTP error: [" + display_text(*failure) + "]")));
  const auto& response = std::get<HttpResponse>(answer);
  return ServerJobResult::replied(ServerReply{job.uri, response.body, header_pairs(response.headers),
                                              response.code.number(), response});
}

SlowQueue::SlowQueue(SlowSender send, std::chrono::milliseconds result_wait_limit)
    : result_wait_limit_(result_wait_limit), jobs_(std::make_shared<Channel<ServerJob>>()) {
  // An empty std::function would throw on every call and fail each job, so the default goes in
  // before the worker takes the sender.
  if (!send) send = [](const HttpRequest& request) { return send_plain_request(request); };
  // The lambda captures the channel and the sender but not `this`, so it can finish queued jobs
  // after the queue object is gone.
  fork_labelled("HTTPlow:slowconnchan", [jobs = jobs_, send = std::move(send)] {
    while (auto job = jobs->read()) run_job(send, *job);
  });
}

// Does not wait for the worker; without the close, the worker would keep waiting on the channel it
// co-owns.
SlowQueue::~SlowQueue() { close(); }

void SlowQueue::submit(ServerJob job) {
  // The job is not moved into the write, because its mailbox is still needed when the write is
  // refused.
  if (!jobs_->write(job)) job.result->try_put(ServerJobResult::failed(queue_closed_failure()));
}

void SlowQueue::close() { jobs_->close(); }

std::shared_ptr<RequestQueue> slowconnchan(const std::string&) {
  return std::make_shared<SlowQueue>();
}

} // namespace KoL
