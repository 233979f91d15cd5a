// The login through the proxy: transport choice, the one-shot exchange with the game, the
// console report with masked cookies, the reset of the session's status records, the state
// load under the new cookie, the account-copy fetch, the background log compression and
// the browser's answer.
//
// Invariants: the form is handed to the transport and the printer step only, never to a
// console line; every cookie value in a console line is masked. Without a cookie in the
// game's answer no session record is touched. After the reset a failure never loses the
// game's answer: the browser still gets its body and cookie headers.
#include "server/ProxyLogin.hpp"

#include "KoL/Api.hpp"
#include "KoL/Console.hpp"
#include "KoL/Login.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/ValueNotation.hpp"
#include "charstate/AccountCopyFetch.hpp"
#include "datafiles/LogCompression.hpp"
#include "server/DatabaseOwners.hpp"
#include "server/RequestState.hpp"
#include "server/ResponseBuilders.hpp"

#include <memory>

namespace Server {

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view value_mask = "********";
constexpr std::string_view set_cookie_name = "Set-Cookie";
constexpr std::string_view location_name = "Location";

// "name=value" with the value masked (an element without "=" is masked whole: it may be a
// bare value). Blanks around the element stay as written.
std::string mask_cookie_element(std::string_view element) {
  const size_t equals = element.find('=');
  if (equals == std::string_view::npos) {
    const size_t start = element.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::string(element);
    return std::string(element.substr(0, start)) + std::string(value_mask);
  }
  std::string out(element.substr(0, equals + 1));
  if (equals + 1 < element.size()) out += value_mask;
  return out;
}

// The answer of the exchange, by the transport rule.
KoL::PageResult send_login(const KoL::Uri& uri, const KoL::FormParams& form, const KoL::ConnectionType& connection) {
  // Only the path and query of the browser's request name the target: the form (and the
  // password in it) goes to the game server of this session and nowhere else.
  const KoL::Uri target = KoL::Uri::parse(uri.path_and_query()).resolve_against(connection.baseuri);
  const KoL::SingleRequestType context{std::nullopt, connection.useragent, connection.baseuri};
  if (login_uses_plain_http(form)) {
    KoL::console_line("Logging in...");
    return KoL::singlereq(target, form, context, /*dont_follow=*/true);
  }
  KoL::console_line("Logging in over https...");
  return KoL::singlereq_https(target, form, context);
}

void print_exchange(const KoL::Uri& uri, const KoL::PageResult& answer, const HeaderList& kept,
                    const std::optional<std::string>& old_cookie, const std::optional<std::string>& new_cookie) {
  KoL::console_line("DEBUG: Login requested " + KoL::to_notation(std::string_view(uri.path())) + ", got " +
                    KoL::to_notation(std::string_view(answer.uri.path())));
  KoL::console_line("  HTTP headers: " + masked_headers_text(kept));
  KoL::console_line("  old cookie: " + masked_cookie_text(old_cookie));
  KoL::console_line("  new cookie: " + masked_cookie_text(new_cookie));
}

// Empties the session's status records, in this order: a new empty status mailbox, no
// cached status, no character summary.
void reset_session_status(const KoL::SessionDataType& session) {
  session.apistatus_mv->set(std::make_shared<KoL::StatusMailbox>());
  session.cached_apistatus->set(std::nullopt);
  session.charinfo->set(nullptr);
}

// The received context with the loaded context's connection and session, and the new cookie.
KoL::RefType context_with_cookie(const KoL::RefType& received, const KoL::RefType& loaded, const std::string& cookie) {
  KoL::RefType context = received;
  context.otherstuff = loaded.otherstuff;
  context.otherstuff.connection.cookie = cookie;
  return context;
}

// The steps after the reset: state load under the new cookie, who logged in, the account
// copy, the log compression. Raises whatever fails.
void finish_login(const KoL::RefType& received, const KoL::RefType& loaded, const std::string& cookie,
                  const LoginServices& services) {
  reset_session_status(KoL::ref_sessiondata(loaded));
  const KoL::RefType logged_in = services.load_request_state(context_with_cookie(received, loaded, cookie));
  KoL::console_line("INFO: login.php -> getting server state");
  const KoL::ApiInfo info = KoL::get_api_info(logged_in);
  const std::string name = info.name();
  const int64_t ascension = info.ascension();
  // The name names the character's files; with a line break it would also forge console lines.
  check_character_name(name);
  KoL::console_line("INFO: Logging in as " + name + " (ascension " + std::to_string(ascension) + ")");
  const std::optional<std::string> loaded_settings = services.fetch_server_state(logged_in);
  KoL::console_line("INFO: settings loaded: " + loaded_settings.value_or("nothing"));
  services.start_compress_old_logs(name, ascension);
}

} // namespace

bool login_uses_plain_http(const KoL::FormParams& form) {
  for (const auto& [name, value] : form)
    if (name == "password") return value.empty();
  return false;
}

HeaderList kept_login_headers(const HeaderList& headers) {
  HeaderList kept;
  for (const auto& header : headers)
    if (header.first == set_cookie_name || header.first == location_name) kept.push_back(header);
  return kept;
}

std::optional<std::string> new_login_cookie(const HeaderList& kept) {
  std::optional<std::string> cookie;
  for (const auto& [name, value] : kept) {
    if (name != set_cookie_name) continue;
    const std::string pair = value.substr(0, value.find(';'));
    if (cookie) {
      *cookie += "; " + pair;
    } else {
      cookie = pair;
    }
  }
  return cookie;
}

std::string mask_cookie_values(const std::string& cookie) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t end = cookie.find(';', start);
    out += mask_cookie_element(std::string_view(cookie).substr(start, end - start));
    if (end == std::string::npos) return out;
    out += ';';
    start = end + 1;
  }
}

std::string mask_set_cookie_value(const std::string& value) {
  const size_t semicolon = value.find(';');
  if (semicolon == std::string::npos) return mask_cookie_element(value);
  return mask_cookie_element(std::string_view(value).substr(0, semicolon)) + value.substr(semicolon);
}

std::string masked_headers_text(const HeaderList& kept) {
  HeaderList shown = kept;
  for (auto& [name, value] : shown)
    if (name == set_cookie_name) value = mask_set_cookie_value(value);
  return KoL::to_notation(shown);
}

std::string masked_cookie_text(const std::optional<std::string>& cookie) {
  if (!cookie) return "Nothing";
  return KoL::to_notation(std::optional<std::string>(mask_cookie_values(*cookie)));
}

LoginServices default_login_services() {
  LoginServices services;
  services.load_request_state = [](const KoL::RefType& ref) { return load_request_state(ref); };
  services.run_printer = default_printer_step();
  services.fetch_server_state = [](const KoL::RefType& ref) { return CharState::fetch_server_state(ref); };
  services.start_compress_old_logs = [](std::string name, int64_t ascension) {
    DataFiles::start_compress_old_logs(std::move(name), ascension);
  };
  return services;
}

KoL::HttpResponse handle_login(const KoL::RefType& received, const KoL::Uri& uri, const KoL::RefType& loaded,
                               const KoL::FormParams& form, const std::optional<KoL::FormParams>& params) {
  return handle_login(received, uri, loaded, form, params, default_login_services());
}

KoL::HttpResponse handle_login(const KoL::RefType& received, const KoL::Uri& uri, const KoL::RefType& loaded,
                               const KoL::FormParams& form, const std::optional<KoL::FormParams>& params,
                               const LoginServices& services) {
  const KoL::ConnectionType& connection = KoL::ref_connection(loaded);
  const KoL::PageResult answer = send_login(uri, form, connection);
  const HeaderList kept = kept_login_headers(answer.headers);
  const std::optional<std::string> cookie = new_login_cookie(kept);
  print_exchange(uri, answer, kept, connection.cookie, cookie);

  if (!cookie) {
    KoL::console_line("Error: No cookie from logging in!");
    KoL::console_line("  headers: " + masked_headers_text(kept));
    KoL::console_line("  url: " + answer.uri.text());
    return services.run_printer(loaded, uri, answer.uri, kept, params, answer.body);
  }

  try {
    finish_login(received, loaded, *cookie, services);
  } catch (...) {
    KoL::console_line("Error: Failed to log in. Exception: " + KoL::exception_text(std::current_exception()));
    if (answer.code >= 300 && answer.code < 400)
      return make_html_response_with_headers(answer.body, uri.text(), kept);
    return make_html_response(answer.body, uri.text(), kept);
  }
  KoL::console_line("DEBUG login.php contents: " + answer.body);
  return make_html_response_with_headers(answer.body, uri.text(), kept);
}

} // namespace Server
