// The game-server side of the wire: the connection interface `ConnFunctionsBundle` through
// which responses are read and requests written, its plain-TCP instance, the buffered line
// and block reader under every instance, outgoing socket creation and the TCP connect of the
// fast queue's connections.
//
// Invariants: reads never allocate more than they have received (a block read grows in
// bounded steps); every socket read and write has a timeout (`network_read_timeout`), so a
// silent server cannot stall a thread forever; sockets are owned by exactly one `Socket` (a UniqueFd).
#pragma once

#include "KoL/HttpMessage.hpp"
#include "KoL/UniqueFd.hpp"

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace KoL {

// Largest line any connection hands out; a longer one is a network failure.
inline constexpr std::size_t max_http_line_bytes = 1024 * 1024;

// How long one socket read or write may wait (120 s unless changed). Process-wide; tests
// shorten it. Applies to sockets created after the change.
std::chrono::milliseconds network_read_timeout();
void set_network_read_timeout(std::chrono::milliseconds timeout);

// A socket is a descriptor like any other.
using Socket = UniqueFd;

// Sets SO_RCVTIMEO and SO_SNDTIMEO to `network_read_timeout()`.
void apply_network_timeouts(int fd);

// Buffered reading over any byte source. `read_some` fills at most `capacity` bytes and
// returns how many, 0 at the end of the stream; it throws on failure. Not thread-safe: the
// owner serialises calls.
class BufferedReader {
public:
  using ReadSome = std::function<std::size_t(char* buffer, std::size_t capacity)>;

  explicit BufferedReader(ReadSome read_some) : read_some_(std::move(read_some)) {}

  // The bytes up to and including the next LF. At the end of the stream: the bytes left
  // (without LF), or nothing when none are left. A line longer than max_http_line_bytes
  // throws NetworkError.
  std::optional<std::string> read_line();
  // `count` bytes, fewer only when the stream ends first.
  std::string read_block(std::size_t count);
  // Everything up to the end of the stream; throws NetworkError beyond `max_bytes`.
  std::string read_to_end(std::size_t max_bytes);
  // Bytes already taken from the stream and not yet read, or its end already seen: the
  // next read returns without waiting on the stream.
  bool has_buffered() const { return start_ != end_ || at_end_; }

private:
  bool fill(); // false at the end of the stream
  std::size_t available() const { return end_ - start_; }
  std::string take(std::size_t count);

  ReadSome read_some_;
  // Unread bytes are data_[start_, end_). The storage is kept across reads and never
  // zeroed: a read step is 64 KiB, and clearing it for every answer cost more than the
  // rest of reading the answer.
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
};

// The connection interface of the game-server side. Texts are byte strings.
//
// Thread use: each instance documents it; the plain instance lets one thread read while
// another writes.
class ConnFunctionsBundle {
public:
  virtual ~ConnFunctionsBundle() = default;

  // Up to `count` bytes, fewer only when the stream ended. A negative count, or one above
  // max_http_body_bytes, throws InternalError and reads nothing.
  virtual std::string connGetBlock(std::int64_t count) = 0;
  // One line, always ending in LF (a CR before it stays). Nothing when the stream has ended
  // with no byte left.
  virtual std::optional<std::string> connGetLine() = 0;
  // Queues bytes for sending; nothing leaves before connFlush.
  virtual void connPut(std::string_view text) = 0;
  virtual void connFlush() = 0;
  // Everything up to the end of the stream (at most max_http_body_bytes, else
  // NetworkError); the connection is finished afterwards.
  virtual std::string connGetContents() = 0;
};

// The plain instance: a connected TCP socket with independent read and write sides. One
// thread may block in a read while another writes; each side admits one call at a time.
// A last line without LF at the end of the stream is handed out with LF appended.
class PlainConnection final : public ConnFunctionsBundle {
public:
  explicit PlainConnection(Socket socket);

  std::string connGetBlock(std::int64_t count) override;
  std::optional<std::string> connGetLine() override;
  void connPut(std::string_view text) override;
  void connFlush() override;
  // Reads to the end, then shuts both directions down.
  std::string connGetContents() override;

  // Shuts both directions down: a blocked reader sees the end of the stream, later writes
  // fail. The descriptor itself is closed by the destructor.
  void shutdown();
  int fd() const { return socket_.fd(); }
  // Whether the next read can be served without waiting on the socket.
  bool has_buffered_input();

private:
  // Constant after construction.
  Socket socket_;

  // Read side, guarded by read_mutex_.
  std::mutex read_mutex_;
  BufferedReader reader_;

  // Write side, guarded by write_mutex_.
  std::mutex write_mutex_;
  std::string pending_output_;
};

// Sends every byte (MSG_NOSIGNAL); throws std::system_error or NetworkError (timeout).
void send_all(int fd, std::string_view bytes);
// One recv into `buffer`; 0 at the end of the stream; throws on failure or timeout.
std::size_t recv_some(int fd, char* buffer, std::size_t capacity);

// A new unconnected IPv4 TCP socket with SO_KEEPALIVE, TCP_NODELAY and the network
// timeouts, created under the label "mkconnectsocket". Every outgoing connection (fast and
// slow queues, one-shot requests, TLS) starts from one.
Socket mkconnectsocket();

// The IPv4 address a connection to `host` goes to: the dotted form as it stands (no
// lookup), else the first address the lookup gives. Lookup failures are NetworkError
// "openTCPConnection: ...".
in_addr resolve_ipv4(const std::string& host);

// Judges the address a connection is about to be made to, after name resolution: it
// returns to let the connection go ahead and throws to refuse it (nothing is connected).
using ConnectCheck = std::function<void(const sockaddr_in& address)>;

// Resolves `host` with resolve_ipv4 and connects `socket` to it at `port`, after `check`
// (when given) has let that address through.
void connect_ipv4(const Socket& socket, const std::string& host, int port, const ConnectCheck& check = {});

// Host and port of an absolute URI's authority (port: explicit, else `default_port`);
// user information is ignored. InternalError when the text is no absolute URI.
struct HostPort {
  std::string host;
  int port = 80;
  bool operator==(const HostPort&) const = default;
};
HostPort authority_of(const std::string& absolute_uri, int default_port);

// The plain connection of a fast queue: connects to the host and port (80 when none) of
// the server base's authority, whatever its scheme. The socket is closed on every failure.
std::unique_ptr<PlainConnection> open_fast_connection(const std::string& server_base);

} // namespace KoL
