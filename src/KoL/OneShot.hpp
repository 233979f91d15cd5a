// Request construction and one-shot requests: `makeRequest` builds every request the proxy
// sends to the game (absolute URI in the request line, Host header, optional Cookie, form
// body); `doHTTPreq` and `doHTTPSreq` send one request on a connection of its own and
// return the answer.
//
// Invariants: the Cookie header goes only to the host and port of the game server base it
// belongs to. An https URI never travels in clear text to the upstream proxy: it goes
// through a CONNECT tunnel, with TLS to the server inside it. A one-shot request shares
// nothing with other requests and runs on the caller's thread.
#pragma once

#include "KoL/HttpLowlevel.hpp"
#include "KoL/HttpMessage.hpp"
#include "KoL/Uri.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace KoL {

// The browser's session cookie and the game server base it belongs to.
struct SessionCookie {
  std::string value;
  Uri server_base;
};

// True when `target` names the same host (any letter case) and the same port (explicit, or
// the scheme's default) as `base`.
bool same_origin_server(const Uri& base, const Uri& target);

// The request for `uri`: GET without parameters, POST with their form encoding (an empty
// list too). Headers in order: Cookie (only when `cookie` belongs to the URI's server),
// User-Agent, then for POST Content-Type and Content-Length, then Host. `proxy_form`: the
// absolute URI stays in the request line (Host appended); otherwise the request line has
// the path and query and Host comes first. `http10`: the request line ends in HTTP/1.0.
std::pair<Uri, HttpRequest> makeRequest(bool http10, const std::string& user_agent,
                                        const std::optional<SessionCookie>& cookie,
                                        const Uri& uri, const std::optional<FormParams>& params,
                                        bool proxy_form);

// Host and port a request goes to: its Host header, else its URI's authority (port 80
// when none is named).
struct RequestTarget {
  std::string host;
  int port = 80;
};
RequestTarget request_authority(const HttpRequest& request);

// What a one-shot request returns: the URI handed in, the body, the header pairs in order,
// the status number.
struct OneShotAnswer {
  Uri uri;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int code = 0;
};

// `check`, when given, judges the address of the request's own host and port before any
// connection is made (ConnectCheck): the address connected to, or, through the upstream
// proxy, the address the host resolves to here (a host that does not resolve here is left
// to the proxy).

// One plain exchange: to QUILLANE_USE_PROXY_SERVER when set (an https URI is then refused
// with NetworkError), else to the request's authority; "Connection: close" first.
ReadResult<HttpResponse> send_plain_request(const HttpRequest& request, const ConnectCheck& check = {});
// One TLS exchange with port 443 of the request's host.
ReadResult<HttpResponse> send_tls_request(const HttpRequest& request, const ConnectCheck& check = {});
// The same through the upstream proxy named by `proxy` (host, optionally ":" and a port,
// 80 when none): "CONNECT host:443" opens a tunnel, then TLS inside it is verified for the
// request's host (SNI and certificate name), never for the proxy. A proxy that answers
// anything but 2xx gives NetworkError with its status line.
ReadResult<HttpResponse> send_tls_request_through_proxy(const HttpRequest& request,
                                                        const std::string& proxy,
                                                        const ConnectCheck& check = {});

// An https URI (scheme in any letter case) goes over TLS: straight to the server, or
// through the upstream proxy's tunnel when QUILLANE_USE_PROXY_SERVER is set. Any other URI
// goes plain (to the proxy when set). A read failure prints "doHTTPreq: " + its text and
// throws InternalError "doHTTPreq[" + text + "]"; connection failures are thrown unchanged.
OneShotAnswer doHTTPreq(const std::pair<Uri, HttpRequest>& request, const ConnectCheck& check = {});
// Always TLS straight to the server; texts "doHTTPSreq: " and "doHTTPSreq[".
OneShotAnswer doHTTPSreq(const std::pair<Uri, HttpRequest>& request);

} // namespace KoL
