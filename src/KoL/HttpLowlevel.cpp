// Plain connections to the game server: sockets, the buffered reader, the plain instance of
// ConnFunctionsBundle, outgoing socket creation and the fast queue's TCP connect.
//
// Invariants: every socket is created with SO_KEEPALIVE, TCP_NODELAY and the read/write timeouts; a
// socket that fails half-way through set-up is closed before the failure travels on.
#include "KoL/HttpLowlevel.hpp"

#include "KoL/Console.hpp"
#include "KoL/HttpMessage.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Uri.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace KoL {

namespace {

// Carries bytes between blocking IPv4 sockets and the line and block reads of HTTP handling.
// open_fast_connection creates a socket with its options and timeouts, resolves the authority,
// connects, and hands the socket to a PlainConnection. Input flows through a BufferedReader, which
// keeps surplus bytes for the next read, so one stream can hold several answers; output collects
// in pending_output_ until connFlush. Reads and writes take separate mutexes, so one thread can
// send while another waits for input. The timeout is process-wide but is copied into a socket when
// its options are applied.
std::atomic<std::int64_t> read_timeout_ms{120'000};

// Step size of block reads: memory grows with what arrived, never with what was announced.
constexpr std::size_t read_step_bytes = 64 * 1024;

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Reports the current setting in whole seconds: 120000 ms reads as 120 s, 1500 ms as 1 s.
[[noreturn]] void throw_timeout() {
  throw QuillaneException::network("no data from the peer within " +
                                   std::to_string(network_read_timeout().count() / 1000) + " s");
}

// Must run before the count is converted to size_t, where a negative value would turn into a huge
// one.
void check_block_count(std::int64_t count) {
  if (count < 0 || static_cast<std::uint64_t>(count) > max_http_body_bytes) {
    throw QuillaneException::internal("connGetBlock: invalid count " + std::to_string(count));
  }
}

} // namespace

std::chrono::milliseconds network_read_timeout() {
  return std::chrono::milliseconds(read_timeout_ms.load());
}

// Affects sockets set up afterwards; an existing socket keeps its old limits until
// apply_network_timeouts is called on it again.
void set_network_read_timeout(std::chrono::milliseconds timeout) {
  read_timeout_ms.store(timeout.count());
}

// Splits the milliseconds for the kernel: 1500 becomes 1 s and 500000 µs. A setting of 0 gives a
// zero timeval, which means waiting without a limit.
void apply_network_timeouts(int fd) {
  const auto ms = network_read_timeout().count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) throw_errno("SO_RCVTIMEO");
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) throw_errno("SO_SNDTIMEO");
}

// ---------------------------------------------------------------------------------------
// BufferedReader

bool BufferedReader::fill() {
  if (at_end_) return false;
  // With nothing unread, going back to offset 0 regains the whole buffer without copying.
  if (start_ == end_) {
    start_ = end_ = 0;
  }
  if (capacity_ - end_ < read_step_bytes) {
    const std::size_t kept = end_ - start_;
    // With capacity 131072, start 60000 and end 70000, only 61072 bytes are free at the back, but
    // moving the 10000 unread bytes to the front leaves 121072, so no allocation is needed. The
    // ranges may overlap, hence memmove.
    if (start_ > 0 && capacity_ - kept >= read_step_bytes) {
      std::memmove(data_.get(), data_.get() + start_, kept);
    } else {
      // Doubling keeps repeated growth cheap, and the second term guarantees room for one step. An
      // empty buffer starts at 65536 bytes; a full one of that size grows to 131072.
      const std::size_t capacity = std::max(capacity_ * 2, kept + read_step_bytes);
      std::unique_ptr<char[]> grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (kept > 0) std::memcpy(grown.get(), data_.get() + start_, kept);
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    start_ = 0;
    end_ = kept;
  }
  const std::size_t got = read_some_(data_.get() + end_, read_step_bytes);
  end_ += got;
  if (got == 0) at_end_ = true;
  return got > 0;
}

// The caller must ensure that count does not exceed available(); nothing is checked here.
std::string BufferedReader::take(std::size_t count) {
  std::string out(data_.get() + start_, count);
  start_ += count;
  return out;
}

// Returns the line including its line feed. At the end of the stream an unterminated rest comes
// back as it is, and the call after that returns nullopt.
std::optional<std::string> BufferedReader::read_line() {
  std::size_t searched = 0;
  for (;;) {
    // Recomputed on each pass because fill may have moved the data. searched is relative to
    // start_, so it stays valid and bytes already scanned are skipped.
    const char* from = data_.get() + start_ + searched;
    const void* lf = available() > searched ? std::memchr(from, '\n', available() - searched) : nullptr;
    if (lf != nullptr) {
      return take(static_cast<std::size_t>(static_cast<const char*>(lf) - (data_.get() + start_)) + 1);
    }
    searched = available();
    if (searched > max_http_line_bytes) {
      throw QuillaneException::network("line longer than " + std::to_string(max_http_line_bytes) +
                                       " bytes");
    }
    if (!fill()) {
      if (available() == 0) return std::nullopt;
      return take(available());
    }
  }
}

// Returns fewer than count bytes only when the stream ends first, so the caller has to compare the
// size. For count 100000 with 65536 bytes buffered, the first pass takes all of those and later
// passes the other 34464; anything beyond stays buffered for the next read.
std::string BufferedReader::read_block(std::size_t count) {
  // Room for the whole block at once: growing by read steps copied a large page over and
  // over. Only up to a bound, since `count` comes from the peer.
  constexpr std::size_t reserved_at_most = 8 * 1024 * 1024;
  std::string out;
  out.reserve(std::min(count, reserved_at_most));
  while (out.size() < count) {
    if (available() == 0 && !fill()) break;
    const std::size_t n = std::min(count - out.size(), available());
    out.append(data_.get() + start_, n);
    start_ += n;
  }
  return out;
}

std::string BufferedReader::read_to_end(std::size_t max_bytes) {
  std::string out;
  for (;;) {
    out.append(data_.get() + start_, available());
    // Marks the buffer as consumed, so the next fill reuses it from the front and the buffer
    // itself does not grow with the body.
    start_ = end_;
    if (out.size() > max_bytes) {
      throw QuillaneException::network("body longer than " + std::to_string(max_bytes) + " bytes");
    }
    if (!fill()) return out;
  }
}

// ---------------------------------------------------------------------------------------
// Socket I/O

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // would by default end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On a blocking socket this is how an expired SO_SNDTIMEO shows up.
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw_timeout();
      throw_errno("send");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns 0 when the peer has ended its stream. A reset or an expired receive timeout throws
// instead.
std::size_t recv_some(int fd, char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, capacity, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw_timeout();
    throw_errno("recv");
  }
}

// ---------------------------------------------------------------------------------------
// PlainConnection

PlainConnection::PlainConnection(Socket socket)
    : socket_(std::move(socket)),
      reader_([fd = socket_.fd()](char* buffer, std::size_t capacity) {
        // The kept game connection carries pipelined requests, and a server may write an
        // answer's head and body in separate sends with Nagle's algorithm on: its body then
        // waits for our acknowledgement of the head, which the kernel would delay by about
        // 40 ms. Quick acknowledgement is not sticky, so it is asked for before every read
        // that has to wait; bytes already here are taken without the extra call.
        for (;;) {
          // Here EAGAIN means only that nothing has arrived yet, not that a timeout has expired,
          // so it leads to the waiting read below. A result of 0 is the end of the stream and is
          // passed on.
          const ssize_t n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("recv");
          break;
        }
        // The result is ignored because a refused option costs only the delay, not correctness.
        const int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        return recv_some(fd, buffer, capacity);
      }) {}

bool PlainConnection::has_buffered_input() {
  // A thread blocked in a read holds this mutex, so the call can wait as long as that read does.
  std::lock_guard lock(read_mutex_);
  return reader_.has_buffered();
}

std::string PlainConnection::connGetBlock(std::int64_t count) {
  check_block_count(count);
  std::lock_guard lock(read_mutex_);
  return reader_.read_block(static_cast<std::size_t>(count));
}

std::optional<std::string> PlainConnection::connGetLine() {
  std::lock_guard lock(read_mutex_);
  std::optional<std::string> line = reader_.read_line();
  // An unterminated last line gets its line feed here, so a stream ending in "abc" yields "abc\n"
  // like any other line.
  if (line && !line->ends_with('\n')) *line += '\n';
  return line;
}

void PlainConnection::connPut(std::string_view text) {
  std::lock_guard lock(write_mutex_);
  pending_output_.append(text);
}

// The mutex is held through the send, so two flushes cannot interleave their bytes. The pending
// text is taken out first: if the send throws, it is gone and a later flush does not repeat it.
void PlainConnection::connFlush() {
  std::lock_guard lock(write_mutex_);
  std::string out = std::move(pending_output_);
  pending_output_.clear();
  send_all(socket_.fd(), out);
}

std::string PlainConnection::connGetContents() {
  std::string contents;
  {
    std::lock_guard lock(read_mutex_);
    contents = reader_.read_to_end(max_http_body_bytes);
  }
  // The contents ran to the end of the stream, so no further answer can follow and both directions
  // are ended.
  shutdown();
  return contents;
}

// Takes neither mutex on purpose: a reader blocked in recv holds read_mutex_, and this call is
// what wakes it.
void PlainConnection::shutdown() { ::shutdown(socket_.fd(), SHUT_RDWR); }

// ---------------------------------------------------------------------------------------
// Connect

Socket mkconnectsocket() {
  return run_labelled("mkconnectsocket", [] {
    // Owned from the start, so a throw from any option below closes the descriptor.
    Socket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!socket) throw_errno("socket");
    const int one = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
      throw_errno("SO_KEEPALIVE");
    }
    // Every request and answer leaves in one write: Nagle's algorithm would only hold the
    // tail of a large one back until the peer's delayed acknowledgement (about 40 ms).
    if (::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
      throw_errno("TCP_NODELAY");
    }
    // Set before connecting, because on Linux the send timeout also bounds connect.
    apply_network_timeouts(socket.fd());
    return socket;
  });
}

in_addr resolve_ipv4(const std::string& host) {
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
    throw QuillaneException::network("openTCPConnection: host lookup failure for " + to_notation(host));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  if (found == nullptr || found->ai_addr == nullptr) {
    throw QuillaneException::network("openTCPConnection: no addresses in host entry for " + to_notation(host));
  }
  return reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
}

void connect_ipv4(const Socket& socket, const std::string& host, int port, const ConnectCheck& check) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr = resolve_ipv4(host);
  // Judged after the lookup, on the very address connected to: a name cannot stand in
  // for an address that would be refused.
  if (check) check(address);
  for (;;) {
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS || errno == EAGAIN) throw_timeout();
    throw_errno("connect");
  }
}

HostPort authority_of(const std::string& absolute_uri, int default_port) {
  const std::optional<Uri> uri = Uri::try_parse(absolute_uri);
  if (!uri || !uri->is_absolute()) {
    throw QuillaneException::internal("not an absolute URI: " + to_notation(absolute_uri));
  }
  if (!uri->has_authority() || uri->host().empty()) {
    throw QuillaneException::internal("no host in URI: " + to_notation(absolute_uri));
  }
  HostPort out{uri->host(), default_port};
  if (uri->port_text() && !uri->port_text()->empty()) {
    const std::optional<int> port = uri->port();
    if (!port || *port <= 0 || *port > 65535) {
      throw QuillaneException::internal("invalid port in URI: " + to_notation(absolute_uri));
    }
    out.port = *port;
  }
  return out;
}

std::unique_ptr<PlainConnection> open_fast_connection(const std::string& server_base) {
  Socket socket = mkconnectsocket();
  const HostPort target = authority_of(server_base, 80);
  connect_ipv4(socket, target.host, target.port);
  return std::make_unique<PlainConnection>(std::move(socket));
}

} // namespace KoL
