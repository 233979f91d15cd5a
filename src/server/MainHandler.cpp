// The main request handler (see MainHandler.hpp for the invariants).
#include "server/MainHandler.hpp"

#include "KoL/Console.hpp"
#include "KoL/Util.hpp"
#include "Scripting/ScriptRunners.hpp"
#include "charstate/AccountCopyStore.hpp"
#include "charstate/Logging.hpp"
#include "server/PageProcessing.hpp"
#include "server/ProxyLogin.hpp"
#include "server/QuillaneServer.hpp"
#include "server/RequestState.hpp"
#include "server/ResponseBuilders.hpp"

#include <array>
#include <string_view>
#include <variant>

namespace Server {

namespace {

// One request as the dispatch sees it.
struct RequestView {
  const KoL::Uri& uri;
  const std::optional<KoL::FormParams>& params;
  const KoL::RefType& received;
  const KoL::RefType& loaded;
  const KoL::FormParams& request_params;
  const MainHandlerServices& services;
};

// A local path: whether the form token guards it, and the page it answers (none: the
// request goes on to the default path).
struct LocalPath {
  std::string_view path;
  bool pwd_guarded;
  bool (*applies)(const RequestView&);
  std::optional<PageAction> (*page)(const RequestView&);
};

bool always(const RequestView&) { return true; }
bool has_form(const RequestView& r) { return r.params.has_value(); }

std::optional<PageAction> clear_cache(const RequestView& r) {
  return PageAction([&r] { return r.services.clear_cache_page(r.uri, r.loaded); });
}
std::optional<PageAction> custom_logs(const RequestView& r) {
  return PageAction([&r] { return r.services.logs_page(r.uri, r.request_params); });
}
std::optional<PageAction> custom_settings(const RequestView& r) {
  return PageAction([&r] { return r.services.settings_page(r.uri, r.params, r.request_params, r.loaded); });
}
std::optional<PageAction> no_page(const RequestView&) { return std::nullopt; }
std::optional<PageAction> login(const RequestView& r) {
  return PageAction([&r] { return r.services.login(r.received, r.uri, r.loaded, *r.params, r.params); });
}

// Tested in this order; the first row whose path and condition match decides.
constexpr std::array<LocalPath, 5> local_paths = {{
    {clear_lua_script_cache_path, true, always, clear_cache},
    {custom_logs_path, true, always, custom_logs},
    {custom_settings_path, true, always, custom_settings},
    {automation_script_path, true, always, no_page},
    {"/login.php", false, has_form, login},
}};

// Step 5: a page action, or none for the default path.
std::optional<PageAction> dispatch(const RequestView& r) {
  for (const LocalPath& row : local_paths) {
    if (r.uri.path() != row.path || !row.applies(r)) continue;
    std::optional<PageAction> page = row.page(r);
    if (!row.pwd_guarded) return page;
    return r.services.check_pwd(r.loaded, r.uri, r.request_params, std::move(page));
  }
  return std::nullopt;
}

} // namespace

bool claim_data_file_update(std::atomic<KoL::TimePoint>& last, KoL::TimePoint now) {
  if (now - last.load() <= request_update_interval) return false;
  last.store(now);
  return true;
}

KoL::FormParams request_parameter_list(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params) {
  KoL::FormParams list = KoL::get_uri_params(uri).value_or(KoL::FormParams{});
  if (params) list.insert(list.end(), params->begin(), params->end());
  return list;
}

MainHandlerServices default_main_handler_services() {
  MainHandlerServices services;
  services.update_data_files = data_file_update_action;
  services.load_request_state = load_request_state;
  services.script_host = program_script_host();
  services.check_pwd = check_pwd_param;
  services.clear_cache_page = clear_lua_script_cache_page;
  services.logs_page = custom_logs_page;
  services.settings_page = [](const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                              const KoL::FormParams& request_params, const KoL::RefType& loaded) {
    return custom_settings_page(uri, params, request_params, loaded);
  };
  services.login = [](const KoL::RefType& received, const KoL::Uri& uri, const KoL::RefType& loaded,
                      const KoL::FormParams& form, const std::optional<KoL::FormParams>& params) {
    return handle_login(received, uri, loaded, form, params);
  };
  services.store_server_state = CharState::store_server_state;
  return services;
}

KoL::HttpResponse browser_request_answer(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                                         const KoL::RefType& loaded, const KoL::FormParams& request_params,
                                         const MainHandlerServices& services) {
  if (KoL::state_is_valid(loaded) && uri.path() == "/logout.php") {
    // A store that fails must not keep the player logged in: the failure is printed and the
    // logout still reaches the game. The local database keeps the state either way.
    try {
      services.store_server_state(loaded, "logging out");
    } catch (const std::exception& failure) {
      KoL::console_line("ERROR: storing the state at logout failed: " + KoL::exception_text(failure));
    }
  }
  const std::string method = params ? "POST" : "GET";
  auto outcome = CharState::log_timed_action(loaded, "browser request: " + uri.text(), [&] {
    return Scripting::run_browser_request_script(services.script_host, loaded, uri, request_params, method);
  });
  if (auto* page = std::get_if<std::pair<std::string, std::string>>(&outcome)) {
    return make_html_response(std::move(page->first), page->second);
  }
  // The message carries script text, which may quote game pages: shown as text, not markup.
  return make_html_error_response(KoL::html_escape(std::get<Scripting::ScriptError>(outcome).message), uri.text());
}

KoL::HttpResponse handle_main_request(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                                      const KoL::RefType& received, const MainHandlerServices& services) {
  // Steps 1-2: the data-file update rule.
  if (claim_data_file_update(*received.globalstuff.last_datafile_update, KoL::Clock::now())) {
    KoL::fork_labelled("proxy:updatedatafiles", services.update_data_files);
  }
  // Step 3: the working context.
  const KoL::RefType loaded = CharState::log_timed_action(received, "make ref for: " + uri.text(),
                                                          [&] { return services.load_request_state(received); });
  // Steps 4-5.
  const KoL::FormParams request_params = request_parameter_list(uri, params);
  const RequestView view{uri, params, received, loaded, request_params, services};
  const std::optional<PageAction> page = dispatch(view);
  // Step 6.
  return CharState::log_timed_action(loaded, "run handler for: " + uri.text(), [&] {
    if (page) return (*page)();
    return browser_request_answer(uri, params, loaded, request_params, services);
  });
}

} // namespace Server
