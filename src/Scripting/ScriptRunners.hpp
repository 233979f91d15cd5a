// Script runners: the one entry point per script kind through which the rest of the
// program runs a script.
//
// Each runner fixes the script file and the ScriptKind, builds the named inputs from its
// arguments, calls run_lua_code and checks the shape of the results:
//
//   runner            file                            kind            named inputs            results
//   process-page      scripts/process-page.lua        PROCESS         path query               1 string
//                                                                     requestpath requestquery
//   printer           scripts/printer.lua             PRINTER         as process-page          1 string
//   chat              scripts/chat.lua                WHENEVER        as process-page          1 string
//   sendchat          scripts/sendchat.lua            WHENEVER        requestpath requestquery 1 string
//   sentchat          scripts/sentchat.lua            WHENEVER        none                     ignored
//   automate          scripts/automate.lua            AUTOMATE        as process-page          1 string
//   intercept         scripts/intercept.lua           INTERCEPT       requestpath requestquery 2 strings
//                                                                     request_type
//   browser request   scripts/browser-request.lua     BROWSERREQUEST  request_path             2 strings
//                                                                     request_query request_type
//   bot script        (its path)                      BOTSCRIPT       none                     ignored
//
// A path is the URI's path, a query its query with the leading "?" (empty when none). A
// result of the wrong shape gives the runner's shape-error text followed by the results in
// the text notation ([Just "a",Nothing]), with an empty traceback. Script and setup errors
// come back unchanged; exceptions pass through. The runners keep no state.
#pragma once

#include "KoL/Uri.hpp"
#include "KoL/UtilTypes.hpp"
#include "Scripting/ScriptCache.hpp"

#include <string>
#include <utility>

namespace Scripting {

// The page runners: requested URI (the one the page was asked for), page URI (the one it
// was finally retrieved from), page text, parameter list -> the new text.
ScriptOutcome<std::string> run_process_page_script(const ScriptHost& host, const KoL::RefType& context,
                                                   const KoL::Uri& requested_uri, const KoL::Uri& page_uri,
                                                   const std::string& page_text, const KoL::FormParams& params);
ScriptOutcome<std::string> run_printer_script(const ScriptHost& host, const KoL::RefType& context,
                                              const KoL::Uri& requested_uri, const KoL::Uri& page_uri,
                                              const std::string& page_text, const KoL::FormParams& params);
ScriptOutcome<std::string> run_chat_script(const ScriptHost& host, const KoL::RefType& context,
                                           const KoL::Uri& requested_uri, const KoL::Uri& page_uri,
                                           const std::string& page_text, const KoL::FormParams& params);
ScriptOutcome<std::string> run_automate_script(const ScriptHost& host, const KoL::RefType& context,
                                               const KoL::Uri& requested_uri, const KoL::Uri& page_uri,
                                               const std::string& page_text, const KoL::FormParams& params);

// The chat message about to be sent -> the script's decision text.
ScriptOutcome<std::string> run_sendchat_script(const ScriptHost& host, const KoL::RefType& context,
                                               const KoL::Uri& request_uri, const KoL::FormParams& params);

// After a chat message was sent: `text` is the game's answer. Results and script errors
// are ignored (the console lines of the call show them).
void run_sentchat_script(const ScriptHost& host, const KoL::RefType& context, const std::string& text);

// -> (first string as bytes, URI made from the second). A second string that is not a URI
// reference raises KoL::UriParseError.
ScriptOutcome<std::pair<std::string, KoL::Uri>> run_intercept_script(const ScriptHost& host,
                                                                     const KoL::RefType& context,
                                                                     const KoL::Uri& request_uri,
                                                                     const KoL::FormParams& params,
                                                                     const std::string& request_type);

// -> (answer bytes, the second string as given). The request road does not use the second
// string, so it is not parsed here.
ScriptOutcome<std::pair<std::string, std::string>> run_browser_request_script(const ScriptHost& host,
                                                                              const KoL::RefType& context,
                                                                              const KoL::Uri& request_uri,
                                                                              const KoL::FormParams& params,
                                                                              const std::string& request_type);

// Runs the bot script at `path`; results and script errors are ignored.
void run_bot_script(const ScriptHost& host, const KoL::RefType& context, const std::string& path);

// The shape-error texts.
inline constexpr const char* process_shape_error = "Lua process call error, return values = ";
inline constexpr const char* printer_shape_error = "Lua printer call error, return values = ";
inline constexpr const char* chat_shape_error = "Lua chat call error, return values = ";
inline constexpr const char* automate_shape_error = "Lua automate call error, return values = ";
inline constexpr const char* intercept_shape_error = "Lua intercept call error, return values = ";
inline constexpr const char* browser_request_shape_error = "Lua browser request call error, return values = ";

} // namespace Scripting
