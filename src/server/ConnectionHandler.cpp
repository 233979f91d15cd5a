// The work of one browser connection: read, control pages, session, context, job, reply.
// See ConnectionHandler.hpp for the invariants.
#include "server/ConnectionHandler.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "server/ControlPages.hpp"
#include "server/ResponseBuilders.hpp"
#include "server/Upstream.hpp"

#include <array>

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

} // namespace

ServerSessionRef SessionCache::find_or_create(
    const std::function<SessionKey()>& make_key,
    const std::function<KoL::ServerSessionType(const SessionKey&)>& create) {
  std::lock_guard lock(mutex_);
  SessionKey key = make_key();
  if (auto found = sessions_.find(key); found != sessions_.end()) return found->second;
  auto session = std::make_shared<const KoL::ServerSessionType>(create(key));
  sessions_.emplace(std::move(key), session);
  return session;
}

void SessionCache::clear() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

size_t SessionCache::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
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

KoL::HttpResponse handle_browser_request(const ConnectionShared& shared, KoL::BrowserStream& stream) {
  auto read = KoL::receiveHTTP(stream);
  if (const auto* failure = std::get_if<KoL::ReadFailure>(&read)) {
    report_read_failure(*failure);
    return KoL::unreadable_request_response(*failure);
  }
  return handle_read_request(shared, std::get<KoL::HttpRequest>(read));
}

KoL::HttpResponse answer_browser_request(const ConnectionShared& shared, KoL::BrowserStream& stream) {
  try {
    return handle_browser_request(shared, stream);
  } catch (...) {
    KoL::console_line("WARNING: vrn:handleconn exception: " + KoL::exception_text(std::current_exception()));
    return job_failure_answer(std::current_exception());
  }
}

KoL::HttpResponse handle_read_request(const ConnectionShared& shared, const KoL::HttpRequest& request) {
  // The path as the control pages see it: the target's path, query excluded.
  const auto target = KoL::Uri::try_parse(request.uri);
  const std::string path = target ? target->path() : request.uri;
  if (auto answer = answer_control_page(path, request, *shared.sessions, shared.globals)) {
    return std::move(*answer);
  }

  const std::string server_base = get_server_base();
  auto params = post_params_of_body(request.body);
  KoL::Uri uri = rebuild_request_uri(request.uri);
  ServerSessionRef session = find_session(shared, request, server_base);
  const bool chat = is_chat_path(uri.path());
  KoL::RefType ref = make_request_context(shared, request, server_base, *session, chat);

  auto reply = std::make_shared<ReplyMailbox>();
  JobQueue& queue = chat ? *shared.concurrent_jobs : *shared.serial_jobs;
  if (!queue.write(RequestJob{std::move(uri), std::move(params), std::move(ref), reply})) {
    throw KoL::QuillaneException::internal("The server is shutting down");
  }
  JobOutcome outcome = reply->take();
  if (outcome.failure) return job_failure_answer(outcome.failure);
  return std::move(*outcome.response);
}

} // namespace Server
