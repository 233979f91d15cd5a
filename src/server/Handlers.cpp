// The request handler and the relaying chat handler. See Handlers.hpp.
#include "server/Handlers.hpp"

#include "KoL/Http.hpp"
#include "server/MainHandler.hpp"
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
  KoL::PageResult page = KoL::httpreq(ref, uri, params, false).await_page();
  return relay_answer(page.code, page.headers, std::move(page.body));
}

KoL::HttpResponse handle_request(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                                 const KoL::RefType& ref) {
  static const MainHandlerServices services = default_main_handler_services();
  return handle_main_request(uri, params, ref, services);
}

KoL::HttpResponse handle_chat(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                              const KoL::RefType& ref) {
  return relay_to_game(uri, params, ref);
}

} // namespace Server
