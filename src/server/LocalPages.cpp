// The local pages behind the game's form token: the form-token guard, the reset of the
// script host, the log page and the settings endpoint.
//
// Invariants: the guard compares the whole token and lets nothing through when the
// character has no token; a page that is refused changes nothing. The settings page
// decides on its action before it changes anything.
#include "server/LocalPages.hpp"

#include "KoL/Api.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "charstate/StateWriting.hpp"
#include "datafiles/LogTools.hpp"
#include "server/Printer.hpp"
#include "server/ResponseBuilders.hpp"

namespace Server {

namespace {

constexpr std::string_view invalid_pwd_text = "Invalid pwd field";
constexpr std::string_view cleared_cache_text = "Cleared Lua script cache.";
constexpr std::string_view empty_page_text = "Empty page.";
constexpr std::string_view set_state_action = "set state";

} // namespace

std::optional<std::string> lookup_param(const KoL::FormParams& params, std::string_view name) {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return std::nullopt;
}

std::optional<PageAction> check_pwd_param(const KoL::RefType& loaded, const KoL::Uri& uri,
                                          const KoL::FormParams& request_params, std::optional<PageAction> page) {
  const std::string token = KoL::get_api_info(loaded).pwd();
  const std::optional<std::string> given = lookup_param(request_params, "pwd");
  // An empty token guards nothing: it would let an empty "pwd" through.
  if (given && !token.empty() && KoL::same_token(*given, token)) return page;
  const std::string page_uri = uri.text();
  return PageAction([page_uri] { return make_html_error_response(std::string(invalid_pwd_text), page_uri); });
}

KoL::HttpResponse clear_lua_script_cache_page(const KoL::Uri& uri, const KoL::RefType& loaded) {
  // The old cache is released outside the cell's lock: closing instances may take a while,
  // and an instance still lent to a running call is closed by that call.
  KoL::ScriptCache old = KoL::ref_sessiondata(loaded).lua_script_cache->exchange(KoL::ScriptCache{});
  KoL::ref_lua_blocked(loaded)->store(false);
  old.clear();
  return make_html_response(std::string(cleared_cache_text), uri.text());
}

KoL::HttpResponse custom_logs_page(const KoL::Uri& uri, const KoL::FormParams& request_params) {
  const std::optional<std::string> which = lookup_param(request_params, "which");
  const std::string pwd = lookup_param(request_params, "pwd").value_or("");
  return make_html_response(DataFiles::show_custom_logs(which, pwd), uri.text());
}

KoL::HttpResponse custom_settings_page(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                                       const KoL::FormParams& request_params, const KoL::RefType& loaded) {
  return custom_settings_page(uri, params, request_params, loaded, default_printer_step());
}

KoL::HttpResponse custom_settings_page(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                                       const KoL::FormParams& request_params, const KoL::RefType& loaded,
                                       const PrinterStepFn& run_printer) {
  const std::optional<std::string> action = lookup_param(request_params, "action");
  if (action && *action != set_state_action)
    throw KoL::QuillaneException::internal("Custom settings action not recognized: " + *action);
  if (action) {
    const auto stateset = lookup_param(request_params, "stateset");
    const auto name = lookup_param(request_params, "name");
    const auto value = lookup_param(request_params, "value");
    if (stateset && name && value) CharState::set_state_value(loaded, *stateset, *name, *value);
  }
  return run_printer(loaded, uri, uri, {}, params, std::string(empty_page_text));
}

PrinterStepFn default_printer_step() {
  return [](const KoL::RefType& ref, const KoL::Uri& requested, const KoL::Uri& retrieved,
            const std::vector<std::pair<std::string, std::string>>& headers,
            const std::optional<KoL::FormParams>& params, const std::string& page) {
    return run_printer(ref, requested, retrieved, headers, params, page);
  };
}

} // namespace Server
