// The work of one browser connection: read, control pages, session, context, job, reply.
// See ConnectionHandler.hpp for the invariants.
#include "server/ConnectionHandler.hpp"

#include "KoL/Console.hpp"
#include "KoL/FormCost.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/ThreadPool.hpp"
#include "KoL/Util.hpp"
#include "charstate/Logging.hpp"
#include "server/ControlPages.hpp"
#include "server/ResponseBuilders.hpp"
#include "server/ServerSession.hpp"
#include "server/Upstream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Server {

namespace {

constexpr std::array<std::string_view, 3> chat_paths = {"/favicon.ico", "/newchatmessages.php",
                                                        "/submitnewchat.php"};

const HeaderPairs& plain_text_headers() {
  static const HeaderPairs headers = {{"Content-Type", "text/plain; charset=UTF-8"},
                                      {"Cache-Control", "no-cache"}};
  return headers;
}

// Step 2: the console line of a read failure.
void report_read_failure(const KoL::ReadFailure& failure) {
  if (failure.kind == KoL::ReadFailure::Kind::ErrorClosed) {
    KoL::console_line("INFO: Web browser closed connection before completing page request.");
  } else {
    KoL::console_line("WARNING: Error receiving browser request: " + KoL::display_text(failure));
  }
}

// The reference the cache hands out: when its last copy goes (the session has been dropped
// from the cache and no request holds it any more), the session is ended.
ServerSessionRef make_closing_session(KoL::ServerSessionType session) {
  auto owned = std::make_shared<const KoL::ServerSessionType>(std::move(session));
  const KoL::ServerSessionType* raw = owned.get();
  return ServerSessionRef(raw, [owned = std::move(owned)](const KoL::ServerSessionType*) {
    try {
      close_server_session(*owned);
    } catch (const std::exception& e) {
      // Runs where the last reference goes; a failure there must not end the thread.
      KoL::console_line(std::string("WARNING: ending a server session: ") + e.what());
    }
  });
}

// Step 7: the request's server session, found or made under the cache's lock.
ServerSessionRef find_session(const ConnectionShared& shared, const KoL::HttpRequest& request,
                              const std::string& server_base) {
  const auto cookie = KoL::find_header(request.headers, "Cookie");
  return shared.sessions->find_or_create(
      [&] { return make_session_key(cookie, get_upstream_key(server_base)); },
      [&](const SessionKey& key) {
        return shared.create_session(shared.globals, key.second, shared.log_db_submit,
                                     shared.state_db_submit);
      });
}

// Step 9: the request's context. Its processing functions are installed by the handler.
KoL::RefType make_request_context(const ConnectionShared& shared, const KoL::HttpRequest& request,
                                  const std::string& server_base,
                                  const KoL::ServerSessionType& session, bool chat) {
  KoL::RefType ref;
  ref.logstuff = KoL::LogRefStuff{chat ? shared.droplogchan : shared.logchan, shared.logchan};
  ref.otherstuff = KoL::OtherRefStuff{make_connection(request, server_base, session, chat),
                                      session.sessiondata};
  ref.state_valid = false;
  ref.globalstuff = shared.globals;
  ref.skip_printer = false;
  return ref;
}

// The text-log lines and the timed section the serial worker writes around every job.
JobOutcome serial_job_outcome(const KoL::RefType& base, const RequestHandler& handler, const RequestJob& job) {
  return JobOutcome::of([&] {
    CharState::log_download(base, "proxy:" + job.uri.text(), job.params);
    CharState::log_line(base, "request", job.uri);
    return CharState::log_timed_action(base, "creating response for: " + job.uri.text(),
                                       [&] { return handler(job.uri, job.params, job.ref); });
  });
}

} // namespace

// ---------------------------------------------------------------------------------------
// Serial lane

SerialLane::SerialLane(JobQueueRef queue, KoL::RefType base, RequestHandler handler)
    : queue_(std::move(queue)), base_(std::move(base)), handler_(std::move(handler)) {}

bool SerialLane::submit(RequestJob job, const std::string& caller_label) {
  {
    std::lock_guard lock(mutex_);
    if (running_ || queued_ > 0) {
      // Behind the job that runs or waits: the worker starts it in its turn.
      if (!queue_->write(std::move(job))) return false;
      ++queued_;
      return true;
    }
    if (queue_->closed()) return false;
    running_ = true;
  }
  KoL::name_this_thread(serial_worker_label);
  run(job);
  KoL::name_this_thread(caller_label);
  return true;
}

void SerialLane::serve_queue() {
  while (auto job = queue_->read()) {
    {
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [&] { return !running_; });
      running_ = true;
      --queued_;
    }
    run(*job);
  }
}

void SerialLane::run(RequestJob& job) {
  JobOutcome outcome = serial_job_outcome(base_, handler_, job);
  bool worker_waits = false;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    worker_waits = queued_ > 0;
  }
  // The next job may start before this answer leaves: the browser connections are apart.
  if (worker_waits) idle_.notify_one();
  job.reply->put(std::move(outcome));
}

// ---------------------------------------------------------------------------------------
// Session cache

SessionCache::SessionCache(SessionCacheLimits limits) : limits_(std::move(limits)) {}

SessionCache::TimePoint SessionCache::now() const {
  return limits_.clock ? limits_.clock() : std::chrono::steady_clock::now();
}

ServerSessionRef SessionCache::find_or_create(
    const std::function<SessionKey()>& make_key,
    const std::function<KoL::ServerSessionType(const SessionKey&)>& create) {
  // Declared before the lock, so that sessions dropped here end after it is released.
  std::vector<ServerSessionRef> dropped;
  std::lock_guard lock(mutex_);
  const TimePoint now = this->now();
  drop_idle(now, dropped);
  SessionKey key = make_key();
  if (auto found = sessions_.find(key); found != sessions_.end()) {
    found->second.last_used = now;
    return found->second.session;
  }
  ServerSessionRef session = make_closing_session(create(key));
  sessions_.emplace(std::move(key), Entry{session, now});
  drop_beyond_bound(dropped);
  return session;
}

void SessionCache::drop_idle(TimePoint now, std::vector<ServerSessionRef>& dropped) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // A session a request still holds is in use, however long ago it was looked up.
    const bool idle = now - it->second.last_used > limits_.max_idle && it->second.session.use_count() == 1;
    if (!idle) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(it->second.session));
    it = sessions_.erase(it);
  }
}

void SessionCache::drop_beyond_bound(std::vector<ServerSessionRef>& dropped) {
  while (sessions_.size() > limits_.max_sessions) {
    // Least recently used first, among the sessions no request holds when there are any.
    auto victim = sessions_.begin();
    auto rank = [](const Entry& e) { return std::make_pair(e.session.use_count() > 1, e.last_used); };
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (rank(it->second) < rank(victim->second)) victim = it;
    dropped.push_back(std::move(victim->second.session));
    sessions_.erase(victim);
  }
}

void SessionCache::clear() {
  std::vector<ServerSessionRef> dropped;
  std::lock_guard lock(mutex_);
  for (auto& [key, entry] : sessions_) dropped.push_back(std::move(entry.session));
  sessions_.clear();
}

size_t SessionCache::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// An IPv4 address in dotted-decimal form; its first byte, or nothing.
std::optional<int> dotted_quad_first_byte(std::string_view text) {
  in_addr address{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
  return static_cast<int>(reinterpret_cast<const unsigned char*>(&address.s_addr)[0]);
}

// An IPv6 address in text form; whether it is the loopback one, or nothing.
std::optional<bool> ipv6_is_loopback(std::string_view text) {
  in6_addr address{};
  if (::inet_pton(AF_INET6, std::string(text).c_str(), &address) != 1) return std::nullopt;
  return static_cast<bool>(IN6_IS_ADDR_LOOPBACK(&address));
}

// The host of a Host header value ("name", "name:port", "[v6]", "[v6]:port"), with
// whether it was bracketed; nothing when the value has no such form.
std::optional<std::pair<std::string, bool>> host_of(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  bool bracketed = false;
  if (!value.empty() && value.front() == '[') {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (!all_digits(port)) return std::nullopt;
    }
    bracketed = true;
  } else if (const auto colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (!all_digits(port)) return std::nullopt;
  }
  if (host.empty() || port.size() > 5) return std::nullopt;
  return std::make_pair(std::string(host), bracketed);
}

} // namespace

bool listen_public_setting() {
  return KoL::get_env_setting("QUILLANE_LISTEN_PUBLIC") == std::optional<std::string>("1");
}

bool host_is_allowed(const std::vector<std::string>& host_values, bool listen_public) {
  if (host_values.size() != 1) return false;
  const auto parsed = host_of(host_values.front());
  if (!parsed) return false;
  const auto& [host, bracketed] = *parsed;
  if (bracketed) {
    const auto loopback = ipv6_is_loopback(host);
    return loopback && (listen_public || *loopback);
  }
  if (KoL::iequals(host, "localhost")) return true;
  const auto first_byte = dotted_quad_first_byte(host);
  if (!first_byte) return false;
  return listen_public || *first_byte == 127;
}

KoL::HttpResponse foreign_host_answer(bool listen_public) {
  return make_response(403, plain_text_headers(),
                       std::string("Error:\n\nRequest refused: its Host header does not name this computer. "
                                   "Quillane answers requests for localhost, 127.0.0.1 (or any 127.x.x.x) and [::1]") +
                           (listen_public ? " and for IP addresses only." : " only."));
}

bool is_chat_path(std::string_view path) {
  for (std::string_view chat : chat_paths) {
    if (path == chat) return true;
  }
  return false;
}

std::optional<KoL::FormParams> post_params_of_body(const std::string& body) {
  if (body.empty()) return std::nullopt;
  KoL::FormParams params = KoL::decode_form(body);
  // A final "&" ends the last field; it does not start another.
  if (body.back() == '&' && !params.empty()) params.pop_back();
  return params;
}

KoL::Uri rebuild_request_uri(const std::string& target) {
  std::string_view text = target;
  while (text.size() >= 2 && text.substr(0, 2) == "//") text.remove_prefix(1);
  auto uri = KoL::Uri::try_parse(std::string(text));
  if (!uri) throw KoL::QuillaneException::internal("Invalid request URI: " + std::string(text));
  return *uri;
}

KoL::HttpResponse job_failure_answer(const std::exception_ptr& failure) {
  return make_response(500, plain_text_headers(), "Error:\n\n" + KoL::exception_text(failure));
}

KoL::HttpResponse shutting_down_answer() {
  return make_response(503, plain_text_headers(), "Error: Quillane is shutting down.");
}

KoL::HttpResponse handle_browser_request(const ConnectionShared& shared, KoL::BrowserStream& stream,
                                         BrowserPeer peer) {
  auto read = KoL::receiveHTTP(stream);
  if (const auto* failure = std::get_if<KoL::ReadFailure>(&read)) {
    // At shutdown the reading side of connections still waiting for their request is cut
    // (so idle ones end); a request already on its way then reads as an early end, and
    // that browser is told the truth: the proxy is going away, not its request malformed.
    if (failure->kind == KoL::ReadFailure::Kind::ErrorClosed && shared.globals.shutdown_flag &&
        shared.globals.shutdown_flag->load()) {
      return shutting_down_answer();
    }
    report_read_failure(*failure);
    return KoL::unreadable_request_response(*failure);
  }
  return handle_read_request(shared, std::get<KoL::HttpRequest>(read), peer);
}

KoL::HttpResponse answer_browser_request(const ConnectionShared& shared, KoL::BrowserStream& stream,
                                         BrowserPeer peer) {
  try {
    return handle_browser_request(shared, stream, peer);
  } catch (...) {
    KoL::console_line("WARNING: vrn:handleconn exception: " + KoL::exception_text(std::current_exception()));
    return job_failure_answer(std::current_exception());
  }
}

KoL::HttpResponse handle_read_request(const ConnectionShared& shared, const KoL::HttpRequest& request,
                                      BrowserPeer peer) {
  // Before anything is served: a page of another site must not reach us by its own name.
  std::vector<std::string> hosts;
  for (const auto& header : request.headers)
    if (KoL::iequals(header.name, "Host")) hosts.push_back(header.value);
  if (!host_is_allowed(hosts, shared.listen_public)) {
    KoL::console_line("WARNING: Refused a request for another host: " +
                      (hosts.empty() ? std::string("(no Host header)") : hosts.front()));
    return foreign_host_answer(shared.listen_public);
  }
  // A form's fields cost memory however empty they are: too many is refused undecoded.
  if (auto refusal = KoL::refuse_costly_form(request, shared.max_form_fields)) return std::move(*refusal);

  // The path as the control pages see it: the target's path, query excluded.
  const auto target = KoL::Uri::try_parse(request.uri);
  const std::string path = target ? target->path() : request.uri;
  if (auto answer = answer_control_page(path, request, *shared.sessions, shared.globals, peer)) {
    return std::move(*answer);
  }

  const std::string server_base = get_server_base();
  auto params = post_params_of_body(request.body);
  KoL::Uri uri = rebuild_request_uri(request.uri);
  ServerSessionRef session = find_session(shared, request, server_base);
  const bool chat = is_chat_path(uri.path());
  KoL::RefType ref = make_request_context(shared, request, server_base, *session, chat);

  auto reply = std::make_shared<ReplyMailbox>();
  RequestJob job{std::move(uri), std::move(params), std::move(ref), reply};
  const bool taken = chat                ? shared.concurrent_jobs->write(std::move(job))
                     : shared.serial_lane ? shared.serial_lane->submit(std::move(job), connection_thread_label)
                                          : shared.serial_jobs->write(std::move(job));
  if (!taken) throw KoL::QuillaneException::internal("The server is shutting down");
  JobOutcome outcome = reply->take();
  if (outcome.failure) return job_failure_answer(outcome.failure);
  return std::move(*outcome.response);
}

} // namespace Server
