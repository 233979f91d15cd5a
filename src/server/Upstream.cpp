// Upstream choice and the User-Agent text.
#include "server/Upstream.hpp"

#include "KoL/Settings.hpp"
#include "KoL/Util.hpp"
#include "server/Platform.hpp"

namespace Server {

namespace {
// The leading space belongs to the value: make_user_agent appends it directly after the browser's
// text, with no separator of its own.
constexpr std::string_view safari_workaround = " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

std::string product_with_platform() {
  return KoL::quillane_version_string() + " (" + std::string(platform_name) + ")";
}
} // namespace

std::string get_server_base() {
  return KoL::get_env_setting("QUILLANE_SERVER").value_or(KoL::game_main_address());
}

std::string get_upstream_key(const std::string& server_base) {
  if (auto proxy = KoL::get_env_setting("QUILLANE_USE_PROXY_SERVER")) return "proxy://" + *proxy + "/";
  return server_base;
}

SessionKey make_session_key(const std::optional<std::string>& cookie, const std::string& upstream_key) {
  return SessionKey{KoL::get_sessid(cookie), upstream_key};
}

std::string make_user_agent(const std::optional<std::string>& browser_user_agent) {
  std::string out = product_with_platform();
  // Without a browser header the text ends at the platform's closing parenthesis, with no trailing
  // space.
  if (!browser_user_agent) return out;
  out += ' ';
  out += *browser_user_agent;
  // Chrome's own User-Agent also contains "Safari", so the second test is what keeps the suffix
  // off Chrome. "Version/17.0 Safari/605.1" gets it; "Chrome/120.0 Safari/537.36" does not.
  if (contains(*browser_user_agent, "Safari") && !contains(*browser_user_agent, "Chrome")) {
    out += safari_workaround;
  }
  return out;
}

std::string make_bot_user_agent(const std::string& script_path) {
  return product_with_platform() + " BotScript/0.1 (" + script_path + ")";
}

KoL::ConnectionType make_connection(const KoL::HttpRequest& request, const std::string& server_base,
                                    const KoL::ServerSessionType& session, bool chat_path) {
  KoL::ConnectionType connection;
  connection.cookie = KoL::find_header(request.headers, "Cookie");
  connection.useragent = make_user_agent(KoL::find_header(request.headers, "User-Agent"));
  connection.baseuri = KoL::Uri::try_parse(server_base).value_or(KoL::Uri());
  // The last-request time and the queue must come from the same side of the session, since each
  // queue has its own time; mixing them would pair page requests with chat timing.
  if (chat_path) {
    connection.lastrequest = session.chat_lastrequest;
    connection.logtag = "w";
    connection.requestchan = session.chat_requestchan;
  } else {
    connection.lastrequest = session.page_lastrequest;
    connection.logtag = "s";
    connection.requestchan = session.page_requestchan;
  }
  return connection;
}

} // namespace Server
