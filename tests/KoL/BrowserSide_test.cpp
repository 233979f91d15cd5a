// The browser side: request reading over scripted byte streams and real sockets, the
// listening socket, and the response writer.
#include "KoL/BrowserSide.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace KoL {
namespace {

// Builds a stream with no descriptor behind it. The script and the read position sit behind a
// shared pointer, so copies of the callback would still advance one common position. The callback
// gives as much as fits, so bytes past the end of a request can reach the reader in the same read.
BrowserStream scripted(std::string script) {
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(script), 0);
  return BrowserStream([state](char* buffer, std::size_t capacity) {
    auto& [text, pos] = *state;
    // The position grows only by what was copied, so it stays within the text and the subtraction
    // cannot wrap. Once the script is used up this is 0, which stands for the browser closing:
    // "early_close_in_body" promises 10 bytes, supplies 3 and then meets that 0.
    const std::size_t n = std::min(capacity, text.size() - pos);
    std::memcpy(buffer, text.data() + pos, n);
    pos += n;
    return n;
  });
}

// One scripted request and what reading it must give. When failure is set, the test returns before
// it looks at method, target, headers or body, so failing rows leave those empty.
struct Case {
  const char* name;
  std::string script;
  std::string failure; // display text, or empty for success
  std::string method;
  std::string target;
  // Includes what the reader adds itself: X-HTTP-Version for an HTTP/1.0 request, and a
  // Content-Length for a chunked body.
  HeaderList headers;
  std::string body;
};

// Worked rows: the chunked one joins 3 and 2 bytes to "abcde", ignores the ";x=y" after the size,
// and lists Content-Length 5 between the head's own headers and the trailers. In
// "content_length_body" the first 7 bytes are the body and "MORE" is left over. Chunk size 400001
// is hexadecimal for 4194305, one byte above the bound; that script stops after the size line, so
// the refusal has to come from the size alone, as waiting for data would end in ErrorClosed.
const Case cases[] = {
    {"brackets_repaired", "GET /game.php?a[1]=2 HTTP/1.1\r\nHost: x\r\n\r\n", "", "GET",
     "/game.php?a%5B1%5D=2", {{"Host", "x"}}, ""},
    {"lowercase_method_is_custom", "get / HTTP/1.1\r\n\r\n", "", "get", "/", {}, ""},
    {"http10_pseudo_header", "POST /p HTTP/1.0\r\n\r\n", "", "POST", "/p",
     {{"X-HTTP-Version", "HTTP/1.0"}}, ""},
    {"no_version", "GET /p\r\n\r\n", "", "GET", "/p", {}, ""},
    {"blank_lines_skipped", "\r\n\n\r\nOPTIONS * HTTP/1.1\r\n\r\n", "", "OPTIONS", "*", {}, ""},
    {"lf_only_head", "GET /a HTTP/1.1\nA: 1\n\n", "", "GET", "/a", {{"A", "1"}}, ""},
    {"content_length_body", "POST /p HTTP/1.1\r\nContent-Length: 7\r\n\r\na=1&b=2MORE", "", "POST",
     "/p", {{"Content-Length", "7"}}, "a=1&b=2"},
    {"content_length_trailing_text", "POST /p HTTP/1.1\r\nContent-Length: 7xyz\r\n\r\na=1&b=2", "",
     "POST", "/p", {{"Content-Length", "7xyz"}}, "a=1&b=2"},
    {"no_framing_no_body", "POST /p HTTP/1.1\r\n\r\nignored", "", "POST", "/p", {}, ""},
    {"chunked_with_trailers",
     "PUT /u HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\nA: 1\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n"
     "T1: one\r\nT2: two\r\n\r\n",
     "", "PUT", "/u",
     {{"Transfer-Encoding", "Chunked"}, {"A", "1"}, {"Content-Length", "5"}, {"T1", "one"},
      {"T2", "two"}},
     "abcde"},
    {"header_without_colon_dropped", "GET / HTTP/1.1\r\nA: 1\r\nbogus\r\nB: 2\r\n\r\n", "", "GET",
     "/", {{"A", "1"}, {"B", "2"}}, ""},
    {"closed_before_anything", "", "ErrorClosed", "", "", {}, ""},
    {"closed_after_blank_lines", "\r\n\r\n", "ErrorClosed", "", "", {}, ""},
    {"one_word_request_line", "GET\r\n\r\n",
     "ErrorParse \"parseRequestHead Request command line parse failure: GET\\r\\n\"", "", "", {}, ""},
    {"browser_query_bytes_repaired", "GET /x.php?a={1}&b=|&c=^ HTTP/1.1\r\n\r\n", "", "GET",
     "/x.php?a=%7B1%7D&b=%7C&c=%5E", {}, ""},
    {"unparsable_target", "GET :a HTTP/1.1\r\n\r\n",
     "ErrorParse \"parseRequestHead Request command line parse failure: GET :a HTTP/1.1\\r\\n\"",
     "", "", {}, ""},
    {"bad_content_length", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
     "ErrorParse \"unrecognized Content-Length value abc\"", "", "", {}, ""},
    {"negative_content_length", "POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc",
     "ErrorParse \"unrecognized Content-Length value -3\"", "", "", {}, ""},
    {"huge_content_length", "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
     "ErrorParse \"receiveHTTP Request body exceeds the limit of 4194304 bytes\"", "", "", {}, ""},
    {"content_length_just_above_the_bound", "POST / HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n",
     "ErrorParse \"receiveHTTP Request body exceeds the limit of 4194304 bytes\"", "", "", {}, ""},
    {"chunks_above_the_bound", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n",
     "ErrorParse \"receiveHTTP Request body exceeds the limit of 4194304 bytes\"", "", "", {}, ""},
    {"early_close_in_body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "ErrorClosed", "", "",
     {}, ""},
    {"early_close_in_chunks", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
     "ErrorClosed", "", "", {}, ""},
    {"bad_chunk_size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
     "ErrorParse \"receiveHTTP Chunk size line without hex digits\"", "", "", {}, ""},
    {"unknown_transfer_encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
     "ErrorParse \"receiveHTTP Unknown Transfer-Encoding\"", "", "", {}, ""},
};

class ReceiveTable : public ::testing::TestWithParam<Case> {};

// Runs one row through receiveHTTP. Failures are compared by their full display text, so a change
// of wording in the reader shows up here as a failed row.
TEST_P(ReceiveTable, ReadsAsExpected) {
  const Case& c = GetParam();
  BrowserStream stream = scripted(c.script);
  const ReadResult<HttpRequest> result = receiveHTTP(stream);
  if (!c.failure.empty()) {
    // Must be an ASSERT: std::get on the wrong alternative would throw instead of reporting a
    // plain mismatch.
    ASSERT_TRUE(is_failure(result));
    EXPECT_EQ(display_text(std::get<ReadFailure>(result)), c.failure);
    return;
  }
  // The streamed message is evaluated only when the assertion fails, so std::get<ReadFailure> is
  // not reached on a successful result.
  ASSERT_FALSE(is_failure(result)) << display_text(std::get<ReadFailure>(result));
  const HttpRequest& r = std::get<HttpRequest>(result);
  // Compared as the word that was sent, which is how the lowercase "get" row shows that it was not
  // folded into GET.
  EXPECT_EQ(method_word(r.method), c.method);
  EXPECT_EQ(r.uri, c.target);
  EXPECT_EQ(r.headers, c.headers);
  EXPECT_EQ(r.body, c.body);
}

// The row names become part of the test names, so a new row needs a unique, non-empty name made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Scripts, ReceiveTable, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A connected pair: our end as a BrowserStream, the other end as a raw descriptor.
struct Pair {
  BrowserStream ours;
  Socket peer;
};
// Uses EXPECT because ASSERT only works in functions that return void. Each descriptor goes
// straight into its own Socket, so the two ends can be closed independently.
Pair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return Pair{BrowserStream(Socket(fds[0])), Socket(fds[1])};
}

// Blocks until the other side ends its sending direction, so call it after closeHTTP. An error
// ends the loop just as an orderly end does; tests that must tell a reset from an end keep the
// last read result themselves.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  return out;
}

TEST(BrowserSide, ReadsOverSocketAndWritesResponseBytes) {
  Pair pair = socket_pair();
  const std::string request = "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  // The whole request is small enough for the socket buffer, so one thread can write it first and
  // read it back afterwards.
  ASSERT_EQ(::write(pair.peer.fd(), request.data(), request.size()), (ssize_t)request.size());
  const auto result = receiveHTTP(pair.ours);
  ASSERT_FALSE(is_failure(result));
  EXPECT_EQ(std::get<HttpRequest>(result).body, "abc");

  // The explicit length 4 keeps the NUL byte and the "z" after it; built from the bare literal,
  // the string would stop after two bytes. The body has to pass through the writer byte for byte.
  const std::string binary = std::string("\x80\xff\x00z", 4);
  respondHTTP(pair.ours, HttpResponse{{2, 0, 0}, "OK", {{"B", "2"}, {"a", "1"}}, binary});
  closeHTTP(pair.ours);
  // The headers come out in the order given, "B" before "a", and no length header is added, so the
  // end of the connection marks the end of the body.
  EXPECT_EQ(read_all(pair.peer.fd()), "HTTP/1.1 200 OK\r\nB: 2\r\na: 1\r\n\r\n" + binary);
}

TEST(BrowserSide, WritingToClosedBrowserDoesNotFail) {
  Pair pair = socket_pair();
  // Assigning an empty Socket closes the peer's descriptor. Writing then hits a broken pipe, which
  // by default raises SIGPIPE and would end the whole test process, so the writer has to absorb
  // both the signal and the error.
  pair.peer = Socket();
  EXPECT_NO_THROW(respondHTTP(pair.ours, HttpResponse{{2, 0, 0}, "", {}, "body"}));
}

TEST(BrowserSide, ResetIsErrorReset) {
  // A TCP peer that closes with unread data sends a reset.
  Socket listener = mklistensocket(0);
  // Port 0 lets the kernel pick a free port, and getsockname tells which one it took. This keeps
  // the tests free of fixed port numbers that could clash.
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  Socket client(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Socket accepted(::accept(listener.fd(), nullptr, nullptr));
  ASSERT_TRUE(accepted);
  // This byte is never read by the client. It is what makes the client's later close send a reset
  // rather than an orderly end.
  ASSERT_EQ(::write(accepted.fd(), "x", 1), 1);
  // A request line without the blank line that ends a head, so the reader cannot finish with these
  // bytes and has to go on to the point where it meets the reset.
  const std::string partial = "GET / HTTP/1.1\r\n";
  ASSERT_EQ(::write(client.fd(), partial.data(), partial.size()), (ssize_t)partial.size());
  // Gives the "x" time to reach the client's receive buffer. If the client closed before it
  // arrived, nothing would be unread at that moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  client = Socket(); // unread "x": the kernel resets the connection
  BrowserStream stream(std::move(accepted));
  const auto result = receiveHTTP(stream);
  ASSERT_TRUE(is_failure(result));
  EXPECT_EQ(display_text(std::get<ReadFailure>(result)), "ErrorReset");
}

// A TCP connection through the listening socket: the browser's end and the accepted end.
struct TcpPair {
  // Kept with the connection so that a test can ask it for the port or close it at a moment of its
  // choosing.
  Socket listener;
  Socket browser;
  Socket accepted;
};
// Connecting before accepting works in one thread because the kernel completes the handshake for a
// listening socket by itself; accept then picks up the waiting connection.
TcpPair tcp_pair() {
  TcpPair pair{mklistensocket(0), {}, {}};
  sockaddr_in address{};
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(pair.listener.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  pair.browser = Socket(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(::connect(pair.browser.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  pair.accepted = Socket(::accept(pair.listener.fd(), nullptr, nullptr));
  return pair;
}

TEST(BrowserSide, AnswerSurvivesUnreadBrowserBytes) {
  // Bytes that arrive after the request was read (a body without framing, the rest of a
  // failed request) must not turn the close into a reset that cuts the answer off.
  const struct {
    const char* name;
    std::string request;
    std::string late; // sent after the reader is done
  } rows[] = {
      {"unframed_post_body", "POST /p HTTP/1.1\r\n\r\n", "body the reader never reads"},
      {"unreadable_request", "POST /p HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "rest"},
  };
  for (const auto& row : rows) {
    TcpPair pair = tcp_pair();
    ASSERT_EQ(::write(pair.browser.fd(), row.request.data(), row.request.size()),
              (ssize_t)row.request.size());
    BrowserStream stream(std::move(pair.accepted));
    const auto result = receiveHTTP(stream);
    // Sent only after receiveHTTP has returned, so these bytes are still unread in the kernel when
    // the connection is closed. With a bare close that would be the case in which TCP sends a
    // reset.
    ASSERT_EQ(::write(pair.browser.fd(), row.late.data(), row.late.size()), (ssize_t)row.late.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the late bytes have arrived
    // Both outcomes need a reply: the first row reads as a request and gets an ordinary 200, while
    // "Content-Length: abc" gives a ReadFailure that is turned into its error answer.
    const HttpResponse answer = is_failure(result)
                                    ? unreadable_request_response(std::get<ReadFailure>(result))
                                    : HttpResponse{{2, 0, 0}, "", {}, "answer body"};
    respondHTTP(stream, answer);
    closeHTTP(stream);
    std::string got;
    char buffer[4096];
    // Declared outside the loop so that its last value survives: 0 is an orderly end, -1 an error
    // such as a reset. The byte comparison alone could not tell them apart if the answer had
    // arrived in full.
    ssize_t n;
    while ((n = ::read(pair.browser.fd(), buffer, sizeof buffer)) > 0) got.append(buffer, n);
    EXPECT_EQ(n, 0) << row.name << ": " << std::strerror(errno); // an orderly end, no reset
    EXPECT_EQ(got, render_response_head(answer) + answer.body) << row.name;
  }
}

TEST(BrowserSide, CloseDoesNotWaitForAQuietBrowser) {
  // The browser keeps its side open and sends nothing more: the close ends promptly.
  TcpPair pair = tcp_pair();
  BrowserStream stream(std::move(pair.accepted));
  respondHTTP(stream, HttpResponse{{2, 0, 0}, "", {}, "x"});
  // Only the close is timed, not the connection setup or the response. The steady clock is used
  // because changes to the system time do not move it.
  const auto start = std::chrono::steady_clock::now();
  closeHTTP(stream);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

std::string bound_address(const Socket& s) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

TEST(BrowserSide, ListenPublicOnlyForExactlyOne) {
  const struct {
    const char* value; // nullptr: unset
    const char* address;
  } rows[] = {{nullptr, "127.0.0.1"}, {"0", "127.0.0.1"},  {"yes", "127.0.0.1"},
              {"1 ", "127.0.0.1"},    {" 1", "127.0.0.1"}, {"1", "0.0.0.0"}};
  // The variable is changed between calls in one process, so mklistensocket must read it on each
  // call rather than remember the first value. The comparison is exact: "1 " and " 1" with their
  // spaces stay on loopback. The variable is cleared after the loop so that later tests do not
  // inherit the public setting.
  for (const auto& row : rows) {
    if (row.value) {
      ::setenv("QUILLANE_LISTEN_PUBLIC", row.value, 1);
    } else {
      ::unsetenv("QUILLANE_LISTEN_PUBLIC");
    }
    const Socket s = mklistensocket(0);
    EXPECT_EQ(bound_address(s), row.address) << (row.value ? row.value : "unset");
  }
  ::unsetenv("QUILLANE_LISTEN_PUBLIC");
}

TEST(BrowserSide, PortInUseFailsWithLabelledLines) {
  // Stays open to the end of the test, so that its port is still taken when the second listener
  // asks for it.
  const Socket first = mklistensocket(0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(first.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  // SO_REUSEADDR does not allow a second listener on the same port.
  ConsoleCapture console;
  // The port comes back in network byte order, so ntohs is needed before it is passed on as a
  // number. The capture starts after the first listener was made and so holds only what this
  // failing call prints.
  EXPECT_ANY_THROW(mklistensocket(ntohs(address.sin_port)));
  const auto lines = console.lines();
  // An ASSERT, because the next lines index into the vector. The failed bind prints its own line
  // first, then the enclosing function prints a second one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("DEBUG: socket bind exception: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("DEBUG: mklistensocket exception: ")) << lines[1];
}

TEST(BrowserSide, PortInTimeWaitCanBeBoundAgain) {
  TcpPair pair = tcp_pair();
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(pair.listener.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  pair.accepted = Socket(); // our side closes first: its end stays in TIME_WAIT
  char c;
  // Reading 0 proves that our side's close has arrived before the browser closes. That order
  // decides which end holds the TIME_WAIT state, and it must be the end on the listener's port.
  EXPECT_EQ(::read(pair.browser.fd(), &c, 1), 0);
  pair.browser = Socket();
  // With the listener gone too, only the finished connection still occupies the port. Binding it
  // again at once depends on address reuse being set before the bind.
  pair.listener = Socket();
  EXPECT_NO_THROW(mklistensocket(ntohs(address.sin_port)));
}

TEST(BrowserSide, PortOutOfRangeRefused) {
  // The values surround the valid range of 0 to 65535. Cut down to 16 bits, 65536 would become 0,
  // meaning any free port, and 70000 would become 4464, so without a check the wrong port would be
  // opened silently.
  for (const int port : {-1, 65536, 70000}) {
    ConsoleCapture console;
    EXPECT_THROW(mklistensocket(port), QuillaneException) << port;
    // One line, where a port in use gives two: the number is refused before a bind is tried, so
    // there is no bind line.
    ASSERT_EQ(console.lines().size(), 1u) << port;
    EXPECT_TRUE(console.lines()[0].starts_with("DEBUG: mklistensocket exception: ")) << port;
  }
}

TEST(BrowserSide, EndlessEmptyLinesBeforeTheRequestEnd) {
  std::string flood;
  // Runs half the limit plus one times at two bytes each, which puts the blank lines alone just
  // over the head limit. A valid request follows, so a reader that skipped blank lines without
  // counting them would succeed and fail the test.
  for (std::size_t i = 0; i <= max_http_head_bytes / 2; ++i) flood += "\r\n";
  BrowserStream stream = scripted(flood + "GET / HTTP/1.1\r\n\r\n");
  const auto result = receiveHTTP(stream);
  ASSERT_TRUE(is_failure(result));
  EXPECT_EQ(std::get<ReadFailure>(result).kind, ReadFailure::Kind::ErrorParse);
}

// The body is a fixed prefix plus the failure's display text. The status cannot follow from the
// failure kind alone: an unknown transfer encoding and an oversized body are both ErrorParse, yet
// they give 400 and 413.
TEST(BrowserSide, UnreadableRequestAnswer) {
  const struct {
    ReadFailure failure;
    int status;
    std::string body;
  } rows[] = {
      {ReadFailure::closed(), 400, "Error getting request from browser: ErrorClosed"},
      {ReadFailure::parse("receiveHTTP Unknown Transfer-Encoding"), 400,
       "Error getting request from browser: ErrorParse \"receiveHTTP Unknown Transfer-Encoding\""},
      {request_body_too_large_failure(), 413,
       "Error getting request from browser: ErrorParse \"receiveHTTP Request body exceeds the limit of "
       "4194304 bytes\""},
      {request_deadline_failure(), 408,
       "Error getting request from browser: ErrorMisc \"receiveHTTP Request not received within the time "
       "limit\""},
  };
  for (const auto& row : rows) {
    const HttpResponse r = unreadable_request_response(row.failure);
    EXPECT_EQ(r.code.number(), row.status) << row.body;
    EXPECT_EQ(r.body, row.body);
    EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}}));
  }
}

// Bytes a URI may not hold become uppercase percent escapes. Escapes that are already valid stay
// as sent, even lowercase "%7b", while a percent sign without two hex digits after it becomes
// "%25", so "%4" turns into "%254". The first "#" stays as the fragment mark and a second becomes
// "%23". The row with control bytes gives its length, 6, because it contains a NUL, and splits the
// literal so that "b" is not read as part of the hex escape.
TEST(BrowserSide, TargetRepairEncodesWhatAUriMayNotHold) {
  const struct {
    std::string sent;
    std::string repaired;
  } rows[] = {
      {"/x.php?a={1}&b=|&c=^", "/x.php?a=%7B1%7D&b=%7C&c=%5E"},
      {"/game.php?a[1]=2", "/game.php?a%5B1%5D=2"},
      {"/s.php?q=\"<a>\\`", "/s.php?q=%22%3Ca%3E%5C%60"},
      {"/s.php?q=\xC3\xA9\xFF\x80", "/s.php?q=%C3%A9%FF%80"},
      {std::string("/a\x7F\x01\x00" "b", 6), "/a%7F%01%00b"},
      {"/s.php?q=%7B%20%7b%C3%A9", "/s.php?q=%7B%20%7b%C3%A9"},
      {"/s.php?q=100%", "/s.php?q=100%25"},
      {"/s.php?q=%zz&r=%4", "/s.php?q=%25zz&r=%254"},
      {"/a#b#c", "/a#b%23c"},
      {"/a/b;c=d?e=f&g=h+i:j@k!$'()*,~-._/?", "/a/b;c=d?e=f&g=h+i:j@k!$'()*,~-._/?"},
      {"*", "*"},
      {"http://127.0.0.1:18481/x.php?y={z}", "http://127.0.0.1:18481/x.php?y=%7Bz%7D"},
  };
  for (const auto& row : rows) {
    const std::string repaired = repair_request_target(row.sent);
    EXPECT_EQ(repaired, row.repaired) << row.sent;
    // Holds for these rows, not for every input: the repair only replaces single bytes, so a
    // target of the wrong shape, such as ":a" in the table above, still fails to parse.
    EXPECT_TRUE(Uri::try_parse(repaired)) << repaired;
  }
}

TEST(BrowserSide, OversizedHeadNamesTheHeadLimit) {
  std::string head = "GET / HTTP/1.1\r\n";
  // Each line is 1012 bytes and well formed, so size is the only reason to refuse the head. With
  // the 16-byte request line, 1037 of them make 1049460 bytes, the first total above 1048576.
  const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  while (head.size() <= max_http_head_bytes) head += line;
  BrowserStream stream = scripted(head + "\r\n");
  const auto result = receiveHTTP(stream);
  ASSERT_TRUE(is_failure(result));
  EXPECT_EQ(display_text(std::get<ReadFailure>(result)),
            "ErrorParse \"receiveHTTP Request head exceeds the limit of 1048576 bytes\"");
}

TEST(BrowserSide, BodyAtTheBoundIsRead) {
  // The accepting side of the boundary: exactly the limit is read, while the scripted row with
  // 4194305 is refused.
  const std::string body(max_browser_body_bytes, 'x');
  BrowserStream stream =
      scripted("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  const auto result = receiveHTTP(stream);
  ASSERT_FALSE(is_failure(result)) << display_text(std::get<ReadFailure>(result));
  // Compares the size only, so a failure does not print megabytes of text.
  EXPECT_EQ(std::get<HttpRequest>(result).body.size(), max_browser_body_bytes);
}

// Sends `bytes` one at a time, `gap` apart, until done or the peer is gone.
std::thread drip(int fd, std::string bytes, std::chrono::milliseconds gap) {
  // The bytes are moved into the thread because it outlives this call. The descriptor is only a
  // number here, so the caller must keep its socket open until the thread is joined.
  return std::thread([fd, bytes = std::move(bytes), gap] {
    for (char c : bytes) {
      // MSG_NOSIGNAL turns a vanished peer into an error return, which ends the thread quietly
      // instead of raising SIGPIPE.
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(gap);
    }
  });
}

TEST(BrowserSide, RequestDeadlinesAreTotalNotPerRead) {
  using std::chrono::milliseconds;
  // The 40 ms gaps are far below the 300 ms limit, so a timeout that restarted at each read would
  // not fire. The totals are what exceed it: the 27 bytes of the dripped head take about 1080 ms
  // and the 20 body bytes about 800 ms.
  const struct {
    const char* name;
    std::string at_once;   // sent before the read starts
    std::string dripped;   // then one byte every 40 ms
    bool in_time;
  } rows[] = {
      {"silent", "", "", false},
      {"head_dripped", "", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"body_dripped", "POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\n", std::string(20, 'b'), false},
      {"head_and_short_body_in_time", "", "GET / H", true},
  };
  for (const auto& row : rows) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket peer(fds[1]);
    // The deadlines run from the stream's start (the accept); a request that makes it gets
    // a generous one, so that a loaded machine cannot fail it.
    const milliseconds limit = row.in_time ? milliseconds(3000) : milliseconds(300);
    BrowserStream stream(Socket(fds[0]), RequestTimeLimits{limit, limit});
    ASSERT_EQ(::send(peer.fd(), row.at_once.data(), row.at_once.size(), 0), (ssize_t)row.at_once.size());
    std::thread sender = drip(peer.fd(), row.in_time ? std::string("GET / H") : row.dripped, milliseconds(40));
    // Here the first seven bytes, about 280 ms of dripping, are all sent before reading starts,
    // and the rest follows in one piece. The request is then complete when receiveHTTP is called.
    if (row.in_time) {
      sender.join();
      const std::string rest = "TTP/1.1\r\n\r\n";
      ASSERT_EQ(::send(peer.fd(), rest.data(), rest.size(), 0), (ssize_t)rest.size());
    }
    const auto start = std::chrono::steady_clock::now();
    const auto result = receiveHTTP(stream);
    const auto waited = std::chrono::steady_clock::now() - start;
    ::shutdown(peer.fd(), SHUT_RDWR);
    // The shutdown just before makes the next send fail, so the dripping thread stops early. It
    // has to be joined before the assertions, since a return with a joinable thread would end the
    // process; the in-time row has joined already, and a second join would throw.
    if (sender.joinable()) sender.join();
    if (row.in_time) {
      EXPECT_FALSE(is_failure(result)) << row.name;
      continue;
    }
    ASSERT_TRUE(is_failure(result)) << row.name;
    EXPECT_EQ(std::get<ReadFailure>(result), request_deadline_failure()) << row.name;
    // Slightly under the 300 ms limit, because the deadline runs from the stream's construction
    // while this clock starts a little later.
    EXPECT_GE(waited, milliseconds(250)) << row.name;
    EXPECT_LT(waited, milliseconds(2500)) << row.name;
  }
}

// Once the head is in, the body runs against its own deadline, not the head's: a body that
// comes after the head's deadline but within its own is read, and a body slower than its
// own deadline fails at that deadline even while the head's would still run.
TEST(BrowserSide, TheBodyHasADeadlineOfItsOwn) {
  using std::chrono::milliseconds;
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  // In the first row the last body byte leaves after about 600 ms, past the head's 200 ms but well
  // within the body's 5000 ms. In the second it would leave after about 1000 ms, past the body's
  // 300 ms while the head's 5000 ms still runs.
  const struct {
    const char* name;
    RequestTimeLimits limits;
    milliseconds body_gap; // between two bytes of the body (the first after one gap)
    bool in_time;
  } rows[] = {
      {"body after the head's deadline, within its own", {milliseconds(200), milliseconds(5000)}, milliseconds(60),
       true},
      {"body slower than its own deadline, within the head's", {milliseconds(5000), milliseconds(300)},
       milliseconds(100), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket peer(fds[1]);
    BrowserStream stream(Socket(fds[0]), row.limits);
    ASSERT_EQ(::send(peer.fd(), head.data(), head.size(), 0), (ssize_t)head.size());
    std::thread sender([&] {
      std::this_thread::sleep_for(row.body_gap);
      // The inner thread is joined here, so joining the sender covers both. That matters because
      // the lambda refers to the peer and the row, which must outlive it.
      drip(peer.fd(), std::string(10, 'b'), row.body_gap).join();
    });
    const auto result = receiveHTTP(stream);
    ::shutdown(peer.fd(), SHUT_RDWR);
    sender.join();
    if (row.in_time) {
      ASSERT_FALSE(is_failure(result));
      EXPECT_EQ(std::get<HttpRequest>(result).body, std::string(10, 'b'));
      continue;
    }
    ASSERT_TRUE(is_failure(result));
    EXPECT_EQ(std::get<ReadFailure>(result), request_deadline_failure());
  }
}

TEST(BrowserSide, OversizedBodyIsRefusedUnreadAndTheRefusalArrives) {
  // The browser announces 60 MiB and keeps sending: the reader refuses it from the head
  // alone, and the close drops what still comes so that the 413 is read, not reset away.
  TcpPair pair = tcp_pair();
  constexpr std::size_t announced = 60 * 1024 * 1024;
  const std::string head = "POST /x.php HTTP/1.1\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n";
  ASSERT_EQ(::send(pair.browser.fd(), head.data(), head.size(), 0), (ssize_t)head.size());
  // Atomic because the sending thread updates it while the test runs on.
  std::atomic<std::size_t> sent{0};
  std::thread sender([fd = pair.browser.fd(), &sent] {
    const std::string piece(64 * 1024, 'z');
    while (sent < announced) {
      // The last piece is cut to what is still missing, so the total can reach the announced size
      // exactly but not pass it.
      const ssize_t n = ::send(fd, piece.data(), std::min(piece.size(), announced - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  BrowserStream stream(std::move(pair.accepted));
  const auto result = receiveHTTP(stream);
  ASSERT_TRUE(is_failure(result));
  EXPECT_EQ(std::get<ReadFailure>(result), request_body_too_large_failure());
  const HttpResponse answer = unreadable_request_response(std::get<ReadFailure>(result));
  respondHTTP(stream, answer);
  closeHTTP(stream);
  sender.join();
  // The full count shows that the connection kept taking bytes after the refusal. Had it been
  // reset, a send would have failed and the thread would have stopped short.
  EXPECT_EQ(sent.load(), announced);
  EXPECT_EQ(read_all(pair.browser.fd()), render_response_head(answer) + answer.body);
}

// Waits until at most `count` sockets are kept, for up to `within`: true when they are.
bool kept_down_to(LingeringSockets& set, std::size_t count, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    // The count is looked at before the clock, so a set that is small enough gives true even when
    // the time is already up.
    if (set.size() <= count) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Our end of an answered connection, its sending side shut, as the close hands it over.
Socket answered(TcpPair& pair) {
  ::shutdown(pair.accepted.fd(), SHUT_WR);
  // Leaves the pair's accepted end empty while the browser's end stays with the test. The explicit
  // move is needed because a member reached through a reference is not moved on return by itself.
  return std::move(pair.accepted);
}

// Each socket is closed by the watching thread on its own, by the first of its limits,
// whatever any other thread does meanwhile (here: nothing).
TEST(LingeringSockets, ClosedWhenTheBrowserClosesGoesQuietSendsTooMuchOrTimeIsUp) {
  using std::chrono::milliseconds;
  enum class Browser { Closes, Quiet, Trickles, Floods };
  // Each upper bound lies below the limits that must not be the cause. The trickle sends every 10
  // ms, so its 100 ms quiet limit keeps being renewed and the 300 ms total ends it. The flood
  // offers up to 16 times 16 KiB, 256 KiB against a limit of 64 KiB, and must end within 900 ms,
  // before its 1000 ms quiet limit.
  const struct {
    const char* name;
    LingerLimits limits;
    Browser browser;
    milliseconds at_least;
    milliseconds at_most;
  } rows[] = {
      {"browser_closes", {milliseconds(1000), milliseconds(2000), 1 << 20}, Browser::Closes, milliseconds(0), milliseconds(500)},
      {"browser_quiet", {milliseconds(30), milliseconds(5000), 1 << 20}, Browser::Quiet, milliseconds(30), milliseconds(1000)},
      {"browser_trickles", {milliseconds(100), milliseconds(300), 1 << 20}, Browser::Trickles, milliseconds(300), milliseconds(1500)},
      {"browser_floods", {milliseconds(1000), milliseconds(5000), 64 * 1024}, Browser::Floods, milliseconds(0), milliseconds(900)},
  };
  // One set for all rows: after the first, each socket comes to a watcher that sleeps with
  // nothing to watch.
  LingeringSockets set;
  for (const auto& row : rows) {
    TcpPair pair = tcp_pair();
    // Taken before the socket is handed over, so the measured time cannot come out shorter than
    // the time it was kept.
    const auto start = std::chrono::steady_clock::now();
    set.keep(answered(pair), row.limits);
    EXPECT_EQ(set.size(), 1u) << row.name;
    std::atomic<bool> done{false};
    std::thread browser([&] {
      if (row.browser == Browser::Closes) pair.browser = Socket();
      if (row.browser == Browser::Floods) {
        const std::string chunk(16 * 1024, 'f');
        for (int i = 0; i < 16 && !done; ++i) (void)!::send(pair.browser.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
      }
      while (row.browser == Browser::Trickles && !done) {
        (void)!::send(pair.browser.fd(), "x", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    EXPECT_TRUE(kept_down_to(set, 0, std::chrono::seconds(10))) << row.name;
    const auto took = std::chrono::steady_clock::now() - start;
    // Ends the trickling and flooding loops. It is set only after the wait, so that the browser's
    // behaviour, not the end of the test, decides when the socket goes.
    done = true;
    browser.join();
    EXPECT_GE(took, row.at_least) << row.name;
    EXPECT_LT(took, row.at_most) << row.name;
    // The deadline is already now, so this returns true only because the set is empty, not after a
    // wait.
    EXPECT_TRUE(set.wait_until_empty(std::chrono::steady_clock::now())) << row.name;
    // Past the period the emptied watcher stays awake for, so it sleeps when the next comes.
    std::this_thread::sleep_for(10 * linger_sweep_period);
  }
}

TEST(LingeringSockets, BoundedInNumberTheOneTooManyClosesAtOnce) {
  LingeringSockets set(2);
  std::vector<TcpPair> pairs;
  for (int i = 0; i < 3; ++i) {
    pairs.push_back(tcp_pair());
    // Limits of 5 seconds, with the browsers' ends held open in the vector, keep the first two
    // sockets from leaving during the test, so the count of 2 comes from the bound alone.
    set.keep(answered(pairs.back()), LingerLimits{std::chrono::seconds(5), std::chrono::seconds(5), 1 << 20});
  }
  EXPECT_EQ(set.size(), 2u);
  // The third is closed already: its browser reads the end at once.
  char byte;
  EXPECT_EQ(::recv(pairs[2].browser.fd(), &byte, 1, MSG_DONTWAIT), 0);
  // Two sockets are still kept, so the wait runs out after 20 ms and reports false.
  EXPECT_FALSE(set.wait_until_empty(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
}

// The watcher looks at the kept sockets only every sweep period. Whatever that period, a
// socket's own limit ends it on time, a set filling up is swept at once, and a browser still
// uploading in bulk has all that has arrived read at each sweep, not one sweep's few reads.
TEST(LingeringSockets, ALongSweepPeriodDelaysNoLimitNoFullSetNoUpload) {
  using std::chrono::milliseconds;
  enum class Browser { Quiet, ClosedBeforeKept, UploadsThenCloses };
  // The first two rows sweep every 20 seconds but must finish within 2, so a pass cannot come from
  // a regular sweep. The second keeps 2 sockets of at most 4, which is the point at which a sweep
  // is made early. The upload row's limits, 2000 ms of quiet and 64 MiB, lie above its 500 ms
  // period and 8 MiB, so only slow reading could end it too soon.
  const struct {
    const char* name;
    milliseconds sweep_period;
    std::size_t max_kept;
    std::size_t sockets;
    LingerLimits limits;
    Browser browser;
    milliseconds at_least;
    milliseconds at_most;
  } rows[] = {
      {"own_limit_before_the_sweep", milliseconds(20'000), 64, 1, {milliseconds(30), milliseconds(5000), 1 << 20},
       Browser::Quiet, milliseconds(30), milliseconds(2000)},
      {"half_full_swept_at_once", milliseconds(20'000), 4, 2, {milliseconds(5000), milliseconds(5000), 1 << 20},
       Browser::ClosedBeforeKept, milliseconds(0), milliseconds(2000)},
      {"upload_read_in_full", milliseconds(500), 64, 1, {milliseconds(2000), milliseconds(4000), 64 << 20},
       Browser::UploadsThenCloses, milliseconds(0), milliseconds(3000)},
  };
  for (const auto& row : rows) {
    LingeringSockets set(row.max_kept, row.sweep_period);
    std::vector<TcpPair> pairs;
    for (std::size_t i = 0; i < row.sockets; ++i) pairs.push_back(tcp_pair());
    const auto start = std::chrono::steady_clock::now();
    for (TcpPair& pair : pairs) {
      // Closed before the hand-over, so the end of the stream is already there when the watcher
      // first looks.
      if (row.browser == Browser::ClosedBeforeKept) pair.browser = Socket();
      set.keep(answered(pair), row.limits);
    }
    // Sockets whose browsers have closed may be swept before this looks.
    if (row.browser != Browser::ClosedBeforeKept) ASSERT_EQ(set.size(), row.sockets) << row.name;
    // 8 MiB: at one sweep's reads (256 KiB) per period it would take 16 s, past the limit.
    constexpr std::size_t upload = 8 << 20;
    std::size_t sent = 0;
    std::thread browser([&] {
      if (row.browser != Browser::UploadsThenCloses) return;
      const std::string chunk(64 * 1024, 'u');
      while (sent < upload) {
        // Blocks while the socket buffers are full, so the upload moves on only as fast as the
        // watcher reads.
        const ssize_t n = ::send(pairs[0].browser.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      pairs[0].browser = Socket();
    });
    // Joined before the wait, so the plain counter and the browser's socket can be used here
    // without a lock.
    browser.join();
    EXPECT_TRUE(kept_down_to(set, 0, std::chrono::seconds(10))) << row.name;
    const auto took = std::chrono::steady_clock::now() - start;
    if (row.browser == Browser::UploadsThenCloses) {
      // Not an exact match: each send offers a whole chunk, so after a partial send the total can
      // run past 8 MiB.
      EXPECT_GE(sent, upload) << row.name;
    }
    EXPECT_GE(took, row.at_least) << row.name;
    EXPECT_LT(took, row.at_most) << row.name;
  }
}

// The close hands the connection over and returns at once; what the browser still sends
// is dropped, so it reads the whole answer and an orderly end.
TEST(LingeringSockets, ACloseHandsTheConnectionOverAndLateBytesDrawNoReset) {
  // The set that closeHTTP hands connections to, shared by the whole process. Earlier tests may
  // have left sockets in it, so the counts below are relative to the size just before the close.
  LingeringSockets& set = LingeringSockets::shared();
  TcpPair pair = tcp_pair();
  const std::string request = "GET /p HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::write(pair.browser.fd(), request.data(), request.size()), (ssize_t)request.size());
  BrowserStream stream(std::move(pair.accepted));
  ASSERT_FALSE(is_failure(receiveHTTP(stream)));
  const HttpResponse answer{{2, 0, 0}, "", {}, std::string(64 * 1024, 'a')};
  respondHTTP(stream, answer);
  const std::size_t before = set.size();
  closeHTTP(stream);
  EXPECT_EQ(set.size(), before + 1);
  const std::string late = "late bytes";
  // Arrives after closeHTTP has returned. On a fully closed socket these bytes would draw a reset,
  // which the read loop below would see as -1 instead of 0.
  ASSERT_EQ(::write(pair.browser.fd(), late.data(), late.size()), (ssize_t)late.size());
  std::string got;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pair.browser.fd(), buffer, sizeof buffer)) > 0) got.append(buffer, n);
  EXPECT_EQ(n, 0) << std::strerror(errno);
  EXPECT_EQ(got, render_response_head(answer) + answer.body);
  // Once the browser closes, the watcher sees the end and lets the connection go, which brings the
  // shared set back to its earlier size.
  pair.browser = Socket();
  EXPECT_TRUE(kept_down_to(set, before, std::chrono::seconds(1)));
}

} // namespace
} // namespace KoL
