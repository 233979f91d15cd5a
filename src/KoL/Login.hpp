// Single requests made by the calling thread on a fresh connection, outside the server
// session's queues: the plain GET/POST helpers, `singlereq` (redirects followed, cookies
// carried along), `singlereq_https`, the challenge-response `log_in`, and the tolerant
// parser for URLs the game server sends in redirects.
//
// Invariants: every request is HTTP/1.0, one request per connection. The Cookie header only
// ever goes to the game server base of the context (a redirect to another host travels
// without it). Every request made on a redirect's word connects only where the redirect
// guard of the context's game server lets it (NetworkGuard.hpp). A redirect chain ends
// after `max_redirects` hops with an InternalError.
// Nothing here touches a server session, a queue, the logs or the api.php status.
#pragma once

#include "KoL/HttpMessage.hpp"
#include "KoL/RequestQueue.hpp"
#include "KoL/Uri.hpp"

#include <optional>
#include <string>

namespace KoL {

// The most redirects one page load follows.
inline constexpr int max_redirects = 10;

// What one page load yields.
struct PageResult {
  std::string body;    // the response body as received
  Uri uri;             // the URI the page finally came from
  HeaderPairs headers; // header pairs (see each producer for the order)
  int code = 0;        // the status number
};

// The context of a single request.
struct SingleRequestType {
  std::optional<std::string> cookie; // sent as Cookie, to the game server base only
  std::string useragent;
  Uri baseuri; // absolute; every request URI is resolved against it
};

// Parses a URL the game server sent. When it is no URI reference, blanks are replaced by
// "+", two console lines report the repair, and the repaired text is parsed instead.
std::optional<Uri> parse_server_uri(const std::string& text);

// One GET / POST of an absolute URI on any server; the body, whatever the status.
std::string simple_http_get(const std::string& user_agent, const Uri& uri);
std::string simple_http_post(const std::string& user_agent, const Uri& uri, const FormParams& params);

// One request to the game server. With `dont_follow` false, 3xx answers are followed as
// GETs (a Set-Cookie replaces the cookie for the next hop) and the result's headers are the
// Set-Cookie headers of every redirect, in order, then all headers of the final answer.
PageResult singlereq(const Uri& uri, const std::optional<FormParams>& params,
                     const SingleRequestType& context, bool dont_follow);

// The page at `target`, the absolute location of a redirect that came after `hops` earlier
// redirects of the same page load: loaded and followed as singlereq does, every request
// of the chain (this first one too) checked by the redirect guard, and at most
// `max_redirects` redirects in all, the earlier ones counted.
PageResult follow_absolute_redirect(const Uri& target, const SingleRequestType& context, int hops);

// One request over TLS, no redirects; the result's headers are only its Set-Cookie and
// Location headers, in the order received.
PageResult singlereq_https(const Uri& uri, const std::optional<FormParams>& params,
                           const SingleRequestType& context);

// The game's challenge-response login. Returns the session cookie ("name=value; ..." of
// every Set-Cookie of the answer). Fails with NetworkError when the login page has no
// unique challenge, and when the game refuses the login: no redirect after the login form,
// or no cookie set by the answer.
std::string log_in(const std::string& user_agent, const Uri& baseuri, const std::string& username,
                   const std::string& password_hash);

} // namespace KoL
