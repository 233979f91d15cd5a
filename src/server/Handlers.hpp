// The request handler of the serial worker and the chat handler of the concurrent jobs.
//
// handle_request is the main request handler (MainHandler.hpp) with the request road's own
// services. handle_chat still relays: the request goes to the game through the page
// request function on the context's chat connection, and the game's answer comes back
// unchanged apart from the framing of this one browser connection (the body is whole, so
// Content-Length is set to its length, hop-by-hop headers are dropped, and
// "Connection: close" says that the connection ends with this answer). The chat handler
// with its scripts takes over that name.
#pragma once

#include "KoL/HttpMessage.hpp"
#include "KoL/Uri.hpp"
#include "KoL/UtilTypes.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Server {

// The browser's answer for a game answer: its status, its headers less Transfer-Encoding,
// Content-Length, Connection and Keep-Alive, then Content-Length of the body and
// "Connection: close"; its body.
KoL::HttpResponse relay_answer(int code, const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string body);

// Loads the request from the game on the context's connection, without a status refresh,
// and returns relay_answer of the game's answer. Failures of the load are raised.
KoL::HttpResponse relay_to_game(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                                const KoL::RefType& ref);

// The main request handler with default_main_handler_services.
KoL::HttpResponse handle_request(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                                 const KoL::RefType& ref);
KoL::HttpResponse handle_chat(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                              const KoL::RefType& ref);

} // namespace Server
