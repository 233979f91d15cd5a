// The main request handler: what the serial job worker runs for every browser request that
// the connection thread does not answer itself and that is not a chat path. In order: the
// data-file update rule, the request state load, the request parameter list, the dispatch
// to the local pages and the login, and otherwise the default path: the store of the
// account copy at logout and "scripts/browser-request.lua", whose answer becomes the page.
//
// Invariants:
// - A data-file update starts at most once per 600 seconds of request start times, and
//   the handler never waits for it; the time is stored before the update starts, so a
//   failing update is not retried sooner.
// - Local paths are told apart by exact equality of the URI's path (no query, case
//   sensitive, no trailing-slash folding); "/login.php" only by a present POST form.
// - The handler catches nothing: its failures reach the serial worker, which answers the
//   browser with the error text.
// - Runs on the one serial worker, so the read-then-write of the update time needs no lock.
#pragma once

#include "KoL/HttpMessage.hpp"
#include "KoL/Uri.hpp"
#include "KoL/UtilTypes.hpp"
#include "Scripting/ScriptCache.hpp"
#include "server/LocalPages.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace Server {

// The shortest time between two data-file updates started by requests.
inline constexpr std::chrono::seconds request_update_interval{60 * 10};

// True when more than request_update_interval lies between `last` and `now`; then `now`
// has been stored in `last` (so the caller starts the update).
bool claim_data_file_update(std::atomic<KoL::TimePoint>& last, KoL::TimePoint now);

// The request parameter list: the query parameters of the URI (when its query begins with
// "?"), then the POST form parameters.
KoL::FormParams request_parameter_list(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params);

// What the handler calls besides the browser-request script. The defaults are the request
// road's own functions; tests hand in their own.
struct MainHandlerServices {
  // Run on the thread "proxy:updatedatafiles".
  std::function<void()> update_data_files;
  std::function<KoL::RefType(const KoL::RefType&)> load_request_state;
  Scripting::ScriptHost script_host;
  // The guard of the local pages (loaded context, URI, request parameters, page).
  std::function<std::optional<PageAction>(const KoL::RefType&, const KoL::Uri&, const KoL::FormParams&,
                                          std::optional<PageAction>)>
      check_pwd;
  std::function<KoL::HttpResponse(const KoL::Uri&, const KoL::RefType&)> clear_cache_page;
  std::function<KoL::HttpResponse(const KoL::Uri&, const KoL::FormParams&)> logs_page;
  std::function<KoL::HttpResponse(const KoL::Uri&, const std::optional<KoL::FormParams>&, const KoL::FormParams&,
                                  const KoL::RefType&)>
      settings_page;
  // (received context, URI, loaded context, login form, the form as received)
  std::function<KoL::HttpResponse(const KoL::RefType&, const KoL::Uri&, const KoL::RefType&, const KoL::FormParams&,
                                  const std::optional<KoL::FormParams>&)>
      login;
  // The store of the account copy (context, reason); returns once it is done.
  std::function<void(const KoL::RefType&, const std::string&)> store_server_state;
};

MainHandlerServices default_main_handler_services();

// The handler with the given services.
KoL::HttpResponse handle_main_request(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                                      const KoL::RefType& received, const MainHandlerServices& services);

// The default path alone: the logout store and the browser-request script (exposed for
// tests and for the automation path). The logout store runs before the script; when it
// fails, the failure is printed and the logout is relayed all the same.
KoL::HttpResponse browser_request_answer(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                                         const KoL::RefType& loaded, const KoL::FormParams& request_params,
                                         const MainHandlerServices& services);

} // namespace Server
