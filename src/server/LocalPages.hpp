// The proxy's own pages behind the game's form token: the reset of the script host, the
// list and parse of ascension logs, and the settings endpoint that writes one state
// variable. The main request handler selects them by exact path and runs them only after
// `check_pwd_param` let them through.
//
// Invariants:
// - A page runs only when the first request parameter "pwd" equals the logged-in
//   character's form token; otherwise nothing changes and the browser gets
//   "Invalid pwd field".
// - The settings page changes nothing unless its action is "set state" with all three of
//   stateset, name and value present; an unknown action fails before anything changes.
#pragma once

#include "KoL/HttpMessage.hpp"
#include "KoL/UtilTypes.hpp"
#include "KoL/Uri.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Server {

// The local paths, in the order the main handler tests them.
inline constexpr std::string_view clear_lua_script_cache_path = "/custom-clear-lua-script-cache";
inline constexpr std::string_view custom_logs_path = "/custom-logs";
inline constexpr std::string_view custom_settings_path = "/custom-settings";
inline constexpr std::string_view automation_script_path = "/quillane-automation-script";

// The printer step: (context, requested URI, retrieved URI, extra headers, POST form
// parameters, page text) -> the browser's answer, the page passed through the printer script.
using PrinterStepFn =
    std::function<KoL::HttpResponse(const KoL::RefType&, const KoL::Uri&, const KoL::Uri&,
                                    const std::vector<std::pair<std::string, std::string>>&,
                                    const std::optional<KoL::FormParams>&, const std::string&)>;

// The request road's printer step.
PrinterStepFn default_printer_step();

// What a local page does once it may run: makes the browser's answer.
using PageAction = std::function<KoL::HttpResponse()>;

// The value of the first pair named `name` (exact), or absent.
std::optional<std::string> lookup_param(const KoL::FormParams& params, std::string_view name);

// The guard of the local pages: when the first "pwd" of `request_params` equals the form
// token of the context's status summary (get_api_info, which waits for the status and
// raises its failure), `page` unchanged (also when it is "no page"); otherwise an action
// answering the HTML error page "Invalid pwd field".
std::optional<PageAction> check_pwd_param(const KoL::RefType& loaded, const KoL::Uri& uri,
                                          const KoL::FormParams& request_params,
                                          std::optional<PageAction> page);

// "/custom-clear-lua-script-cache": empties the session's script cache, clears the global
// lua_blocked flag, answers "Cleared Lua script cache.".
KoL::HttpResponse clear_lua_script_cache_page(const KoL::Uri& uri, const KoL::RefType& loaded);

// "/custom-logs": the page of show_custom_logs for the optional `which` and the `pwd`.
KoL::HttpResponse custom_logs_page(const KoL::Uri& uri, const KoL::FormParams& request_params);

// "/custom-settings": with action "set state" and stateset, name and value present, writes
// (or, for an empty value, deletes) that state variable; then answers "Empty page." through
// the printer step. Another action: InternalError
// "Custom settings action not recognized: " + action, nothing changed.
KoL::HttpResponse custom_settings_page(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                                       const KoL::FormParams& request_params, const KoL::RefType& loaded);
KoL::HttpResponse custom_settings_page(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                                       const KoL::FormParams& request_params, const KoL::RefType& loaded,
                                       const PrinterStepFn& run_printer);

} // namespace Server
