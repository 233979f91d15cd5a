// The chat handler: poll and favicon fetches, and the sending of chat lines through
// sendchat.lua. See ChatHandler.hpp for the invariants.
#include "server/ChatHandler.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"
#include "Scripting/ScriptRunners.hpp"
#include "charstate/ChatLog.hpp"
#include "server/PageProcessing.hpp"
#include "server/ResponseBuilders.hpp"

#include <utility>
#include <variant>

namespace Server {

namespace {

void append_params(KoL::FormParams& out, const std::optional<KoL::FormParams>& params) {
  if (params) out.insert(out.end(), params->begin(), params->end());
}

// The form encoding of a query whose result stays inside the query: the encoder keeps "#",
// "[" and "]" as they are, and writes "%" itself as %25, so every one of these three in its
// output came from a name or value.
std::string query_encoding(const KoL::FormParams& params) {
  std::string out;
  for (char c : KoL::form_encode(params)) {
    switch (c) {
    case '#': out += "%23"; break;
    case '[': out += "%5B"; break;
    case ']': out += "%5D"; break;
    default: out += c;
    }
  }
  return out;
}

// The page body of `uri`, loaded on the chat connection; a load failure is raised.
KoL::PageResult load(const KoL::RefType& chat, const KoL::Uri& uri, const std::optional<KoL::FormParams>& params) {
  return fetch_page_unprocessed(chat, uri, params).await_page();
}

void report_script_error(std::string_view prefix, const Scripting::ScriptError& error) {
  KoL::console_line(std::string(prefix) + error.message + "\n" + error.traceback);
}

// Fetching path: the poll (through the chat log and chat.lua) and the favicon (as it is).
KoL::HttpResponse fetch_chat(const Scripting::ScriptHost& host, const KoL::Uri& uri,
                             const std::optional<KoL::FormParams>& params, const KoL::RefType& chat) {
  KoL::PageResult page = load(chat, uri, params);
  if (uri.path() != chat_poll_path) return chat_answer(std::move(page.body));

  CharState::log_chat_messages(chat, page.body);
  auto outcome = Scripting::run_chat_script(host, chat, uri, page.uri, page.body,
                                            poll_parameters(uri, page.uri, params));
  if (auto* rewritten = std::get_if<std::string>(&outcome)) return chat_answer(std::move(*rewritten));
  report_script_error("chat error: ", std::get<Scripting::ScriptError>(outcome));
  return chat_answer(std::move(page.body));
}

// What sendchat.lua decided: the URI to send, or a local answer that sends nothing.
using SendDecision = std::variant<KoL::Uri, std::string>;

SendDecision decide_send(const Scripting::ScriptHost& host, const KoL::Uri& uri,
                         const std::optional<KoL::FormParams>& params, const KoL::RefType& chat) {
  auto outcome = Scripting::run_sendchat_script(host, chat, uri, send_parameters(uri, params));
  if (auto* failure = std::get_if<Scripting::ScriptError>(&outcome)) {
    report_script_error("sendchat error: ", *failure);
    return uri;
  }
  std::string& result = std::get<std::string>(outcome);
  if (result.empty()) return uri;
  if (result.starts_with(sendgraf_marker)) return replace_graf(uri, std::string_view(result).substr(sendgraf_marker.size()));
  return std::move(result);
}

// Sending path: sendchat.lua first; a sent line's answer goes to the chat log, then to
// sentchat.lua, then to the browser.
KoL::HttpResponse send_chat(const Scripting::ScriptHost& host, const KoL::Uri& uri,
                            const std::optional<KoL::FormParams>& params, const KoL::RefType& chat) {
  SendDecision decision = decide_send(host, uri, params, chat);
  if (auto* local = std::get_if<std::string>(&decision)) return chat_answer(std::move(*local));

  KoL::PageResult page = load(chat, std::get<KoL::Uri>(decision), params);
  CharState::log_chat_messages(chat, page.body);
  Scripting::run_sentchat_script(host, chat, page.body);
  return chat_answer(std::move(page.body));
}

} // namespace

KoL::RefType make_chat_context(const KoL::RefType& ref) {
  KoL::RefType chat = ref;
  chat.processingstuff = KoL::ProcessingRefStuff{fetch_page_unprocessed, KoL::httpreq, await_api_status};
  return chat;
}

KoL::HttpResponse chat_answer(std::string body) {
  return make_response_with_headers(std::move(body), "",
                                    {{"Content-Type", "application/json; charset=UTF-8"},
                                     {"Cache-Control", "no-cache"}});
}

KoL::FormParams send_parameters(const KoL::Uri& request_uri, const std::optional<KoL::FormParams>& params) {
  KoL::FormParams out;
  append_params(out, KoL::get_uri_params(request_uri));
  append_params(out, params);
  return out;
}

KoL::FormParams poll_parameters(const KoL::Uri& request_uri, const KoL::Uri& final_uri,
                                const std::optional<KoL::FormParams>& params) {
  KoL::FormParams out;
  append_params(out, KoL::get_uri_params(request_uri));
  append_params(out, KoL::get_uri_params(final_uri));
  append_params(out, params);
  return out;
}

KoL::Uri replace_graf(const KoL::Uri& uri, std::string_view text) {
  std::optional<KoL::FormParams> query = KoL::get_uri_params(uri);
  if (!query) {
    throw KoL::QuillaneException::internal("sendchat.lua asked to rewrite the chat line of " +
                                           KoL::to_notation(uri.text()) + ", which has no query");
  }
  for (auto& [name, value] : *query) {
    if (name == "graf") value = std::string(text);
  }
  // A URI reference has no "?" before its query, so the text up to the first "?" is
  // scheme, authority and path as they were written.
  const std::string& old_text = uri.text();
  std::string new_text = old_text.substr(0, old_text.find('?')) + "?" + query_encoding(*query);
  if (uri.fragment()) new_text += "#" + *uri.fragment();
  return KoL::Uri::parse(new_text);
}

KoL::HttpResponse handle_chat_with(const Scripting::ScriptHost& host, const KoL::Uri& uri,
                                   const std::optional<KoL::FormParams>& params, const KoL::RefType& ref) {
  const KoL::RefType chat = make_chat_context(ref);
  if (uri.path() == chat_send_path) return send_chat(host, uri, params, chat);
  return fetch_chat(host, uri, params, chat);
}

} // namespace Server
