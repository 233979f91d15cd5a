// The request handler of the serial worker and the chat handler of the concurrent jobs:
// the main request handler (MainHandler.hpp) and the chat handler (ChatHandler.hpp), each
// with the program's own services and script host.
#pragma once

#include "KoL/HttpMessage.hpp"
#include "KoL/Uri.hpp"
#include "KoL/UtilTypes.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Server {

// The main request handler with default_main_handler_services.
KoL::HttpResponse handle_request(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                                 const KoL::RefType& ref);
// The chat handler (polls, sent chat lines, the favicon) with the program's script host.
KoL::HttpResponse handle_chat(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                              const KoL::RefType& ref);

} // namespace Server
