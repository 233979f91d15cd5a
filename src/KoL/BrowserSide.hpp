// The browser's side of the proxy: the listening socket, reading the one request of an
// accepted connection, and writing its one response.
//
// Invariants: a browser connection carries exactly one request and one response, used by
// the one thread that accepted it. Malformed input is a ReadFailure value, never a wrong
// request; a body is read only as far as its framing announces, at most
// max_browser_body_bytes, and a larger one is refused before any of it is read. The head
// of a request over a socket must arrive within a total deadline, and its body within a
// second one, however the bytes trickle in; writes time out after network_read_timeout().
#pragma once

#include "KoL/HttpLowlevel.hpp"
#include "KoL/HttpMessage.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <vector>

namespace KoL {

// Largest request body the proxy takes from the browser. Game forms are a few kilobytes;
// nothing the game asks a browser to send comes near this, and every connection may hold
// one body in memory, so the bound stays small.
inline constexpr std::size_t max_browser_body_bytes = 4 * 1024 * 1024;

// How long a browser may take to send its request. The head deadline is above the 10 s
// after which browsers give up a connection they opened ahead of need, so such a
// connection is closed by the browser, not cut off under a request it is just sending; and
// it is short enough that a connection which sends nothing, or a byte now and then, gives
// its place back soon. The body gets its own deadline once the head is in: a form that
// small arrives in milliseconds on any network a player uses.
struct RequestTimeLimits {
  std::chrono::milliseconds head{std::chrono::seconds(15)};
  std::chrono::milliseconds body{std::chrono::seconds(30)};
};

// The failures with an answer of their own (unreadable_request_response).
ReadFailure request_deadline_failure();   // the head or body did not arrive in time
ReadFailure request_body_too_large_failure(); // announced or chunked body above the bound

// A stream over one accepted browser connection (or any byte source). Thread use: one
// thread only.
class BrowserStream {
public:
  // Takes the accepted socket; applies the network timeouts to it for writes and starts the
  // head deadline.
  explicit BrowserStream(Socket socket, RequestTimeLimits limits = {});
  // Reads from `source`; writes go nowhere.
  explicit BrowserStream(BufferedReader::ReadSome source);
  BrowserStream(const BrowserStream&) = delete;
  BrowserStream& operator=(const BrowserStream&) = delete;

  // One line with its line end; "" at the end of the stream.
  ReadResult<std::string> read_line();
  // `count` bytes, fewer only when the stream ended.
  ReadResult<std::string> read_block(std::size_t count);
  // The head is in: from now on reads run against the body deadline.
  void begin_body();
  // The browser is still sending a body that will not be read (it was refused): the close
  // may read and drop up to `bytes` of it, so the refusal reaches the browser, not a reset.
  void expect_unread_body(std::uint64_t bytes);
  // Writes every byte; a failing connection is ignored (the browser went away).
  void write(std::string_view bytes);
  // Closes the connection gracefully: our side first, then what the browser still sends
  // is dropped for a short bounded time, so the answer is never cut off by a reset. While
  // a sweeper runs, that wait is handed to LingeringSockets and the close returns at once
  // (not for a refused body still arriving). The stream is not used afterwards.
  void close();

private:
  template <typename F>
  auto guarded(F&& read) -> ReadResult<decltype(read())>;
  // One read from the socket, waiting at most until the current deadline.
  std::size_t receive(char* buffer, std::size_t capacity);

  RequestTimeLimits limits_;
  std::chrono::steady_clock::time_point deadline_;
  bool deadline_passed_ = false;
  std::uint64_t linger_bytes_; // how much the close may still read and drop
  Socket socket_;
  BufferedReader reader_;
};

// Browser connections whose answer is out and whose sending side is shut, kept open until
// their browsers close them too, so that what a browser still sends draws no reset that
// could cut off the answer. Held here rather than by a thread waiting on each one: a
// browser's close then wakes nobody; the accept loop looks at them whenever it wakes, and
// at the latest when one of them is due. The bounds are those of the close itself: at most
// linger_idle without input, linger_total in all, linger_max_bytes dropped.
// Thread use: any thread; one mutex.
class LingeringSockets {
public:
  // The one set of the program. Never destroyed.
  static LingeringSockets& shared();

  LingeringSockets();
  ~LingeringSockets();
  LingeringSockets(const LingeringSockets&) = delete;
  LingeringSockets& operator=(const LingeringSockets&) = delete;

  // While at least one sweeper is registered, `adopt` takes sockets: the accept loop
  // registers itself while it runs, since it is what sweeps them in time.
  void add_sweeper();
  void remove_sweeper();
  // Takes the socket (its sending side already shut) and returns true; false when no
  // sweeper runs or `max_kept` sockets are kept, and the caller lingers itself.
  bool adopt(Socket& socket);
  // Drops what arrived on the kept sockets, and closes those whose browser has closed,
  // that failed, or whose time is up.
  void sweep();
  // How long until the next kept socket is due; none when none is kept.
  std::optional<std::chrono::milliseconds> time_to_next_due() const;
  std::size_t size() const;

  static constexpr std::size_t max_kept = 64;
  // The longest a socket is kept.
  static const std::chrono::milliseconds longest;

private:
  struct Kept {
    Socket socket;
    std::chrono::steady_clock::time_point last_input;
    std::chrono::steady_clock::time_point ends;
    std::uint64_t dropped = 0;
  };

  mutable std::mutex mutex_;
  std::vector<Kept> kept_; // guarded by mutex_
  int sweepers_ = 0;       // guarded by mutex_
  const int ready_;        // epoll set of the kept sockets: which have input or ended
};

// The request target with every byte a URI may not hold percent-encoded (upper-case hex):
// "[" and "]", blanks and control bytes, `"` `<` `>` `\` `^` backquote `{` `|` `}`, bytes from
// 0x7F up, a "%" not followed by two hex digits, and every "#" after the first. Valid "%"
// escapes and every other byte are kept.
std::string repair_request_target(std::string_view target);

struct RequestHead {
  HttpMethod method;
  std::string target; // the request target after repair_request_target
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

// The answer to a browser request that could not be read: "Content-Type"
// "text/plain; charset=UTF-8", "Cache-Control" "no-cache", body "Error getting request
// from browser: " + the failure's display text. Status 413 for a body above the bound, 408
// for a request that did not arrive in time (browsers send such a request again on a new
// connection), 400 otherwise.
HttpResponse unreadable_request_response(const ReadFailure& failure);

} // namespace KoL
