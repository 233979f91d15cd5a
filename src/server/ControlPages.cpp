// The local control pages: one table row per page, each with its key check and effect.
// See ControlPages.hpp for the invariants.
#include "server/ControlPages.hpp"

#include "KoL/Console.hpp"
#include "KoL/Settings.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"
#include "server/ConnectionHandler.hpp"
#include "server/ResponseBuilders.hpp"
#include "server/Upstream.hpp"

#include <array>

namespace Server {

namespace {

// With no-cache a browser has to ask again before it reuses a stored copy, so a repeated visit to
// a control page reaches the proxy and has its effect again.
const HeaderPairs plain_text_headers = {{"Content-Type", "text/plain; charset=UTF-8"},
                                        {"Cache-Control", "no-cache"}};
const HeaderPairs html_headers = {{"Content-Type", "text/html; charset=UTF-8"},
                                  {"Cache-Control", "no-cache"}};

// What a page sees of the request and the server.
struct PageContext {
  // This view and the references below own nothing; answer_control_page builds the context for one
  // call, so a page must not keep any of them after it returns.
  std::string_view path;
  const KoL::HttpRequest& request;
  SessionCache& sessions;
  const KoL::GlobalRefStuff& globals;
  const NetworkTestRequest& network_request;
  // Worked out for every page but enforced by none automatically: a page that changes something
  // has to test it first, as use_slow_http_page and shutdown_page do.
  bool key_passed;
};

KoL::HttpResponse plain_page(std::string body, std::string_view path) {
  return make_response_with_headers(std::move(body), path, plain_text_headers);
}

KoL::HttpResponse html_page(std::string body, std::string_view path) {
  return make_response_with_headers(std::move(body), path, html_headers);
}

// Refused key: the denied text with the troubleshooting footer, status 403 so that no
// client takes the refusal for success.
KoL::HttpResponse denied_page(std::string_view path) {
  KoL::HttpResponse answer = make_html_error_response(
      "<html><body><p style=\"color: darkorange\">Denied.</p></body></html>", path);
  answer.code = status_code(403);
  return answer;
}

// "(" uri "," quoted body "," code ")"
std::string result_text(const KoL::OneShotAnswer& answer) {
  return "(" + answer.uri.text() + "," + KoL::to_notation(std::string_view(answer.body)) + "," +
         std::to_string(answer.code) + ")";
}

// "[" ("name","value"),... "]"
std::string headers_text(const KoL::OneShotAnswer& answer) {
  std::string out = "[";
  for (size_t i = 0; i < answer.headers.size(); ++i) {
    // The comma goes before each header except the first, so no headers give [] and two give
    // [("a","1"),("b","2")].
    if (i > 0) out += ",";
    out += "(" + KoL::to_notation(std::string_view(answer.headers[i].first)) + "," +
           KoL::to_notation(std::string_view(answer.headers[i].second)) + ")";
  }
  return out + "]";
}

void test_one_address(const std::string& address, const NetworkTestRequest& network_request) {
  for (bool http10 : {true, false}) {
    KoL::console_line((http10 ? "Testing slow: " : "Testing fast: ") + address);
    // A failing request is not caught here, so it ends the whole test: the remaining variant and
    // addresses are not tried.
    const KoL::OneShotAnswer answer = network_request(address, http10);
    KoL::console_line("  result: " + result_text(answer));
    KoL::console_line("  headers: " + headers_text(answer));
  }
}

KoL::HttpResponse test_page(const PageContext& page) {
  return plain_page("Quillane is alive.", page.path);
}

// Does not look at key_passed, because a browser that asks for the key does not have it yet; the
// this_computer row in control_pages limits who gets this far.
KoL::HttpResponse secretkey_page(const PageContext& page) {
  return plain_page("Quillane session key: " + KoL::to_notation(std::string_view(page.globals.secret_key)),
                    page.path);
}

KoL::HttpResponse troubleshooting_page(const PageContext& page) {
  // The link carries the key in its query, which is what lets use_slow_http_page accept the click.
  return html_page(
      "Badly behaving network equipment, firewalls, or anti-virus are frequent sources of quillane "
      "problems.<br><a href=\"/quillane-use-slow-http?secretkey=" +
          page.globals.secret_key +
          "\">Click here to try using slower HTTP/1.0 requests instead, which might help.</a>",
      page.path);
}

KoL::HttpResponse use_slow_http_page(const PageContext& page) {
  if (!page.key_passed) return denied_page(page.path);
  // The flag is set before the cache is emptied; the other way round, a session added between the
  // two steps could date from before the switch and stay cached.
  page.globals.slow_http_flag->store(true);
  page.sessions.clear();
  return html_page(
      "<html><body>Switched to slow HTTP/1.0.<br><br><a href=\"/\">Back to login</a>.</body></html>",
      page.path);
}

KoL::HttpResponse shutdown_page(const PageContext& page) {
  if (!page.key_passed) return denied_page(page.path);
  // Only raises the flag and then returns normally, so the browser still gets an answer; a second
  // request stores true again and changes nothing.
  page.globals.shutdown_flag->store(true);
  return make_html_response("<html><body><p style=\"color: green\">Closing.</p></body></html>",
                            page.path);
}

KoL::HttpResponse network_test_page(const PageContext& page) {
  const std::string main = KoL::game_main_address();
  // Three addresses with two HTTP variants each make six requests, run one after another while the
  // browser waits.
  for (const std::string& address :
       {KoL::latest_version_address(), main + KoL::game_mail_page_name(), main + "login.php"}) {
    test_one_address(address, page.network_request);
  }
  // The text is the same whatever codes came back; the results themselves are on the console.
  return plain_page("Simple network is OK?", page.path);
}

// Who may have the page: anyone who reaches the proxy, or only a browser on this computer.
enum class Audience { anyone, this_computer };

struct ControlPage {
  std::string_view path;
  Audience audience;
  // A plain function pointer keeps the table constexpr, so a page holds no state of its own and
  // gets everything through PageContext.
  KoL::HttpResponse (*answer)(const PageContext&);
};

// The size must match the rows: with 7 and six rows, the last entry would have an empty path and a
// null function. Row order is free as long as no path appears twice, since the first match wins.
constexpr std::array<ControlPage, 6> control_pages = {{
    {"/quillane-network-test", Audience::this_computer, network_test_page},
    {"/quillane-secretkey", Audience::this_computer, secretkey_page},
    {"/quillane-shutdown", Audience::this_computer, shutdown_page},
    {"/quillane-test", Audience::anyone, test_page},
    {"/quillane-troubleshooting", Audience::this_computer, troubleshooting_page},
    {"/quillane-use-slow-http", Audience::this_computer, use_slow_http_page},
}};

} // namespace

KoL::OneShotAnswer send_network_test_request(const std::string& address, bool http10) {
  return KoL::doHTTPreq(KoL::makeRequest(http10, "quillane-network-test", std::nullopt,
                                         KoL::mkuri(address), std::nullopt, true));
}

bool secret_key_matches(const KoL::Uri& uri, const std::string& secret_key) {
  const auto params = KoL::get_uri_params(uri);
  if (!params) return false;
  for (const auto& [name, value] : *params) {
    // Returns at the first match even when it is wrong, so "?secretkey=bad&secretkey=good" fails
    // although the second value is right.
    if (name == "secretkey") return KoL::same_token(value, secret_key);
  }
  return false;
}

KoL::HttpResponse foreign_peer_answer() {
  return make_response(403, plain_text_headers,
                       "Error:\n\nRefused: this Quillane page is served only to a web browser on the computer "
                       "Quillane runs on (a connection from 127.0.0.1 or ::1), not to other computers on "
                       "the network.");
}

std::optional<KoL::HttpResponse> answer_control_page(std::string_view path,
                                                     const KoL::HttpRequest& request,
                                                     SessionCache& sessions,
                                                     const KoL::GlobalRefStuff& globals, BrowserPeer peer,
                                                     const NetworkTestRequest& network_request) {
  for (const ControlPage& page : control_pages) {
    if (page.path != path) continue;
    // Comes before the key is looked at, so a browser elsewhere is refused even with the right
    // key.
    if (page.audience == Audience::this_computer && peer != BrowserPeer::loopback) {
      KoL::console_line("WARNING: Refused " + std::string(path) + " to a browser on another computer.");
      return foreign_peer_answer();
    }
    // A URI that does not parse only leaves key_passed false: "/quillane-test" still answers,
    // while "/quillane-shutdown" gives the denied page.
    const auto uri = KoL::Uri::try_parse(request.uri);
    const bool key_passed = uri && secret_key_matches(*uri, globals.secret_key);
    return page.answer(PageContext{path, request, sessions, globals, network_request, key_passed});
  }
  return std::nullopt;
}

} // namespace Server
