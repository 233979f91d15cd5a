// The plain connection instance, outgoing sockets, and the fast queue's TCP connect, over
// socket pairs and loopback listeners.
#include "KoL/HttpLowlevel.hpp"

#include "KoL/BrowserSide.hpp"
#include "KoL/QuillaneException.hpp"

#include "support/Sockets.hpp"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace KoL {
namespace {

// Our end as a PlainConnection, the other end as a raw descriptor.
struct Pair {
  std::unique_ptr<PlainConnection> ours;
  Socket peer;
};
Pair plain_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return Pair{std::make_unique<PlainConnection>(Socket(fds[0])), Socket(fds[1])};
}

void send_text(const Socket& s, const std::string& text) {
  ASSERT_EQ(::write(s.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string read_available(const Socket& s) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(s.fd(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) out.append(buffer, n);
  return out;
}

// A source that hands out one scripted piece per read, as records arrive on a TLS stream.
struct Pieces {
  std::vector<std::string> pieces;
  std::size_t next = 0;
  std::size_t reads = 0;
  BufferedReader::ReadSome source() {
    return [this](char* buffer, std::size_t capacity) -> std::size_t {
      ++reads;
      if (next == pieces.size()) return 0;
      const std::string piece = pieces[next++];
      EXPECT_LE(piece.size(), capacity);
      std::copy(piece.begin(), piece.end(), buffer);
      return piece.size();
    };
  }
};

TEST(BufferedReader, LinesAndBlocksCutFromPieces) {
  Pieces pieces{{"HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n0123456789", "abcdefghijklmnoREST"}};
  BufferedReader reader(pieces.source());
  for (const char* expected : {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "B: 2\r\n", "C: 3\r\n", "\r\n"}) {
    EXPECT_EQ(reader.read_line(), expected);
  }
  EXPECT_EQ(pieces.reads, 1u);
  EXPECT_EQ(reader.read_block(0), ""); // receives nothing
  EXPECT_EQ(pieces.reads, 1u);
  EXPECT_EQ(reader.read_block(25), "0123456789abcdefghijklmno");
  EXPECT_EQ(reader.read_to_end(100), "REST");
}

TEST(BufferedReader, LineSplitOverPiecesComesWhole) {
  Pieces pieces{{"HTTP/1.", "1 200 O", "K\r", "\nnext\n"}};
  BufferedReader reader(pieces.source());
  EXPECT_EQ(reader.read_line(), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(reader.read_line(), "next\n");
  EXPECT_EQ(reader.read_line(), std::nullopt);
}

TEST(BufferedReader, LimitsHold) {
  Pieces endless;
  endless.pieces.assign(max_http_line_bytes / 60000 + 2, std::string(60000, 'x'));
  BufferedReader reader(endless.source());
  EXPECT_THROW(reader.read_line(), QuillaneException); // a line without end is refused
  Pieces body{{std::string(1000, 'y')}};
  BufferedReader to_end(body.source());
  EXPECT_THROW(to_end.read_to_end(999), QuillaneException);
}

TEST(PlainConnection, LinesKeepTheirEndsAndTheLastGetsLf) {
  Pair pair = plain_pair();
  send_text(pair.peer, "HTTP/1.1 200 OK\r\nA: 1\nlast");
  pair.peer = Socket();
  EXPECT_EQ(pair.ours->connGetLine(), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(pair.ours->connGetLine(), "A: 1\n");
  EXPECT_EQ(pair.ours->connGetLine(), "last\n");
  EXPECT_EQ(pair.ours->connGetLine(), std::nullopt);
}

TEST(PlainConnection, BlocksStopAtTheEndOfTheStream) {
  Pair pair = plain_pair();
  send_text(pair.peer, "head\r\nabcd");
  pair.peer = Socket();
  EXPECT_EQ(pair.ours->connGetLine(), "head\r\n");
  EXPECT_EQ(pair.ours->connGetBlock(0), "");
  EXPECT_EQ(pair.ours->connGetBlock(10), "abcd"); // short, no failure
  EXPECT_EQ(pair.ours->connGetBlock(10), "");
}

TEST(PlainConnection, BadCountsReadNothing) {
  Pair pair = plain_pair();
  send_text(pair.peer, "xyz");
  for (const std::int64_t count : {std::int64_t{-1}, std::int64_t{-1000},
                                   static_cast<std::int64_t>(max_http_body_bytes) + 1}) {
    try {
      pair.ours->connGetBlock(count);
      ADD_FAILURE() << count;
    } catch (const QuillaneException& e) {
      EXPECT_EQ(e.kind(), QuillaneException::Kind::InternalError) << count;
    }
  }
  EXPECT_EQ(pair.ours->connGetBlock(3), "xyz");
}

TEST(PlainConnection, OutputLeavesOnlyOnFlushInOrder) {
  Pair pair = plain_pair();
  pair.ours->connPut("GET / HTTP/1.1\r\n\r\n");
  pair.ours->connPut(std::string("\x80\xff", 2));
  EXPECT_EQ(read_available(pair.peer), "");
  pair.ours->connFlush();
  EXPECT_EQ(read_available(pair.peer), std::string("GET / HTTP/1.1\r\n\r\n\x80\xff"));
}

TEST(PlainConnection, ContentsReadToTheEndThenClosed) {
  Pair pair = plain_pair();
  send_text(pair.peer, "line\nrest of it");
  ::shutdown(pair.peer.fd(), SHUT_WR);
  EXPECT_EQ(pair.ours->connGetLine(), "line\n");
  EXPECT_EQ(pair.ours->connGetContents(), "rest of it");
  char c;
  EXPECT_EQ(::read(pair.peer.fd(), &c, 1), 0); // our side is shut down as well
}

TEST(PlainConnection, OneThreadReadsWhileAnotherWrites) {
  Pair pair = plain_pair();
  std::optional<std::string> line;
  std::thread reader([&] { line = pair.ours->connGetLine(); });
  // The reader is blocked waiting; a write must still go through.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pair.ours->connPut("request\n");
  pair.ours->connFlush();
  char buffer[16];
  EXPECT_EQ(::read(pair.peer.fd(), buffer, sizeof buffer), 8);
  send_text(pair.peer, "answer\n");
  reader.join();
  EXPECT_EQ(line, "answer\n");
}

TEST(PlainConnection, SilentPeerTimesOut) {
  const auto saved = network_read_timeout();
  set_network_read_timeout(std::chrono::milliseconds(100));
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Socket peer(fds[1]);
  Socket ours(fds[0]);
  apply_network_timeouts(ours.fd());
  set_network_read_timeout(saved);
  PlainConnection conn(std::move(ours));
  try {
    conn.connGetLine();
    FAIL() << "no timeout";
  } catch (const QuillaneException& e) {
    EXPECT_EQ(e.kind(), QuillaneException::Kind::NetworkError);
  }
}

int socket_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

TEST(Connect, MkconnectsocketGivesDistinctKeepaliveNodelaySockets) {
  const Socket a = mkconnectsocket();
  const Socket b = mkconnectsocket();
  EXPECT_NE(a.fd(), b.fd());
  for (const Socket* s : {&a, &b}) {
    EXPECT_EQ(socket_option(s->fd(), SOL_SOCKET, SO_KEEPALIVE), 1);
    // Requests leave in one write each; Nagle would only hold the last piece of a large one
    // back for the peer's delayed acknowledgement.
    EXPECT_NE(socket_option(s->fd(), IPPROTO_TCP, TCP_NODELAY), 0);
  }
}

TEST(Connect, ConnectedGameSocketKeepsNodelay) {
  const auto [listener, port] = testsupport::loopback_listener();
  const auto conn = open_fast_connection("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_NE(socket_option(conn->fd(), IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(socket_option(conn->fd(), SOL_SOCKET, SO_KEEPALIVE), 1);
}

TEST(Connect, AuthorityOfServerBases) {
  const struct {
    const char* base;
    HostPort expected;
  } rows[] = {
      {"http://game.test:8080/", {"game.test", 8080}},
      {"http://game.test/", {"game.test", 80}},
      {"http://10.0.0.7/", {"10.0.0.7", 80}},
      {"http://user:secret@game.test:81/", {"game.test", 81}},
      {"https://game.test/", {"game.test", 80}}, // the scheme is not looked at
      {"proxy://proxy.test:3128/", {"proxy.test", 3128}},
      {"proxy://proxy.test/", {"proxy.test", 80}},
  };
  for (const auto& row : rows) EXPECT_EQ(authority_of(row.base, 80), row.expected) << row.base;
  for (const char* bad : {"game.test:80", "/relative", "http://game.test:99999/", "proxy:///"}) {
    try {
      authority_of(bad, 80);
      ADD_FAILURE() << bad;
    } catch (const QuillaneException& e) {
      EXPECT_EQ(e.kind(), QuillaneException::Kind::InternalError) << bad;
    }
  }
}

int open_descriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

TEST(Connect, FastConnectionReachesTheBaseAuthority) {
  const Socket listener = mklistensocket(0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  for (const std::string& base : {"http://127.0.0.1:" + port + "/", "proxy://127.0.0.1:" + port + "/",
                                 "http://u:p@127.0.0.1:" + port + "/x"}) {
    std::unique_ptr<PlainConnection> conn = open_fast_connection(base);
    const Socket accepted(::accept(listener.fd(), nullptr, nullptr));
    ASSERT_TRUE(accepted) << base;
    conn->connPut("ping\n");
    conn->connFlush();
    char buffer[8];
    EXPECT_EQ(::read(accepted.fd(), buffer, sizeof buffer), 5) << base;
  }
}

TEST(Connect, FailuresLeaveNoSocketOpen) {
  const int before = open_descriptors();
  EXPECT_THROW(open_fast_connection("no scheme here"), QuillaneException);
  // A port nobody listens on: the connect error comes through unchanged.
  Socket listener = mklistensocket(0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  listener = Socket();
  EXPECT_THROW(open_fast_connection(base), std::system_error);
  EXPECT_EQ(open_descriptors(), before);
}

} // namespace
} // namespace KoL
