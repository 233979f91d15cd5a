// Request construction and the one-shot senders (plain, through the upstream proxy, TLS).
//
// Invariants: each one-shot request opens its own connection and closes it after one
// response; the upstream proxy setting is read afresh for every request; an https request
// through the upstream proxy goes inside a CONNECT tunnel, with TLS verified for the
// server's own name, never in clear text.
#include "KoL/OneShot.hpp"

#include "KoL/Console.hpp"
#include "KoL/HttpLowlevel.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/ResponseReader.hpp"
#include "KoL/TlsConnection.hpp"
#include "KoL/Util.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace KoL {

namespace {

constexpr const char* proxy_setting = "QUILLANE_USE_PROXY_SERVER";
// Longest answer head to CONNECT that is read.
constexpr std::size_t max_tunnel_answer_head_bytes = 64 * 1024;

int default_port(const Uri& uri) {
  return uri.scheme() && iequals(*uri.scheme(), "https") ? 443 : 80;
}

int effective_port(const Uri& uri) {
  if (uri.port_text() && !uri.port_text()->empty()) return uri.port().value_or(-1);
  return default_port(uri);
}

// "host" or "host:port", as the URI names them.
std::string authority_text(const Uri& uri) {
  std::string out = uri.host();
  if (uri.port_text() && !uri.port_text()->empty()) out += ":" + *uri.port_text();
  return out;
}

void put_header_first(HeaderList& headers, const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
  // Behind the version pseudo-header, which must stay first.
  auto at = headers.begin();
  if (at != headers.end() && at->name == version_pseudo_header) ++at;
  headers.insert(at, {name, value});
}

// "host" or "host:port" split at a trailing decimal port.
RequestTarget split_host_port(const std::string& authority, int fallback_port) {
  const auto colon = authority.rfind(':');
  if (colon != std::string::npos && colon + 1 < authority.size() &&
      authority.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
      authority.size() - colon - 1 <= 5) {
    const int port = std::stoi(authority.substr(colon + 1));
    if (port > 0 && port <= 65535) return {authority.substr(0, colon), port};
  }
  if (colon != std::string::npos && colon + 1 == authority.size()) {
    return {authority.substr(0, colon), fallback_port};
  }
  return {authority, fallback_port};
}

// The scheme is compared without regard to letter case: "HTTPS:" names TLS as well, and
// such a URI must never travel in clear text.
bool is_https(const std::string& uri_text) {
  return uri_text.size() >= 6 && iequals(std::string_view(uri_text).substr(0, 6), "https:");
}

// The upstream proxy's host and port (80 when none) from the setting's value.
HostPort proxy_address(const std::string& setting) { return authority_of("proxy://" + setting + "/", 80); }

// A name that may stand in a CONNECT line and a Host header: no blank, control byte or
// byte above 126, so the proxy reads exactly one target.
void check_tunnel_host(const std::string& host) {
  const bool clean = !host.empty() && std::none_of(host.begin(), host.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte >= 0x7F;
  });
  if (!clean) throw QuillaneException::network("cannot open a tunnel to the host " + quote_text(host));
}

// The proxy's answer head to CONNECT, read one byte at a time so that nothing that follows
// it (the server's side of the tunnel) is taken from the socket.
std::string read_tunnel_answer_head(const Socket& socket) {
  std::string head;
  char byte = 0;
  while (!head.ends_with("\r\n\r\n") && !head.ends_with("\n\n")) {
    if (head.size() >= max_tunnel_answer_head_bytes) {
      throw QuillaneException::network("the upstream proxy's answer to CONNECT is longer than " +
                                       std::to_string(max_tunnel_answer_head_bytes) + " bytes");
    }
    if (recv_some(socket.fd(), &byte, 1) == 0) {
      throw QuillaneException::network("the upstream proxy closed the connection before the tunnel was open");
    }
    head += byte;
  }
  return head;
}

// A socket connected through the upstream proxy's CONNECT tunnel to port 443 of `host`.
// Only a 2xx answer opens the tunnel; any other answer is a NetworkError that shows the
// proxy's status line.
Socket open_proxy_tunnel(const std::string& proxy, const std::string& host) {
  check_tunnel_host(host);
  const HostPort via = proxy_address(proxy);
  Socket socket = mkconnectsocket();
  connect_ipv4(socket, via.host, via.port);
  const std::string target = host + ":443";
  send_all(socket.fd(), "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  const std::string head = read_tunnel_answer_head(socket);
  const std::string status_line = head.substr(0, head.find_first_of("\r\n"));
  // "HTTP/1.x 2xx reason": the status code is the second word.
  const std::vector<std::string> words = split_head_words(status_line);
  const bool opened = words.size() >= 2 && words[0].starts_with("HTTP/") && words[1].size() == 3 &&
                      words[1][0] == '2' && std::all_of(words[1].begin(), words[1].end(), [](char c) {
                        return std::isdigit(static_cast<unsigned char>(c)) != 0;
                      });
  if (!opened) {
    throw QuillaneException::network("the upstream proxy did not open a tunnel to " + target + ": " +
                                     quote_text(status_line));
  }
  return socket;
}

// Through the upstream proxy the connection goes to the proxy, which resolves the name
// itself: the nearest we can judge is the address the name has here.
void check_through_proxy(const ConnectCheck& check, const std::string& host, int port) {
  if (!check) return;
  std::optional<in_addr> resolved;
  try {
    resolved = resolve_ipv4(host);
  } catch (const QuillaneException&) {
    return; // a name only the proxy knows
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr = *resolved;
  check(address);
}

// Writes the request on an open TLS connection and reads its answer; the close
// notification goes out on every path.
ReadResult<HttpResponse> tls_exchange(TlsConnection& conn, const HttpRequest& request) {
  conn.connPut(render_request_head(request));
  conn.connPut(request.body);
  conn.connFlush();
  ReadResult<HttpResponse> result = [&] {
    try {
      return read_response(conn, request);
    } catch (...) {
      conn.close_notify();
      throw;
    }
  }();
  conn.close_notify();
  return result;
}

OneShotAnswer answer_of(const Uri& uri, HttpResponse response) {
  OneShotAnswer answer{uri, std::move(response.body), {}, response.code.number()};
  for (Header& h : response.headers) answer.headers.emplace_back(h.name, std::move(h.value));
  return answer;
}

OneShotAnswer finish(const std::string& label, const Uri& uri,
                     ReadResult<HttpResponse> result) {
  if (const ReadFailure* failure = std::get_if<ReadFailure>(&result)) {
    const std::string text = display_text(*failure);
    console_line(label + ": " + text);
    throw QuillaneException::internal(label + "[" + text + "]");
  }
  return answer_of(uri, std::move(std::get<HttpResponse>(result)));
}

} // namespace

bool same_origin_server(const Uri& base, const Uri& target) {
  return target.has_authority() && iequals(base.host(), target.host()) &&
         effective_port(base) == effective_port(target);
}

std::pair<Uri, HttpRequest> makeRequest(bool http10, const std::string& user_agent,
                                        const std::optional<SessionCookie>& cookie,
                                        const Uri& uri, const std::optional<FormParams>& params,
                                        bool proxy_form) {
  HttpRequest request;
  if (cookie && same_origin_server(cookie->server_base, uri)) {
    request.headers.push_back({"Cookie", cookie->value});
  }
  request.headers.push_back({"User-Agent", user_agent});
  if (params) {
    request.method = {MethodKind::POST, {}};
    request.body = form_encode(*params);
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.headers.push_back({"Content-Length", std::to_string(request.body.size())});
  } else {
    request.method = {MethodKind::GET, {}};
  }
  if (proxy_form) {
    request.uri = uri.text();
    if (!find_header(request.headers, "Host")) {
      request.headers.push_back({"Host", authority_text(uri)});
    }
  } else {
    request.uri = uri.path_and_query();
    if (uri.fragment()) request.uri += "#" + *uri.fragment();
    put_header_first(request.headers, "Host", authority_text(uri));
  }
  if (http10) set_message_version(request.headers, "HTTP/1.0");
  return {uri, std::move(request)};
}

RequestTarget request_authority(const HttpRequest& request) {
  if (const std::optional<std::string> host = find_header(request.headers, "Host")) {
    return split_host_port(*host, 80);
  }
  const HostPort hp = authority_of(request.uri, 80);
  return {hp.host, hp.port};
}

ReadResult<HttpResponse> send_plain_request(const HttpRequest& request, const ConnectCheck& check) {
  const std::optional<std::string> proxy = get_env_setting(proxy_setting);
  RequestTarget target;
  if (proxy) {
    if (is_https(request.uri)) {
      throw QuillaneException::network(
          "refusing to send an https request in clear text to the upstream proxy " +
          quote_text(*proxy));
    }
    const RequestTarget own = request_authority(request);
    check_through_proxy(check, own.host, own.port);
    const HostPort hp = proxy_address(*proxy);
    target = {hp.host, hp.port};
  } else {
    target = request_authority(request);
  }
  Socket socket = mkconnectsocket();
  connect_ipv4(socket, target.host, target.port, proxy ? ConnectCheck{} : check);
  PlainConnection conn(std::move(socket));

  HttpRequest sent = request;
  put_header_first(sent.headers, "Connection", "close");
  conn.connPut(render_request_head(sent));
  conn.connPut(sent.body);
  conn.connFlush();
  ReadResult<HttpResponse> result = read_response(conn, sent);
  conn.shutdown();
  return result;
}

ReadResult<HttpResponse> send_tls_request(const HttpRequest& request, const ConnectCheck& check) {
  const RequestTarget target = request_authority(request);
  // open_tls_connection's set-up, with the check between the lookup and the connect.
  Socket socket = mkconnectsocket();
  connect_ipv4(socket, target.host, 443, check);
  const std::unique_ptr<TlsConnection> conn = start_tls(std::move(socket), target.host);
  return tls_exchange(*conn, request);
}

ReadResult<HttpResponse> send_tls_request_through_proxy(const HttpRequest& request,
                                                        const std::string& proxy,
                                                        const ConnectCheck& check) {
  const RequestTarget target = request_authority(request);
  check_through_proxy(check, target.host, 443);
  // The proxy only carries bytes: the name checked and sent as SNI is the server's own.
  const std::unique_ptr<TlsConnection> conn = start_tls(open_proxy_tunnel(proxy, target.host), target.host);
  return tls_exchange(*conn, request);
}

OneShotAnswer doHTTPreq(const std::pair<Uri, HttpRequest>& request, const ConnectCheck& check) {
  const std::optional<std::string> proxy = get_env_setting(proxy_setting);
  const bool tls = is_https(request.first.text());
  return finish("doHTTPreq", request.first,
                tls ? (proxy ? send_tls_request_through_proxy(request.second, *proxy, check)
                             : send_tls_request(request.second, check))
                    : send_plain_request(request.second, check));
}

OneShotAnswer doHTTPSreq(const std::pair<Uri, HttpRequest>& request) {
  return finish("doHTTPSreq", request.first, send_tls_request(request.second));
}

} // namespace KoL
