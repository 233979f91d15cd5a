// Upstream choice and the User-Agent sent to the game.
//
// For every browser request that reaches the job queues: the server base (QUILLANE_SERVER,
// else the game's main address), the upstream key ("proxy://" + QUILLANE_USE_PROXY_SERVER +
// "/" when that is set, else the server base), the session key (game session id, upstream
// key), and the request's ConnectionType. Both variables are read afresh at every call;
// nothing is cached here.
//
// The User-Agent is the product token, " (macosx)", and then the browser's own User-Agent;
// a Safari one (holds "Safari" but not "Chrome", case-sensitive) gets
// " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)" appended.
#pragma once

#include "KoL/HttpMessage.hpp"
#include "KoL/UtilTypes.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Server {

// The session cache's key: (game session id, upstream key).
using SessionKey = std::pair<std::optional<std::string>, std::string>;

// QUILLANE_SERVER when set (even empty), else the game's main address.
std::string get_server_base();
// "proxy://" + QUILLANE_USE_PROXY_SERVER + "/" when that is set, else `server_base`.
std::string get_upstream_key(const std::string& server_base);
// (get_sessid of the cookie, upstream key).
SessionKey make_session_key(const std::optional<std::string>& cookie, const std::string& upstream_key);

std::string make_user_agent(const std::optional<std::string>& browser_user_agent);
// The bot mode's: product token, " (macosx)", " BotScript/0.1 (" + path + ")".
std::string make_bot_user_agent(const std::string& script_path);

// The request's connection: the first Cookie and User-Agent headers, the server base as a
// URI, and the chat (tag "w") or page (tag "s") connection of the session. A server base
// that is not an absolute URI is carried as given (or as an empty reference when it does not
// parse) and fails where it is first used, inside the worker.
KoL::ConnectionType make_connection(const KoL::HttpRequest& request, const std::string& server_base,
                                    const KoL::ServerSessionType& session, bool chat_path);

} // namespace Server
