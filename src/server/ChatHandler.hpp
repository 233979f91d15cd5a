// The chat handler: the answers to "/newchatmessages.php" (the chat poll),
// "/submitnewchat.php" (a chat line or command the player sends) and "/favicon.ico", run on
// a thread of its own per request by the concurrent job queue.
//
// Chat traffic is relayed raw through the session's chat connection: no process-page or
// printer script, no page-load row, no state load. Three chat scripts see it instead:
// "scripts/chat.lua" rewrites poll answers, "scripts/sendchat.lua" sees every outgoing line
// first (pass it, rewrite its `graf` text, or answer it locally), "scripts/sentchat.lua"
// sees the game's answer to every line that was sent.
//
// Invariants:
// - Every game answer to a poll or to a sent line reaches the chat log unchanged, before any
//   script sees it; a line that is answered locally is neither sent nor logged.
// - A chat or sendchat script failure never fails the request: it is printed and the game's
//   answer (or the unchanged line) is used. Load failures and runner failures that are not
//   script failures leave as exceptions.
// - Every answer is status 200 with exactly Content-Type "application/json; charset=UTF-8"
//   and Cache-Control "no-cache", whatever the game's status and headers were.
// - Nothing is kept between calls; any number of calls may run at once.
#pragma once

#include "KoL/HttpMessage.hpp"
#include "KoL/Uri.hpp"
#include "KoL/UtilTypes.hpp"
#include "Scripting/ScriptCache.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace Server {

// A sendchat result that starts with this asks for the chat line's `graf` text to be
// replaced by the rest of the result.
inline constexpr std::string_view sendgraf_marker = "//quillane:sendgraf:";

inline constexpr std::string_view chat_send_path = "/submitnewchat.php";
inline constexpr std::string_view chat_poll_path = "/newchatmessages.php";

// The incoming context with the page functions of unprocessed fetching (no script, no
// page-load row, no status refresh); every other field unchanged.
KoL::RefType make_chat_context(const KoL::RefType& ref);

// Status 200, Content-Type "application/json; charset=UTF-8", Cache-Control "no-cache".
KoL::HttpResponse chat_answer(std::string body);

// The query parameters of the request URI, then the POST form parameters.
KoL::FormParams send_parameters(const KoL::Uri& request_uri, const std::optional<KoL::FormParams>& params);
// The query parameters of the request URI, then those of the final URI, then the POST form.
KoL::FormParams poll_parameters(const KoL::Uri& request_uri, const KoL::Uri& final_uri,
                                const std::optional<KoL::FormParams>& params);

// `uri` with the value of every query parameter named exactly "graf" replaced by `text`
// and the whole query form-encoded again in its order ("#", "[" and "]" percent-encoded
// too, so a value never spills out of the query). Scheme, authority, path and fragment
// stay. InternalError when the URI has no query: there is no chat line to rewrite.
KoL::Uri replace_graf(const KoL::Uri& uri, std::string_view text);

// The chat handler, running the chat scripts through `host`.
KoL::HttpResponse handle_chat_with(const Scripting::ScriptHost& host, const KoL::Uri& uri,
                                   const std::optional<KoL::FormParams>& params, const KoL::RefType& ref);

} // namespace Server
