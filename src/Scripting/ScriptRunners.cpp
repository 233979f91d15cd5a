// Script runners: the table of page runners, the input builders and the shape checks.
#include "Scripting/ScriptRunners.hpp"

#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"

#include <variant>

namespace Scripting {

namespace {

using KoL::ScriptKind;

// A runner that takes a page: its script, kind and shape-error text.
struct PageRunner {
  // Doubles as the path that `call` hands to `run_lua_code`, so it is also the text that setup
  // errors show for the script.
  const char* script;
  ScriptKind kind;
  // Used as a prefix: `shape_error` puts the notation of the results directly behind it, so any
  // separator has to be part of this text.
  const char* shape_error;
};

constexpr PageRunner process_runner{"scripts/process-page.lua", ScriptKind::PROCESS, process_shape_error};
constexpr PageRunner printer_runner{"scripts/printer.lua", ScriptKind::PRINTER, printer_shape_error};
// Chat pages have no kind of their own. They run as WHENEVER, the kind the sendchat and sentchat
// scripts also use, so a change to the host functions of that kind reaches all three scripts.
constexpr PageRunner chat_runner{"scripts/chat.lua", ScriptKind::WHENEVER, chat_shape_error};
constexpr PageRunner automate_runner{"scripts/automate.lua", ScriptKind::AUTOMATE, automate_shape_error};

// These four are called without a page address, so they bypass `run_page_runner` and their callers
// build the named inputs themselves.
constexpr const char* sendchat_script = "scripts/sendchat.lua";
constexpr const char* sentchat_script = "scripts/sentchat.lua";
constexpr const char* intercept_script = "scripts/intercept.lua";
constexpr const char* browser_request_script = "scripts/browser-request.lua";

// The lambda holds `named`, `text` and `params` by reference. It must therefore run before this
// call returns and must not be kept with an instance that outlives the request.
ScriptOutcome<ScriptResults> call(const ScriptHost& host, const KoL::RefType& context, ScriptKind kind,
                                  const std::string& path, const NamedInputs& named, const std::string& text,
                                  const KoL::FormParams& params) {
  return run_lua_code(host, kind, path, context,
                      [&](lua_State* L) { set_script_inputs(named, text, params, L); });
}

// The traceback stays empty because the script itself ended normally and no Lua error was raised;
// only the number or type of its results was wrong.
ScriptError shape_error(const char* text, const ScriptResults& results) {
  return ScriptError{text + KoL::to_notation(results), ""};
}

// Exactly one string result, or the shape error.
ScriptOutcome<std::string> one_string(ScriptOutcome<ScriptResults> outcome, const char* error_text) {
  // A failure from setup or from the run passes through unchanged, so the shape text appears only
  // for a script that ran to its end.
  if (auto* failure = std::get_if<ScriptError>(&outcome)) return std::move(*failure);
  ScriptResults& results = std::get<ScriptResults>(outcome);
  // The size is tested first, so an empty list never has its element 0 read. No result, two
  // results, or one entry that is absent all fall through to the shape error.
  if (results.size() == 1 && results[0]) return std::move(*results[0]);
  return shape_error(error_text, results);
}

// Exactly two string results, or the shape error.
ScriptOutcome<std::pair<std::string, std::string>> two_strings(ScriptOutcome<ScriptResults> outcome,
                                                                const char* error_text) {
  if (auto* failure = std::get_if<ScriptError>(&outcome)) return std::move(*failure);
  ScriptResults& results = std::get<ScriptResults>(outcome);
  // Both entries are tested before either is moved out, so when only the second is absent the
  // error below still shows the first one intact.
  if (results.size() == 2 && results[0] && results[1])
    return std::pair(std::move(*results[0]), std::move(*results[1]));
  return shape_error(error_text, results);
}

// The two addresses have the same type, so the compiler won't notice if they are swapped:
// `requested_uri` is what was asked for, `page_uri` is the address belonging to `page_text`.
ScriptOutcome<std::string> run_page_runner(const PageRunner& runner, const ScriptHost& host,
                                           const KoL::RefType& context, const KoL::Uri& requested_uri,
                                           const KoL::Uri& page_uri, const std::string& page_text,
                                           const KoL::FormParams& params) {
  // These keys are the names scripts look their inputs up by, so renaming one breaks existing
  // scripts. When the page's address differs from the requested one, `path` and `requestpath`
  // differ too.
  const NamedInputs named{{"path", page_uri.path()},
                          {"query", page_uri.query_text()},
                          {"requestpath", requested_uri.path()},
                          {"requestquery", requested_uri.query_text()}};
  return one_string(call(host, context, runner.kind, runner.script, named, page_text, params),
                    runner.shape_error);
}

} // namespace

ScriptOutcome<std::string> run_process_page_script(const ScriptHost& host, const KoL::RefType& context,
                                                   const KoL::Uri& requested_uri, const KoL::Uri& page_uri,
                                                   const std::string& page_text, const KoL::FormParams& params) {
  return run_page_runner(process_runner, host, context, requested_uri, page_uri, page_text, params);
}

ScriptOutcome<std::string> run_printer_script(const ScriptHost& host, const KoL::RefType& context,
                                              const KoL::Uri& requested_uri, const KoL::Uri& page_uri,
                                              const std::string& page_text, const KoL::FormParams& params) {
  return run_page_runner(printer_runner, host, context, requested_uri, page_uri, page_text, params);
}

ScriptOutcome<std::string> run_chat_script(const ScriptHost& host, const KoL::RefType& context,
                                           const KoL::Uri& requested_uri, const KoL::Uri& page_uri,
                                           const std::string& page_text, const KoL::FormParams& params) {
  return run_page_runner(chat_runner, host, context, requested_uri, page_uri, page_text, params);
}

ScriptOutcome<std::string> run_automate_script(const ScriptHost& host, const KoL::RefType& context,
                                               const KoL::Uri& requested_uri, const KoL::Uri& page_uri,
                                               const std::string& page_text, const KoL::FormParams& params) {
  return run_page_runner(automate_runner, host, context, requested_uri, page_uri, page_text, params);
}

// No page exists yet at this point, so `path` and `query` are left out and the page text is empty.
// A wrong result shape is reported with the same text as for the chat script.
ScriptOutcome<std::string> run_sendchat_script(const ScriptHost& host, const KoL::RefType& context,
                                               const KoL::Uri& request_uri, const KoL::FormParams& params) {
  const NamedInputs named{{"requestpath", request_uri.path()}, {"requestquery", request_uri.query_text()}};
  return one_string(call(host, context, ScriptKind::WHENEVER, sendchat_script, named, "", params),
                    chat_shape_error);
}

// The outcome is dropped: results are ignored and a ScriptError goes no further than this line. An
// exception raised inside `call` still reaches the caller.
void run_sentchat_script(const ScriptHost& host, const KoL::RefType& context, const std::string& text) {
  call(host, context, ScriptKind::WHENEVER, sentchat_script, {}, text, {});
}

ScriptOutcome<std::pair<std::string, KoL::Uri>> run_intercept_script(const ScriptHost& host,
                                                                     const KoL::RefType& context,
                                                                     const KoL::Uri& request_uri,
                                                                     const KoL::FormParams& params,
                                                                     const std::string& request_type) {
  const NamedInputs named{{"requestpath", request_uri.path()},
                          {"requestquery", request_uri.query_text()},
                          {"request_type", request_type}};
  // The shape is settled before any address is parsed, so `mkuri` below only ever sees a string
  // that the script really returned.
  auto outcome = two_strings(call(host, context, ScriptKind::INTERCEPT, intercept_script, named, "", params),
                             intercept_shape_error);
  // The error has to be rewrapped because the two outcome types differ in their success value: a
  // pair of strings here, a string and a Uri for the caller.
  if (auto* failure = std::get_if<ScriptError>(&outcome)) return std::move(*failure);
  auto& [text, uri_text] = std::get<0>(outcome);
  // The script's first result is the text and its second the address. Anything `mkuri` raises
  // leaves as an exception, not as a ScriptError.
  return std::pair(std::move(text), KoL::mkuri(uri_text));
}

ScriptOutcome<std::pair<std::string, std::string>> run_browser_request_script(const ScriptHost& host,
                                                                              const KoL::RefType& context,
                                                                              const KoL::Uri& request_uri,
                                                                              const KoL::FormParams& params,
                                                                              const std::string& request_type) {
  // The keys here are spelled with an underscore, `request_path` and `request_query`, unlike the
  // `requestpath` and `requestquery` of the other runners. Scripts depend on the exact spelling,
  // so the two sets can't be merged.
  const NamedInputs named{{"request_path", request_uri.path()},
                          {"request_query", request_uri.query_text()},
                          {"request_type", request_type}};
  // Both strings go back as the script gave them; unlike in the intercept runner, the second is
  // not parsed as an address.
  return two_strings(
      call(host, context, ScriptKind::BROWSERREQUEST, browser_request_script, named, "", params),
      browser_request_shape_error);
}

// The caller picks the script file here, while the kind is fixed. The script gets no named inputs,
// text or parameters, and its outcome is dropped as in `run_sentchat_script`.
void run_bot_script(const ScriptHost& host, const KoL::RefType& context, const std::string& path) {
  call(host, context, ScriptKind::BOTSCRIPT, path, {}, "", {});
}

} // namespace Scripting
