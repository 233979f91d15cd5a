// Scripted response byte streams through the response reader, over a string-backed
// connection that records what the reader writes.
#include "KoL/ResponseReader.hpp"

#include "KoL/Console.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace KoL {
namespace {

// Feeds scripted server bytes to the response reader and checks three things: the result, the
// bytes left unread and the bytes written back. The connection serves its script through a
// BufferedReader, so the code under test pulls lines and blocks from it as from a real stream.
// Single-response cases run from one table through read_response. Separate tests cover header
// handling, the console warning, and the replies that can make the reader write: 417 and 100.
// Those that need other flags parse the head first and then call read_response_body. The two small
// predicates, for connection close and status lines, have tables of their own.
class ScriptedConnection final : public ConnFunctionsBundle {
public:
  // The callback captures this and uses script_ and pos_, which are declared before reader_ and so
  // are initialised first.
  explicit ScriptedConnection(std::string script)
      : script_(std::move(script)), reader_([this](char* buffer, std::size_t capacity) {
          // Once the script is used up, n is 0 on every further call. That is how the end of the
          // stream is shown: a 10-byte script read with capacity 4096 gives 10, then 0.
          const std::size_t n = std::min(capacity, script_.size() - pos_);
          std::memcpy(buffer, script_.data() + pos_, n);
          pos_ += n;
          return n;
        }) {}

  std::string connGetBlock(std::int64_t count) override {
    return reader_.read_block(static_cast<std::size_t>(count));
  }
  std::optional<std::string> connGetLine() override {
    auto line = reader_.read_line();
    // Adds the newline only where it is missing, so a line never gets two. An empty optional is
    // passed on as it is.
    if (line && !line->ends_with('\n')) *line += '\n';
    return line;
  }
  // Text counts as written only after connFlush, so a reader that put bytes without flushing them
  // would fail the checks on written().
  void connPut(std::string_view text) override { pending_ += text; }
  void connFlush() override {
    written_ += pending_;
    pending_.clear();
  }
  std::string connGetContents() override { return reader_.read_to_end(max_http_body_bytes); }

  const std::string& written() const { return written_; }
  // Drains reader_ instead of cutting script_ at pos_, because the buffered reader may have
  // fetched bytes that nobody has consumed yet. The bytes are gone afterwards, so a test can ask
  // only once.
  std::string unread() { return reader_.read_to_end(max_http_body_bytes); }

private:
  std::string script_;
  // Counts the bytes handed to reader_, which can run ahead of what the code under test has
  // consumed.
  std::size_t pos_ = 0;
  BufferedReader reader_;
  std::string pending_;
  std::string written_;
};

// The tests reuse this request to compare what is resent, so its URL and Host header are fixed and
// only the method and body vary.
HttpRequest request_of(MethodKind method, std::string body = "") {
  return HttpRequest{"http://game.test/x.php", {method, {}}, {{"Host", "game.test"}},
                     std::move(body)};
}

// A non-empty failure selects the failure check. The code and body of such a row are then not
// compared, and the rows leave them at 0 and empty.
struct Case {
  const char* name;
  MethodKind method;
  std::string script;
  // Expected: either a failure display text, or code + body.
  std::string failure;
  int code;
  std::string body;
  std::string unread; // what must stay unread after the response
};

// Extra bytes such as EXTRA or NEXT show where a response ends. In the chunked row, "5;ext=1"
// yields "hello" with the extension ignored, 6 yields "world!", and the 0 chunk with its trailer
// is consumed up to the blank line, leaving NEXT. Chunk sizes are hexadecimal, so "10" in
// truncated_chunk asks for 16 bytes while 3 follow. Statuses 204, 205, 304 and 305, and replies to
// HEAD, leave the announced body unread. The limit is 64 * 1024 * 1024 = 67108864 bytes, and
// length_just_over_cap is one more.
const Case cases[] = {
    {"content_length", MethodKind::GET, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "",
     200, "hello", "EXTRA"},
    {"chunked", MethodKind::GET,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\nworld!\r\n0\r\n"
     "X-Trailer: 1\r\n\r\nNEXT",
     "", 200, "helloworld!", "NEXT"},
    {"unframed_reads_to_end", MethodKind::GET, "HTTP/1.0 200 OK\r\n\r\nall of it", "", 200,
     "all of it", ""},
    {"lf_only_head", MethodKind::GET, "HTTP/1.1 200 OK\nContent-Length: 2\n\nokNEXT", "", 200, "ok",
     "NEXT"},
    {"continue_then_200", MethodKind::GET,
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", "", 200, "x", ""},
    {"other_1xx_skipped", MethodKind::GET,
     "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "", 404,
     "", ""},
    {"101_done", MethodKind::GET, "HTTP/1.1 101 Switching\r\n\r\nREST", "", 101, "", "REST"},
    {"204_no_body", MethodKind::GET, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", "",
     204, "", "hello"},
    {"304_no_body", MethodKind::GET, "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello",
     "", 304, "", "hello"},
    {"205_no_body", MethodKind::GET, "HTTP/1.1 205 Reset\r\nContent-Length: 5\r\n\r\nhello", "",
     205, "", "hello"},
    {"305_no_body", MethodKind::GET, "HTTP/1.1 305 Use Proxy\r\nContent-Length: 5\r\n\r\nhello",
     "", 305, "", "hello"},
    {"302_has_body", MethodKind::GET, "HTTP/1.1 302 Found\r\nContent-Length: 2\r\n\r\nhiNEXT", "",
     302, "hi", "NEXT"},
    {"head_404_no_body", MethodKind::HEAD, "HTTP/1.1 404 Gone\r\nContent-Length: 9\r\n\r\nNEXT", "",
     404, "", "NEXT"},
    {"head_continue_then_200", MethodKind::HEAD,
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nNEXT", "", 200, "",
     "NEXT"},
    {"head_no_body", MethodKind::HEAD, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nNEXT", "", 200,
     "", "NEXT"},
    {"500_has_body", MethodKind::GET, "HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\nbad", "", 500,
     "bad", ""},
    {"status_600_refused", MethodKind::GET, "HTTP/1.1 600 Odd\r\nContent-Length: 1\r\n\r\nx",
     "ErrorParse \"Invalid response: Response code 600 not recognised\"", 0, "", "x"},
    {"status_7xx_refused", MethodKind::GET, "HTTP/1.1 700 Odd\r\n\r\nx",
     "ErrorParse \"Invalid response: Response code 700 not recognised\"", 0, "", "x"},
    {"status_8xx_refused", MethodKind::HEAD, "HTTP/1.1 801 Odd\r\n\r\nx",
     "ErrorParse \"Invalid response: Response code 801 not recognised\"", 0, "", "x"},
    {"status_9xx_refused", MethodKind::GET, "HTTP/1.1 999 Odd\r\n\r\nx",
     "ErrorParse \"Invalid response: Response code 999 not recognised\"", 0, "", "x"},
    {"status_0xx_refused", MethodKind::GET, "HTTP/1.1 099 Odd\r\n\r\n",
     "ErrorParse \"Invalid response: Response code 099 not recognised\"", 0, "", ""},
    {"status_not_digits", MethodKind::GET, "HTTP/1.1 2x0 OK\r\n\r\n",
     "ErrorParse \"parseResponseHead Response status line parse failure: HTTP/1.1 2x0 OK\\r\\n\"", 0,
     "", ""},
    {"status_two_digits", MethodKind::GET, "HTTP/1.1 20 OK\r\n\r\n",
     "ErrorParse \"parseResponseHead Response status line parse failure: HTTP/1.1 20 OK\\r\\n\"", 0,
     "", ""},
    {"one_word_status_line", MethodKind::GET, "garbage\r\n\r\n",
     "ErrorParse \"parseResponseHead Response status line parse failure: garbage\\r\\n\"", 0, "", ""},
    {"bytes_before_the_version", MethodKind::GET, "junkHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     "ErrorParse \"parseResponseHead Response status line parse failure: junkHTTP/1.1 200 OK\\r\\n\"", 0,
     "", "ok"},
    {"empty_stream", MethodKind::GET, "", "ErrorClosed", 0, "", ""},
    {"head_cut_short", MethodKind::GET, "HTTP/1.1 200 OK\r\nContent-Le", "ErrorClosed", 0, "", ""},
    {"truncated_body", MethodKind::GET, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
     "ErrorClosed", 0, "", ""},
    {"truncated_chunk", MethodKind::GET,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", "ErrorClosed", 0, "", ""},
    {"chunked_without_last_chunk", MethodKind::GET,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "ErrorClosed", 0, "", ""},
    {"bad_chunk_size", MethodKind::GET,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
     "ErrorParse \"readChunks Chunk size line without hex digits: zz\\r\\n\"", 0, "",
     "abc\r\n0\r\n\r\n"},
    {"huge_chunk_size", MethodKind::GET,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n",
     "ErrorParse \"Chunked body exceeds the limit of 67108864 bytes\"", 0, "", ""},
    {"unknown_transfer_encoding", MethodKind::GET,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
     "ErrorParse \"switchResponse Unknown Transfer-Encoding\"", 0, "", ""},
    {"content_length_with_letters", MethodKind::GET,
     "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n",
     "ErrorParse \"unrecognized content-length value 12abc\"", 0, "", ""},
    {"negative_content_length", MethodKind::GET, "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n",
     "ErrorParse \"unrecognized content-length value -5\"", 0, "", ""},
    {"huge_content_length", MethodKind::GET,
     "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
     "ErrorParse \"Content-Length 99999999999999999999999 exceeds the limit of 67108864 bytes\"", 0,
     "", ""},
    {"length_just_over_cap", MethodKind::GET, "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n",
     "ErrorParse \"Content-Length 67108865 exceeds the limit of 67108864 bytes\"", 0, "", ""},
};

class ResponseReaderTable : public ::testing::TestWithParam<Case> {};

// Each row gets a fresh connection, so no bytes carry over from one case to the next.
TEST_P(ResponseReaderTable, ReadsAsExpected) {
  const Case& c = GetParam();
  // Must exist before the read, since a response without a body length prints a warning.
  ConsoleCapture console;
  ScriptedConnection conn(c.script);
  const ReadResult<HttpResponse> result = read_response(conn, request_of(c.method));
  if (!c.failure.empty()) {
    // Has to stop the test here: std::get on the other alternative would throw instead of
    // reporting a plain failure.
    ASSERT_TRUE(is_failure(result));
    EXPECT_EQ(display_text(std::get<ReadFailure>(result)), c.failure);
  } else {
    // The streamed text is evaluated only when the assertion fails, so std::get<ReadFailure> is
    // not reached while the result holds a response.
    ASSERT_FALSE(is_failure(result)) << display_text(std::get<ReadFailure>(result));
    const HttpResponse& response = std::get<HttpResponse>(result);
    EXPECT_EQ(response.code.number(), c.code);
    EXPECT_EQ(response.body, c.body);
  }
  // Checked for failures too. After a refused status the body byte "x" must still be there, which
  // shows that the reader stopped at the head.
  EXPECT_EQ(conn.unread(), c.unread);
  EXPECT_EQ(conn.written(), ""); // the body was sent with the head: nothing is repeated
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Scripts, ResponseReaderTable, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResponseReader, HeadFieldsVersionAndReason) {
  ScriptedConnection conn(
      "HTTP/1.0 200 OK fine\r\nset-cookie: a=1\r\nX-Odd:  v \r\nContent-Length: 0\r\n\r\n");
  const auto result = read_response(conn, request_of(MethodKind::GET));
  ASSERT_FALSE(is_failure(result));
  const HttpResponse& r = std::get<HttpResponse>(result);
  EXPECT_EQ(r.code, (StatusCode{2, 0, 0}));
  // The expected reason ends in a blank that the script does not have.
  EXPECT_EQ(r.reason, "OK fine ");
  // For this HTTP/1.0 reply the version comes first as an entry of its own. After it the fields
  // keep their order on the wire, "set-cookie" is expected as "Set-Cookie", and "  v " loses the
  // blanks around it.
  const HeaderList expected{{"X-HTTP-Version", "HTTP/1.0"},
                            {"Set-Cookie", "a=1"},
                            {"X-Odd", "v"},
                            {"Content-Length", "0"}};
  EXPECT_EQ(r.headers, expected);
}

// With neither Content-Length nor Transfer-Encoding the body runs to the end of the stream, and
// exactly one warning line is expected.
TEST(ResponseReader, UnframedBodyPrintsWarning) {
  ConsoleCapture console;
  ScriptedConnection conn("HTTP/1.1 200 OK\r\n\r\nabc");
  ASSERT_FALSE(is_failure(read_response(conn, request_of(MethodKind::GET))));
  EXPECT_EQ(console.lines(), std::vector<std::string>{"WARNING! No content-length header!"});
}

TEST(ResponseReader, Status417SendsTheRequestOnceMore) {
  // The first 417 has no length and its body must not be read: reading to the end would swallow
  // the second response, which has to be the answer.
  ScriptedConnection conn("HTTP/1.1 417 Expectation Failed\r\n\r\n"
                          "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 2\r\n\r\nno");
  const HttpRequest request = request_of(MethodKind::POST, "a=1");
  const auto result = read_response(conn, request);
  ASSERT_FALSE(is_failure(result));
  EXPECT_EQ(std::get<HttpResponse>(result).code.number(), 417);
  EXPECT_EQ(std::get<HttpResponse>(result).body, "no");
  // The resend is the whole request, head and body. A second resend after the second 417 would
  // double this text.
  EXPECT_EQ(conn.written(), render_request_head(request) + "a=1"); // exactly once
}

TEST(ResponseReader, Status417WithoutRetryIsTheAnswer) {
  ScriptedConnection conn("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 2\r\n\r\nnoNEXT");
  const HttpRequest request = request_of(MethodKind::POST, "a=1");
  // With the flags false and true a 417 is returned like any other response, its two-byte body is
  // read and nothing is sent. The head has to be taken off the connection first, as
  // read_response_body receives it already parsed.
  const auto result = read_response_body(conn, false, true,
                                         parse_response_head(read_response_head(conn)), request);
  ASSERT_FALSE(is_failure(result));
  EXPECT_EQ(std::get<HttpResponse>(result).code.number(), 417);
  EXPECT_EQ(std::get<HttpResponse>(result).body, "no");
  EXPECT_EQ(conn.written(), "");
  EXPECT_EQ(conn.unread(), "NEXT");
}

TEST(ResponseReader, ContinueWritesBodyOnlyWhenNotSentYet) {
  ScriptedConnection conn("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const HttpRequest request = request_of(MethodKind::POST, "a=1");
  // The head parsed here is the 100 reply. The 200 head is still on the connection and is read
  // inside the call.
  const auto result = read_response_body(conn, true, false,
                                         parse_response_head(read_response_head(conn)), request);
  ASSERT_FALSE(is_failure(result));
  // Only the body goes out, without the head, unlike the resend after a 417.
  EXPECT_EQ(conn.written(), "a=1");
}

TEST(ResponseReader, ConnectionCloseInAnyCase) {
  // The value is matched as a comma-separated list of whole words: "keep-alive, Close" closes the
  // connection, while "closed" does not.
  const struct {
    HeaderList headers;
    bool closes;
  } rows[] = {
      {{{"Connection", "close"}}, true},
      {{{"connection", "CLOSE"}}, true},
      {{{"Connection", "keep-alive, Close"}}, true},
      {{{"Connection", "keep-alive"}}, false},
      {{{"Connection", "closed"}}, false},
      {{}, false},
  };
  for (const auto& row : rows) {
    // The message looks at headers[0] only when there is one, because the last row has an empty
    // list.
    EXPECT_EQ(response_closes_connection(row.headers), row.closes)
        << (row.headers.empty() ? "" : row.headers[0].value);
  }
  ScriptedConnection conn("HTTP/1.1 200 OK\r\nconnection: Close\r\nContent-Length: 1\r\n\r\nx");
  const auto result = read_response(conn, request_of(MethodKind::GET));
  ASSERT_FALSE(is_failure(result));
  // The field is at index 0 because an HTTP/1.1 reply gets no version entry in front, unlike the
  // HTTP/1.0 reply tested above.
  EXPECT_EQ(std::get<HttpResponse>(result).headers[0], (Header{"Connection", "Close"}));
  EXPECT_TRUE(response_closes_connection(std::get<HttpResponse>(result).headers));
}

TEST(ResponseReader, StatusLine) {
  struct Row {
    const char* line;
    bool ok;
  };
  // The reason and the line ending may be missing, but the match must start at the first byte. The
  // code needs exactly three digits after a single blank, so 20, 2000 and a doubled blank fail.
  // The version needs digits on both sides of the dot, which rules out "HTTP/1" and "HTTP/x.1".
  const Row rows[] = {
      {"HTTP/1.1 200 OK\r\n", true},       {"HTTP/1.0 302 Found\n", true},
      {"HTTP/1.1 204\r\n", true},          {"HTTP/1.1 200 \r\n", true},
      {"HTTP/2.0 500 Oops", true},          {"garbageHTTP/1.1 200 OK\r\n", false},
      {"garbage\r\n", false},              {"\r\n", false},
      {"HTTP/1.1 20 OK\r\n", false},       {"HTTP/1.1 2000 OK\r\n", false},
      {"HTTP/1.1 2x0 OK\r\n", false},      {"HTTP/x.1 200 OK\r\n", false},
      {"HTTP/1 200 OK\r\n", false},        {"http/1.1 200 OK\r\n", false},
      {"HTTP/1.1  200 OK\r\n", false},     {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_status_line(row.line), row.ok) << row.line;
}

} // namespace
} // namespace KoL
