// Single requests with cookies and redirects, and the challenge-response login. Every
// request is built by makeRequest and sent by doHTTPreq / doHTTPSreq on the caller's thread.
#include "KoL/Login.hpp"

#include "KoL/Console.hpp"
#include "KoL/NetworkGuard.hpp"
#include "KoL/OneShot.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/TextLog.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"

#include <algorithm>

namespace KoL {

namespace {

// A UriParseError from the resolution is rethrown as an InternalError, so code that loads pages
// does not have to handle the URI parser's own exception type.
Uri resolve(const Uri& uri, const Uri& base) {
  try {
    return uri.resolve_against(base);
  } catch (const UriParseError& e) {
    throw QuillaneException::internal(std::string("Cannot resolve request URI: ") + e.what());
  }
}

// The cookie is paired with the context's base, not with the URI being requested, so a redirect
// target cannot change which server the cookie belongs to.
std::optional<SessionCookie> bound_cookie(const SingleRequestType& context) {
  if (!context.cookie) return std::nullopt;
  return SessionCookie{*context.cookie, context.baseuri};
}

PageResult page_of(const OneShotAnswer& answer) {
  return PageResult{answer.body, answer.uri, answer.headers, answer.code};
}

HeaderPairs headers_named(const HeaderPairs& headers, std::string_view name) {
  HeaderPairs out;
  for (const auto& header : headers)
    if (iequals(header.first, name)) out.push_back(header);
  return out;
}

// Later headers of the same name are ignored. An absent header gives nullopt, which stays distinct
// from a header with an empty value.
std::optional<std::string> first_header(const HeaderPairs& headers, std::string_view name) {
  for (const auto& header : headers)
    if (iequals(header.first, name)) return header.second;
  return std::nullopt;
}

// Drops the attributes: "a=1; path=/" gives "a=1". Without a semicolon, find returns npos and
// substr keeps the whole text.
std::string cookie_part(const std::string& set_cookie) {
  return set_cookie.substr(0, set_cookie.find(';'));
}

// A Location value: an absolute URI as it stands, else the tolerant parse.
Uri redirect_target(const std::string& location) {
  // A relative reference parses but fails the absolute test, so it falls through to
  // parse_server_uri, which returns it unrepaired; the next hop then resolves it against the base.
  if (auto uri = Uri::try_parse(location); uri && uri->is_absolute()) return *uri;
  if (auto uri = parse_server_uri(location)) return *uri;
  throw QuillaneException::internal("Error parsing redirect: invalid location " + to_notation(location));
}

// `hops`: the redirects that led to this request. From the first one on, the request is
// made on the game's word and its connection is checked.
PageResult singlereq_hop(const Uri& uri, const std::optional<FormParams>& params,
                         const SingleRequestType& context, bool dont_follow, int hops) {
  const Uri resolved = resolve(uri, context.baseuri);
  const ConnectCheck check = hops > 0 ? RedirectGuard(context.baseuri).for_target(resolved) : ConnectCheck{};
  const OneShotAnswer answer =
      doHTTPreq(makeRequest(true, context.useragent, bound_cookie(context), resolved, params, true), check);
  if (dont_follow || answer.code < 300 || answer.code >= 400) return page_of(answer);

  const auto location = first_header(answer.headers, "Location");
  if (!location) throw QuillaneException::internal("Error parsing redirect: No location header");
  if (hops >= max_redirects)
    throw QuillaneException::internal("Too many redirects (more than " + std::to_string(max_redirects) +
                                      ") while loading " + resolved.path());

  SingleRequestType next = context;
  if (auto set_cookie = first_header(answer.headers, "Set-Cookie")) next.cookie = cookie_part(*set_cookie);
  console_line("  DEBUG singlereq gotpage: " + mask_logged_text(answer.uri.text()));

  PageResult result = singlereq_hop(redirect_target(*location), std::nullopt, next, false, hops + 1);
  HeaderPairs headers = headers_named(answer.headers, "Set-Cookie");
  headers.insert(headers.end(), result.headers.begin(), result.headers.end());
  result.headers = std::move(headers);
  return result;
}

// Whether the answer sets at least one cookie ("name=value" with a name). The game's own
// cookie names are not assumed: whatever it sets is the session cookie.
bool has_session_cookie(const HeaderPairs& headers) {
  for (const auto& header : headers) {
    if (!iequals(header.first, "Set-Cookie")) continue;
    const std::string part = cookie_part(header.second);
    const auto eq = part.find('=');
    // Position 0 is refused because "=x" has a value but no name.
    if (eq != std::string::npos && eq > 0) return true;
  }
  return false;
}

} // namespace

std::optional<Uri> parse_server_uri(const std::string& text) {
  // The repair runs only after a failed parse, so valid text is never altered. "/a b" would become
  // "/a+b"; the second parse can still fail and give nullopt.
  if (auto uri = Uri::try_parse(text)) return uri;
  std::string repaired = text;
  std::replace(repaired.begin(), repaired.end(), ' ', '+');
  console_line("KOL SERVER BUG: parse failure, invalid URL received from server: " + to_notation(text) +
               " (URLs in redirects must be percent-encoded)");
  console_line("  using " + to_notation(repaired) + " instead");
  return Uri::try_parse(repaired);
}

std::string simple_http_get(const std::string& user_agent, const Uri& uri) {
  return doHTTPreq(makeRequest(true, user_agent, std::nullopt, uri, std::nullopt, true)).body;
}

std::string simple_http_post(const std::string& user_agent, const Uri& uri, const FormParams& params) {
  return doHTTPreq(makeRequest(true, user_agent, std::nullopt, uri, params, true)).body;
}

PageResult singlereq(const Uri& uri, const std::optional<FormParams>& params,
                     const SingleRequestType& context, bool dont_follow) {
  return singlereq_hop(uri, params, context, dont_follow, 0);
}

PageResult follow_absolute_redirect(const Uri& target, const SingleRequestType& context, int hops) {
  return singlereq_hop(target, std::nullopt, context, false, hops);
}

PageResult singlereq_https(const Uri& uri, const std::optional<FormParams>& params,
                           const SingleRequestType& context) {
  const Uri resolved = resolve(uri, context.baseuri);
  PageResult result = page_of(
      doHTTPSreq(makeRequest(true, context.useragent, bound_cookie(context), resolved, params, true)));
  // The redirect target stays beside the cookies: without it the browser is left on the
  // login answer instead of landing in the game.
  HeaderPairs kept;
  for (const auto& header : result.headers)
    if (iequals(header.first, "Set-Cookie") || iequals(header.first, "Location")) kept.push_back(header);
  result.headers = std::move(kept);
  return result;
}

// Fetches a challenge, answers it with a digest, and accepts the login only if the reply both
// redirects and sets a cookie.
std::string log_in(const std::string& user_agent, const Uri& baseuri, const std::string& username,
                   const std::string& password_hash) {
  const SingleRequestType context{std::nullopt, user_agent, baseuri};
  const PageResult login_page = singlereq(mkuri("/"), std::nullopt, context, false);

  const auto matches = get_regex_matches(
      R"re(<input type=hidden name=challenge value="([0-9a-f]*)">)re", login_page.body);
  // Exactly one match with one captured group is required; zero or several challenges leave no
  // clear value to answer.
  if (matches.size() != 1 || matches.front().size() != 1)
    throw QuillaneException::network("No challenge found on login page. Down for maintenance?");
  const std::string& challenge = matches.front().front();

  // The response is the MD5 of hash, colon and challenge, so it changes with each challenge and
  // the form does not carry password_hash itself.
  const FormParams form = {{"loginname", username},
                           {"challenge", challenge},
                           {"response", get_md5(password_hash + ":" + challenge)},
                           {"secure", "1"},
                           {"loggingin", "Yup."}};
  // Redirects are not followed here, because the checks below need the status and cookies of this
  // very answer, not those of the page it leads to.
  const PageResult answer = singlereq(mkuri("/login.php"), form, context, true);

  if (answer.code < 300 || answer.code >= 400)
    throw QuillaneException::network("Login refused by the game server (status " +
                                     std::to_string(answer.code) + ", no redirect after the login form)");
  if (!has_session_cookie(answer.headers))
    throw QuillaneException::network("Login refused by the game server (no session cookie in the answer)");

  // Joins the pairs in the order received: "a=1; path=/" and "b=2" become "a=1; b=2", the form a
  // Cookie request header takes.
  std::string cookie;
  for (const auto& header : headers_named(answer.headers, "Set-Cookie")) {
    if (!cookie.empty()) cookie += "; ";
    cookie += cookie_part(header.second);
  }
  return cookie;
}

} // namespace KoL
