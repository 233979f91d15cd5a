// The relaying request and chat handlers. See Handlers.hpp.
#include "server/Handlers.hpp"

#include "KoL/OneShot.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/RequestQueue.hpp"
#include "server/ResponseBuilders.hpp"

#include <array>
#include <string_view>

namespace Server {

namespace {

// Headers that describe the game connection, not the answer.
constexpr std::array<std::string_view, 4> connection_headers = {"Transfer-Encoding", "Content-Length",
                                                                 "Connection", "Keep-Alive"};

bool is_connection_header(std::string_view name) {
  for (std::string_view dropped : connection_headers) {
    if (KoL::iequals(name, dropped)) return true;
  }
  return false;
}

} // namespace

KoL::HttpResponse relay_answer(int code, const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string body) {
  HeaderPairs kept;
  for (const auto& header : headers) {
    if (!is_connection_header(header.first)) kept.push_back(header);
  }
  kept.emplace_back("Content-Length", std::to_string(body.size()));
  // Every browser connection carries one request: say so, so that the client does not try
  // to reuse it.
  kept.emplace_back("Connection", "close");
  return make_response(code, kept, std::move(body));
}

KoL::HttpResponse relay_to_game(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                                const KoL::RefType& ref) {
  // Until the page request function exists: one job on the connection's queue.
  const KoL::ConnectionType& connection = KoL::ref_connection(ref);
  std::optional<KoL::SessionCookie> cookie;
  if (connection.cookie) cookie = KoL::SessionCookie{*connection.cookie, connection.baseuri};
  auto [request_uri, request] =
      KoL::makeRequest(ref.globalstuff.slow_http_flag->load(), connection.useragent, cookie,
                       uri.resolve_against(connection.baseuri), params, true);
  auto result = std::make_shared<KoL::ServerJobResultBox>();
  connection.requestchan->submit(KoL::ServerJob{request_uri, std::move(request), result, ref});
  auto outcome = result->read_for(connection.requestchan->result_wait_limit());
  if (!outcome) throw KoL::QuillaneException::network("no answer from the game server in time");
  if (outcome->failure) {
    throw KoL::QuillaneException::http_request(request_uri.text(), KoL::exception_text(outcome->failure));
  }
  return relay_answer(outcome->reply->code, outcome->reply->headers, outcome->reply->body);
}

KoL::HttpResponse handle_request(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                                 const KoL::RefType& ref) {
  return relay_to_game(uri, params, ref);
}

KoL::HttpResponse handle_chat(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                              const KoL::RefType& ref) {
  return relay_to_game(uri, params, ref);
}

} // namespace Server
