// The browser's side of the proxy: the listening socket, reading the one request of an
// accepted connection, and writing its one response.
//
// Invariants: a browser connection carries exactly one request and one response, used by
// the one thread that accepted it. Malformed input is a ReadFailure value, never a wrong
// request; a body is read only as far as its framing announces, at most
// max_http_body_bytes. Reads time out after network_read_timeout().
#pragma once

#include "KoL/HttpLowlevel.hpp"
#include "KoL/HttpMessage.hpp"

#include <string>
#include <vector>

namespace KoL {

// A stream over one accepted browser connection (or any byte source). Thread use: one
// thread only.
class BrowserStream {
public:
  // Takes the accepted socket; applies the network timeouts to it.
  explicit BrowserStream(Socket socket);
  // Reads from `source`; writes go nowhere.
  explicit BrowserStream(BufferedReader::ReadSome source);
  BrowserStream(const BrowserStream&) = delete;
  BrowserStream& operator=(const BrowserStream&) = delete;

  // One line with its line end; "" at the end of the stream.
  ReadResult<std::string> read_line();
  // `count` bytes, fewer only when the stream ended.
  ReadResult<std::string> read_block(std::size_t count);
  // Writes every byte; a failing connection is ignored (the browser went away).
  void write(std::string_view bytes);
  // Closes the connection gracefully: our side first, then what the browser still sends
  // is dropped for a short bounded time, so the answer is never cut off by a reset. The
  // stream is not used afterwards.
  void close();

private:
  template <typename F>
  auto guarded(F&& read) -> ReadResult<decltype(read())>;

  Socket socket_;
  BufferedReader reader_;
};

struct RequestHead {
  HttpMethod method;
  std::string target; // the request target after the "[" / "]" repair
  HeaderList headers; // "X-HTTP-Version" first when the version word is not HTTP/1.1
};

// The request line and header lines of a request head (each line with its line end).
ReadResult<RequestHead> parseRequestHead(const std::vector<std::string>& lines);

// Reads one request: head, then the body framed by Transfer-Encoding: chunked (trailers
// appended after a computed Content-Length) or Content-Length; otherwise no body.
ReadResult<HttpRequest> receiveHTTP(BrowserStream& stream);

// The listening socket on `port`: 127.0.0.1, or every IPv4 interface when
// QUILLANE_LISTEN_PUBLIC is exactly "1". SO_KEEPALIVE, SO_REUSEADDR, backlog 128. A failing
// step prints its labelled DEBUG lines and throws; no socket stays open.
Socket mklistensocket(int port);

// Writes the status line, the header lines in list order (the version pseudo-header goes
// into the status line), an empty line, then the body. Adds no header of its own.
void respondHTTP(BrowserStream& stream, const HttpResponse& response);
void closeHTTP(BrowserStream& stream);

// The answer to a browser request that could not be read: status 400, "Content-Type"
// "text/plain; charset=UTF-8", "Cache-Control" "no-cache", body "Error getting request
// from browser: " + the failure's display text.
HttpResponse unreadable_request_response(const ReadFailure& failure);

} // namespace KoL
