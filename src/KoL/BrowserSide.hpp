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
#include "KoL/Tuning.hpp"
#include "KoL/UniqueFd.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace KoL {

// Largest request body the proxy takes from the browser. Game forms are a few kilobytes;
// nothing the game asks a browser to send comes near this, and every connection may hold
// one body in memory, so the bound stays small.
inline constexpr std::size_t max_browser_body_bytes = 4 * 1024 * 1024;

// How long a browser may take to send its request: the head, then the body once the head
// is in (the reasons are with the defaults in Tuning.hpp).
struct RequestTimeLimits {
  std::chrono::milliseconds head = browser_head_deadline;
  std::chrono::milliseconds body = browser_body_deadline;
};

// How long an answered socket is kept open for its browser's close: closed once the
// browser has closed its side, after `idle` without input, after `total` in all, or once
// `max_bytes` have been dropped, whichever comes first.
struct LingerLimits {
  std::chrono::milliseconds idle = linger_idle;
  std::chrono::milliseconds total = linger_total;
  std::uint64_t max_bytes = linger_max_bytes;

  // After an answer to a request that was read.
  static LingerLimits after_answer() { return {}; }
  // After refusing a body of `announced` bytes that the browser may still be sending.
  static LingerLimits refused_body(std::uint64_t announced);
  // After answering a connection before its request was read (busy, shutting down): the
  // browser may not have sent it yet, so a quiet moment does not end the wait.
  static LingerLimits before_request() { return {linger_total, linger_total, refused_body_linger_max_bytes}; }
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
  // Closes the connection gracefully: our sending side is shut, and the socket goes to
  // LingeringSockets::shared() until its browser closes too, so the answer is never cut off
  // by a reset. Returns at once. The stream is not used afterwards.
  void close();

private:
  template <typename F>
  auto guarded(F&& read) -> ReadResult<decltype(read())>;
  // One read from the socket, waiting at most until the current deadline.
  std::size_t receive(char* buffer, std::size_t capacity);

  RequestTimeLimits limits_;
  std::chrono::steady_clock::time_point deadline_;
  bool deadline_passed_ = false;
  LingerLimits linger_; // how the close keeps the socket open
  Socket socket_;
  BufferedReader reader_;
};

// Browser connections whose answer is out and whose sending side is shut, kept open until
// their browsers close them too (within each one's LingerLimits), so that what a browser
// still sends draws no reset that could cut off the answer. This is the one place where a
// browser socket waits for its close: one thread "vrn:linger" looks at all of them every
// `sweep_period` while any is kept (a read each: the browser's close, bytes to drop, or
// nothing yet), so a lingering socket is closed in time whatever the connection threads
// do, the thread that answered is free at once, and a browser's close costs no wake-up of
// its own. The watcher sleeps with nothing kept; the first socket kept wakes it.
// Thread use: `keep`, `size` and `wait_until_empty` from any thread; one mutex. The watching
// thread starts with the first kept socket.
class LingeringSockets {
public:
  // The one set of the program. Never destroyed.
  static LingeringSockets& shared();

  explicit LingeringSockets(std::size_t max_kept = max_lingering_sockets,
                            std::chrono::milliseconds sweep_period = linger_sweep_period);
  // Stops the watching thread and closes what is still kept.
  ~LingeringSockets();
  LingeringSockets(const LingeringSockets&) = delete;
  LingeringSockets& operator=(const LingeringSockets&) = delete;

  // Takes the socket, whose sending side is shut, and keeps it within `limits`. Closes it
  // at once when `max_kept` sockets are kept or no thread can watch it.
  void keep(Socket socket, LingerLimits limits = {});
  std::size_t size() const;
  // Waits until no socket is kept, never past `deadline`; true when none is.
  bool wait_until_empty(std::chrono::steady_clock::time_point deadline);

private:
  struct Kept {
    Socket socket;
    LingerLimits limits;
    std::chrono::steady_clock::time_point last_input;
    std::chrono::steady_clock::time_point ends;
    std::uint64_t dropped = 0;
    std::chrono::steady_clock::time_point due() const;
  };
  // The watching thread: sweeps the kept sockets every sweep period, or sleeps while none is.
  void watch();
  // Waits, with `lock` held, until the next sweep is due or the end.
  void wait_for_sweep(std::unique_lock<std::mutex>& lock);
  // Drops what arrived on each kept socket and moves the finished ones to `finished`; true
  // when a socket had more to drop than one sweep reads. Caller holds mutex_.
  bool sweep(std::vector<Socket>& finished);

  // Constant after construction.
  const std::size_t max_kept_;
  const std::chrono::milliseconds sweep_period_;

  mutable std::mutex mutex_;
  std::condition_variable emptied_;
  std::condition_variable wake_; // the watcher: a socket kept while it sleeps, a full set, the end
  std::vector<Kept> kept_;       // guarded by mutex_
  bool watcher_idle_ = false;    // guarded by mutex_: asleep with nothing kept
  bool sweep_now_ = false;       // guarded by mutex_: the set is half full
  bool stopping_ = false;        // guarded by mutex_
  std::thread watcher_;          // started under mutex_ by the first `keep`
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
// QUILLANE_LISTEN_PUBLIC is exactly "1". SO_KEEPALIVE, SO_REUSEADDR, listen_backlog. A failing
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
