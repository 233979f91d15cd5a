// The fast request queue: jobs are written pipelined on one kept plain-TCP connection to the
// game server (or the upstream proxy) at a time, and a reader thread per connection answers
// them in the order they were written.
//
// Invariants:
// - At most `max_requests_per_connection` requests are written on one connection; the
//   response to the last of them ends it.
// - A connection is replaced after its last allowed response, after a failed read or write,
//   after a response that ends the connection (a "close" token in any letter case, an
//   HTTP/1.0 answer without keep-alive, a body delimited by the close), and, before the next
//   request, when nothing has arrived on it for longer than `max_idle`, or when it has been
//   idle (no answer due for at least `closed_check_idle`) and the game has closed it
//   meanwhile (or sent something no request asked for). A busy connection is never asked.
// - Every job receives exactly one result, and only the answer read for it: an answer that
//   is not an HTTP answer (no status line, broken framing) ends its connection, and every
//   job written on that connection behind it fails, since the bytes that follow can no
//   longer be matched to requests.
// - Jobs still outstanding on a replaced connection are written again on its successor
//   when that is safe: never written, written behind an answer that announced the close (a
//   server does not process what is pipelined behind such an answer), or GET/HEAD. Other
//   requests that may have reached the game are failed, never sent twice. When the
//   successor cannot be opened, every outstanding job gets that failure and the next job
//   tries a new connection.
// - A GET or HEAD whose connection turns out closed before any byte of its answer arrived
//   (the game's close crossed the request on the wire, after the check above) is sent once
//   more on a fresh connection; a second such failure is its result. Other methods get the
//   failure.
// - Jobs are written by the thread that submits them, under the queue's state; a queue has
//   no thread of its own besides one reader per open connection.
// - Each connection is its own object: a reader only ever changes its own connection's
//   bookkeeping, and it replaces the queue's current connection only when that is its own.
// - The reader never writes on the pipelined connection: interim 100 and 417 answers are
//   not answered by re-sending, which would break the order of the answers.
#pragma once

#include "KoL/RequestQueue.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace KoL {

// How reading an answer on a pipelined connection failed.
enum class ReadFault {
  // The stream ended (or was reset) before any byte of the answer: the game had closed
  // the connection, so nothing of this request was answered.
  ClosedBeforeAnswer,
  // Bytes arrived that are not an HTTP answer, or its framing is broken: the stream can no
  // longer be matched to the requests written on it.
  Unreadable,
  // Anything else: the stream ended inside an answer, a timeout, a local failure.
  Broken,
};

struct FastReadFailure {
  ReadFault fault = ReadFault::Broken;
  std::exception_ptr failure; // what the job is told
};

// One connection of a fast queue as the queue drives it. One thread writes requests while
// another reads responses at the same time.
class FastLink {
public:
  virtual ~FastLink() = default;
  // Writes the request head and body and flushes. Throws on failure.
  virtual void send_request(const HttpRequest& request) = 0;
  // Writes the request without flushing, so that requests queued together leave in one
  // write; `flush` sends what was written. A link without a buffer sends at once.
  virtual void write_request(const HttpRequest& request) { send_request(request); }
  virtual void flush() {}
  // Reads the response to `request`, which was written earlier: the response, or how and
  // why it could not be read.
  virtual std::variant<HttpResponse, FastReadFailure> read_response(const HttpRequest& request) = 0;
  // Ends both directions, so that a blocked read returns.
  virtual void shutdown() = 0;
  // Waits at most `limit` for input on the stream: bytes, its end or a failure, or a call
  // of `wake_input_wait`. False when the link cannot wait on its stream; the reader then
  // waits for its next job instead.
  virtual bool wait_for_input(std::chrono::milliseconds limit) {
    (void)limit;
    return false;
  }
  // Ends a `wait_for_input` in progress, or the next one. Any thread.
  virtual void wake_input_wait() {}
  // Asked only while no answer is due on the link (its reader is not reading): whether the
  // peer has ended the stream, or anything at all is waiting to be read (on a TLS stream
  // that would be a close_notify; on any stream, bytes no request asked for), so that the
  // link must not carry another request. Never waits.
  virtual bool closed_while_idle() { return false; }
};

// Opens a new connection, or throws the reason it could not.
using FastConnector = std::function<std::unique_ptr<FastLink>()>;

struct FastQueueOptions {
  int max_requests_per_connection = 80;
  std::chrono::milliseconds max_idle{60'000};
  // A connection with no answer due for at least this long is asked whether the game has
  // closed it before a request is written on it (one poll without waiting, about a
  // microsecond); requests that follow each other more closely cost nothing. Games close
  // kept connections after seconds (Apache 5 s, nginx 75 s, or 1 s when set so).
  std::chrono::milliseconds closed_check_idle{10};
  std::chrono::milliseconds result_wait_limit = default_result_wait_limit;
  // The clock that measures idleness; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Whether the connection must not carry another request after `response` to `request`:
// the answer announces the close (below), or its body runs to the end of the stream.
bool response_ends_connection(const HttpRequest& request, const HttpResponse& response);
// Whether the answer says that the server closes the connection after it, so it has not
// processed anything written behind it: a Connection header with a "close" token (any
// letter case), or an answer in a version other than HTTP/1.1 without a "keep-alive" token.
bool response_announces_close(const HttpResponse& response);

// The pipelined connection of the plain instance, on an open stream.
std::unique_ptr<FastLink> make_plain_fast_link(const std::string& server_base);

class FastQueue final : public RequestQueue {
public:
  // A queue whose connections come from `connect`. Opens nothing yet: the first job does.
  FastQueue(FastConnector connect, FastQueueOptions options = {});
  // Closes the queue (below).
  ~FastQueue() override;
  FastQueue(const FastQueue&) = delete;
  FastQueue& operator=(const FastQueue&) = delete;

  // Writes the job on the current connection (opening one when there is none, or when it
  // has been idle too long) and returns; never waits for the answer. Runs on the caller's
  // thread, so jobs submitted one after another by a thread go out in that order.
  void submit(ServerJob job) override;
  // The jobs go out in one write on one connection (while the connection's limit allows).
  void submit_all(std::vector<ServerJob> jobs) override;
  // Later jobs fail at once ("request queue closed"); the current connection's reader
  // answers the jobs already written on it, then ends and the connection is closed.
  void close() override;
  std::chrono::milliseconds result_wait_limit() const override;

  struct Core; // the state shared with the worker and reader threads

private:
  std::shared_ptr<Core> core_;
};

// A fast queue for the server session's upstream key (the game server's base URI, or
// "proxy://" + the upstream proxy's address + "/"): every connection goes to that authority
// in plain TCP.
std::shared_ptr<RequestQueue> connchan(const std::string& server_base);

} // namespace KoL
