// The page request function and its outcome thread.
#include "KoL/PageRequest.hpp"

#include "KoL/ApiStatus.hpp"
#include "KoL/Console.hpp"
#include "KoL/OneShot.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/RequestQueue.hpp"
#include "KoL/TextLog.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"

#include <algorithm>

namespace KoL {

namespace {

// With `watched`, an outcome thread takes the work when the answer arrives unclaimed.
PageHandle httpreq_hop(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                       bool refresh_status, int hops, bool watched);

std::optional<std::string> first_header(const HeaderPairs& headers, std::string_view name) {
  for (const auto& header : headers)
    if (iequals(header.first, name)) return header.second;
  return std::nullopt;
}

// The URL text of the HTTP log line: the URI as asked, and the form in the value notation,
// password values masked.
std::string log_url_text(const Uri& uri, const std::optional<FormParams>& params) {
  std::string text = mask_logged_text(uri.text());
  if (params) text += " " + to_notation(mask_password_fields(*params));
  return text;
}

void log_arrival(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                 TimePoint start, TimePoint arrival) {
  const auto& lastrequest = ref_connection(ref).lastrequest;
  TimePoint free_since = start;
  if (lastrequest) free_since = std::max(start, lastrequest->exchange(arrival));
  if (ref.logstuff.httplogchan) log_http_request(ref, log_url_text(uri, params), free_since, arrival);
}

PageHandle::Outcome follow_redirect(const RefType& ref, const ServerReply& reply, bool refresh_status,
                                    const StatusMailboxRef& status, int hops) {
  const auto location = first_header(reply.headers, "Location");
  if (!location) throw QuillaneException::internal("Error parsing redirect: No location header");
  if (hops >= max_redirects)
    throw QuillaneException::internal("Too many redirects (more than " + std::to_string(max_redirects) +
                                      ") while loading " + reply.uri.path());
  const ConnectionType& conn = ref_connection(ref);

  // A location with a scheme, or one without that names another server ("//host/..."), is
  // loaded outside the queue: the game's word alone sends the proxy there, and
  // follow_absolute_redirect checks where each request of that chain connects (and counts
  // the redirects so far). Through the queue it would go down the game's own connection,
  // or, on a slow queue, to whatever host it names, unchecked.
  std::optional<Uri> target;
  std::optional<Uri> elsewhere;
  if (auto absolute = Uri::try_parse(*location); absolute && absolute->is_absolute()) {
    elsewhere = std::move(absolute);
  } else {
    target = parse_server_uri(*location);
    if (!target) throw QuillaneException::internal("Error parsing redirect: invalid location " + to_notation(*location));
    if (target->has_authority()) {
      try {
        Uri resolved = target->resolve_against(conn.baseuri);
        if (!same_origin_server(conn.baseuri, resolved)) elsewhere = std::move(resolved);
      } catch (const UriParseError& e) {
        throw QuillaneException::internal(std::string("Error parsing redirect: ") + e.what());
      }
    }
  }
  if (elsewhere) {
    console_line("DEBUG ==> remote redirected " + mask_logged_text(reply.uri.text()) + " => " +
                 mask_logged_text(elsewhere->text()));
    PageResult page =
        follow_absolute_redirect(*elsewhere, SingleRequestType{conn.cookie, conn.useragent, conn.baseuri}, hops + 1);
    return {nullptr, std::make_shared<const PageResult>(std::move(page)), status};
  }

  HeaderPairs kept;
  for (const auto& header : reply.headers)
    if (iequals(header.first, "Set-Cookie") || iequals(header.first, "Location")) kept.push_back(header);

  // Waited for right here, so this thread works its outcome out.
  const PageHandle inner = httpreq_hop(ref, *target, std::nullopt, refresh_status, hops + 1, false);
  PageResult page = inner.await_page();
  StatusMailboxRef inner_status = inner.await_status_mailbox();
  kept.insert(kept.end(), page.headers.begin(), page.headers.end());
  page.headers = std::move(kept);
  return {nullptr, std::make_shared<const PageResult>(std::move(page)), std::move(inner_status)};
}

struct PendingPage {
  std::shared_ptr<const RefType> ref; // one copy, shared by a page and the status query behind it
  Uri asked_uri;
  std::optional<FormParams> params;
  bool refresh_status = false;
  int hops = 0;
  TimePoint start;
  Uri request_uri;
  std::shared_ptr<ServerJobResultBox> result;
  std::chrono::milliseconds wait_limit{};
  std::chrono::steady_clock::time_point deadline; // the call's start plus the wait limit
  StatusMailboxRef status;
};

std::chrono::steady_clock::duration time_left(std::chrono::steady_clock::time_point deadline) {
  return std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
}

bool is_redirect(int code) { return code >= 300 && code < 400; }

PageHandle::Outcome await_outcome(const PendingPage& p) {
  const auto result = p.result->read_for(time_left(p.deadline));
  if (!result) {
    // The wait itself failed: no answer came within the limit.
    const auto failure = std::make_exception_ptr(QuillaneException::http_request(
        p.request_uri.text(), "Network error: no answer from the game server within " +
                                  std::to_string(p.wait_limit.count() / 1000) + " s"));
    console_line("WARNING: httpreq read exception for " + p.request_uri.path() + ": " + exception_text(failure));
    std::rethrow_exception(failure);
  }
  if (!result->ok()) throw QuillaneException::http_request(p.request_uri.text(), exception_text(result->failure));

  const ServerReply& reply = *result->reply;
  log_arrival(*p.ref, p.asked_uri, p.params, p.start, Clock::now());
  if (is_redirect(reply.code)) return follow_redirect(*p.ref, reply, p.refresh_status, p.status, p.hops);
  return {nullptr, std::make_shared<const PageResult>(PageResult{reply.body, reply.uri, reply.headers, reply.code}),
          p.status};
}

PageHandle failed_handle(std::exception_ptr failure) {
  auto box = std::make_shared<PageHandle::OutcomeBox>();
  box->put({std::move(failure), nullptr, nullptr});
  return PageHandle(box);
}

// Fills the status mailbox with a failure when its load never ran (no thread could be
// started for it), so that no status reader waits for a load that will not come.
class StatusLoadGuard {
public:
  StatusLoadGuard(RefType ref, StatusMailboxRef status) : ref_(std::move(ref)), status_(std::move(status)) {}
  StatusLoadGuard(const StatusLoadGuard&) = delete;
  StatusLoadGuard& operator=(const StatusLoadGuard&) = delete;
  ~StatusLoadGuard() {
    if (ran_) return;
    try {
      load_api_status(ref_, status_,
                      {std::make_exception_ptr(QuillaneException::internal("No thread could be started for the status load")),
                       std::nullopt});
    } catch (...) {
      // A destructor must not throw; the mailbox is then answered by nobody, as before.
    }
  }
  void run(const StatusLoadStart& start) {
    ran_ = true;
    load_api_status(ref_, status_, start);
  }

private:
  const RefType ref_;
  const StatusMailboxRef status_;
  bool ran_ = false; // touched only by the thread that owns the guard's last reference
};

// A page request made ready to queue: what its outcome needs, and the job still to be
// submitted (absent once submitted, or when the request could not be made: `failure`).
struct PreparedHop {
  PendingPage pending;
  std::optional<ServerJob> job;
  std::exception_ptr failure;
};

PreparedHop prepare_hop(const std::shared_ptr<const RefType>& context, const Uri& uri,
                        const std::optional<FormParams>& params, bool refresh_status, int hops,
                        StatusMailboxRef status) {
  const RefType& ref = *context;
  const ConnectionType& conn = ref_connection(ref);
  PreparedHop hop{PendingPage{context, uri, params, refresh_status, hops, Clock::now(), {}, nullptr, {}, {},
                              std::move(status)},
                  std::nullopt, nullptr};
  PendingPage& p = hop.pending;
  try {
    const bool slow = ref.globalstuff.slow_http_flag && ref.globalstuff.slow_http_flag->load();
    std::optional<SessionCookie> cookie;
    if (conn.cookie) cookie = SessionCookie{*conn.cookie, conn.baseuri};
    Uri resolved;
    try {
      resolved = uri.resolve_against(conn.baseuri);
    } catch (const UriParseError& e) {
      throw QuillaneException::internal(std::string("Cannot resolve request URI: ") + e.what());
    }
    if (!conn.requestchan) throw QuillaneException::internal("No request queue for this connection");
    auto [request_uri, request] = makeRequest(slow, conn.useragent, cookie, resolved, params, true);
    p.request_uri = request_uri;
    p.result = std::make_shared<ServerJobResultBox>();
    p.wait_limit = conn.requestchan->result_wait_limit();
    p.deadline = std::chrono::steady_clock::now() + p.wait_limit;
    hop.job = ServerJob{std::move(request_uri), std::move(request), p.result};
  } catch (...) {
    hop.failure = std::current_exception();
  }
  return hop;
}

// Queues the jobs of `hops` together, in order; when the queue refuses them, that is each
// one's failure.
void submit_hops(const ConnectionType& conn, std::initializer_list<PreparedHop*> hops) {
  std::vector<ServerJob> jobs;
  for (PreparedHop* hop : hops) {
    if (!hop->job) continue;
    jobs.push_back(std::move(*hop->job));
    hop->job.reset();
  }
  if (jobs.empty()) return;
  try {
    conn.requestchan->submit_all(std::move(jobs));
  } catch (...) {
    for (PreparedHop* hop : hops)
      if (!hop->failure) hop->failure = std::current_exception();
  }
}

// The handle of a submitted hop. With `watched`, an outcome thread takes the work when the
// answer arrives and no waiter claimed it or promised to.
PageHandle handle_of_hop(PreparedHop hop, bool watched) {
  if (hop.failure) return failed_handle(hop.failure);
  const std::shared_ptr<ServerJobResultBox> result = hop.pending.result;
  auto deferred = std::make_shared<PageHandle::Deferred>(
      [p = std::move(hop.pending)] { return await_outcome(p); },
      // Weak: the box holds hooks that hold this handle's work; a box nobody answers and
      // nobody holds any more must not keep the two alive through each other. A box that
      // is gone was answered and worked out already (or can never be): the hook runs now.
      [weak = std::weak_ptr<ServerJobResultBox>(result)](std::function<void()> hook) {
        if (auto box = weak.lock()) {
          box->when_filled(std::move(hook));
        } else {
          hook();
        }
      });
  if (watched) {
    result->when_filled([deferred] {
      if (deferred->claimed() || deferred->waiter_promised()) return;
      fork_labelled("HTTP:mv_val", [deferred] { deferred->settle(); });
    });
  }
  return PageHandle(deferred);
}

PageHandle httpreq_hop(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                       bool refresh_status, int hops, bool watched) {
  const ConnectionType& conn = ref_connection(ref);
  const SessionDataType& session = ref_sessiondata(ref);

  StatusMailboxRef status;
  if (refresh_status) {
    status = std::make_shared<StatusMailbox>();
    session.apistatus_mv->set(status);
  } else {
    status = session.apistatus_mv->get();
  }

  const auto context = std::make_shared<const RefType>(ref);
  PreparedHop page = prepare_hop(context, uri, params, refresh_status, hops, status);
  if (!refresh_status) {
    submit_hops(conn, {&page});
    return handle_of_hop(std::move(page), watched);
  }

  // The status query goes out with the page (in one write, on a pipelining queue). The
  // session already waits on the new status mailbox, so its load starts even when the page
  // could not be queued: a mailbox nobody fills would stall every status reader. The status
  // thread starts when the api.php answer is in and is the load's first waiter.
  PreparedHop api;
  try {
    api = prepare_hop(context, api_status_query(), std::nullopt, false, 0, status);
  } catch (...) {
    api.failure = std::current_exception();
  }
  submit_hops(conn, {&page, &api});
  StatusLoadStart start;
  const std::weak_ptr<ServerJobResultBox> answer = api.pending.result;
  if (api.failure) {
    start.failure = api.failure;
  } else {
    start.handle = handle_of_hop(std::move(api), false);
  }
  auto guard = std::make_shared<StatusLoadGuard>(ref, status);
  std::optional<PageHandle> handle = start.handle;
  auto load = [guard, start = std::move(start), answer] {
    // An answer that is in and needs no further answer (no redirect to follow) is worked
    // out on the thread that brought it: decoding the status is short, and a hand-off
    // would only pass it on. A redirect waits for the next answer on the same connection,
    // which that thread must still read: it gets a thread of its own.
    bool here = false;
    if (const auto box = answer.lock()) {
      if (const auto result = box->try_read()) here = !result->ok() || !is_redirect(result->reply->code);
    }
    if (here) {
      guard->run(start);
    } else {
      fork_labelled("HTTP:load_api_status_to_mv", [guard, start] { guard->run(start); });
    }
  };
  if (handle) {
    handle->when_ready(std::move(load));
  } else {
    load();
  }
  return handle_of_hop(std::move(page), watched);
}

} // namespace

bool PageHandle::Deferred::settle() {
  if (claimed_.exchange(true, std::memory_order_acq_rel)) return false;
  Outcome outcome;
  try {
    outcome = work_();
  } catch (...) {
    outcome = {std::current_exception(), nullptr, nullptr};
  }
  work_ = nullptr; // what the work captured goes now, not with the last handle
  box_->try_put(std::move(outcome));
  if (after_) {
    const std::function<void()> after = std::exchange(after_, nullptr);
    try {
      after();
    } catch (...) {
      console_line("WARNING: page outcome follow-up exception: " + exception_text(std::current_exception()));
    }
  }
  return true;
}

void PageHandle::Deferred::when_ready(std::function<void()> hook) const {
  if (ready_) {
    ready_(std::move(hook));
  } else {
    box_->when_filled(std::move(hook));
  }
}

void PageHandle::when_ready(std::function<void()> hook) const {
  if (deferred_) {
    deferred_->when_ready(std::move(hook));
  } else {
    outcome_->when_filled(std::move(hook));
  }
}

void PageHandle::promise_waiter() const {
  if (deferred_) deferred_->promise_waiter();
}

PageHandle::Outcome PageHandle::outcome() const {
  if (deferred_) deferred_->settle();
  Outcome outcome = outcome_->read();
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  return outcome;
}

PageResult PageHandle::await_page() const { return *outcome().page; }

std::shared_ptr<const PageResult> PageHandle::await_shared_page() const { return outcome().page; }

StatusMailboxRef PageHandle::await_status_mailbox() const { return outcome().status; }

PageHandle httpreq(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                   bool refresh_status) {
  return httpreq_hop(ref, uri, params, refresh_status, 0, true);
}

PageHandle httpreq_awaited(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                           bool refresh_status) {
  return httpreq_hop(ref, uri, params, refresh_status, 0, false);
}

} // namespace KoL
