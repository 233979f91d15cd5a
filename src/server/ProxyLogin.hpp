// The player's login through the proxy: the browser's login form is sent to the game by the
// proxy itself (over TLS unless the form's "password" field is present and empty), the
// game's Set-Cookie headers become the session cookie of the follow-up requests, the
// session's status records are reset and the state is loaded again under that cookie, the
// copy of the state kept in the game account is fetched, and the compression of the
// character's old logs starts in the background. The browser gets the game's own answer
// with its cookie headers, so it keeps the game's cookies itself.
//
// Invariants:
// - The login request never carries the browser's Cookie header.
// - The form (and so the password) is never printed; in the console lines about cookies the
//   cookie values are masked, only names and attributes are shown.
// - The session records are touched only after the game set a cookie; without one the
//   session is left as it was.
#pragma once

#include "KoL/HttpMessage.hpp"
#include "KoL/UtilTypes.hpp"
#include "KoL/Uri.hpp"
#include "server/LocalPages.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Server {

// `received`: the context as the connection thread built it; `loaded`: the one the main
// handler's state load returned for it; `form`: the POST form parameters; `params`: the
// same form as the handler received it (present), handed only to the printer step.
// Returns the browser's answer; raises the failure of the login request itself.
// Runs on the serial request worker.
KoL::HttpResponse handle_login(const KoL::RefType& received, const KoL::Uri& uri, const KoL::RefType& loaded,
                               const KoL::FormParams& form, const std::optional<KoL::FormParams>& params);

// What the login calls once the game has answered, in the order it calls them. The
// defaults are the request road's own functions; tests hand in their own.
struct LoginServices {
  // The request state load of the main handler (never raises for status or state failures).
  std::function<KoL::RefType(const KoL::RefType&)> load_request_state;
  // The printer step, for a login answer without cookie.
  PrinterStepFn run_printer;
  // The fetch and merge of the copy of the state kept in the game account.
  std::function<std::optional<std::string>(const KoL::RefType&)> fetch_server_state;
  // Starts the background compression of the character's earlier logs; returns at once.
  std::function<void(std::string, int64_t)> start_compress_old_logs;
};

LoginServices default_login_services();

KoL::HttpResponse handle_login(const KoL::RefType& received, const KoL::Uri& uri, const KoL::RefType& loaded,
                               const KoL::FormParams& form, const std::optional<KoL::FormParams>& params,
                               const LoginServices& services);

// ---------------------------------------------------------------------------------------
// The pieces of the login, exposed for tests.

// True when the first field named "password" is present with an empty value: the login
// then goes over plain HTTP; otherwise over TLS.
bool login_uses_plain_http(const KoL::FormParams& form);

// The headers named exactly "Set-Cookie" or "Location", in order.
std::vector<std::pair<std::string, std::string>>
kept_login_headers(const std::vector<std::pair<std::string, std::string>>& headers);

// Each Set-Cookie value up to its first ";", joined with "; "; absent when there is no
// Set-Cookie header.
std::optional<std::string> new_login_cookie(const std::vector<std::pair<std::string, std::string>>& kept);

// A cookie text with every cookie value replaced by the mask; names and attributes stay.
std::string mask_cookie_values(const std::string& cookie);
// A Set-Cookie value with the cookie's own value masked; its attributes stay.
std::string mask_set_cookie_value(const std::string& value);

// The kept headers in the text notation, Set-Cookie values masked.
std::string masked_headers_text(const std::vector<std::pair<std::string, std::string>>& kept);
// Nothing, or Just and the masked cookie as a quoted string.
std::string masked_cookie_text(const std::optional<std::string>& cookie);

} // namespace Server
