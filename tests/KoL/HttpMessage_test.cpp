// Message records: header-line parsing, head rendering with the version pseudo-header,
// form encoding, read-failure texts.
#include "KoL/HttpMessage.hpp"

#include <gtest/gtest.h>

namespace KoL {
namespace {

// These tests hand literal input to the message functions and compare the exact records or text
// that come back, with no connection involved. Raw header lines become a HeaderList, and the head
// renderers turn such a list back into wire text. The X-HTTP-Version entry travels in the same
// list, but it sets the version of the first line and is not printed as a header. The remaining
// tests pin down method words, form text and the wording of read failures.
TEST(HttpMessage, HeaderLinesParse) {
  const HeaderList headers = parse_header_lines(
      {"content-type:\ttext/html \r\n", "X-Long: a\r\n", "\tb\r\n", "no colon here\r\n",
       "Set-Cookie: x=1; path=/\r\n", "\r\n"});
  // The three spaces in "a   b" stand for the CR, the LF and the tab between the letters, one
  // space each. Blanks at the end of a value are trimmed, and lines without a colon leave no
  // entry.
  const HeaderList expected{
      {"Content-Type", "text/html"}, {"X-Long", "a   b"}, {"Set-Cookie", "x=1; path=/"}};
  EXPECT_EQ(headers, expected);
  EXPECT_EQ(find_header(headers, "SET-COOKIE"), "x=1; path=/");
  EXPECT_EQ(find_header(headers, "Location"), std::nullopt);
}

// Every blank inside a header becomes a space, wherever it stands, and continuation lines
// join the line before them, also a line without a colon or an empty one.
TEST(HttpMessage, HeaderLinesBlanksAndContinuations) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    HeaderList expected;
  };
  // Only the value is trimmed, so a blank before the colon stays in the name, as in "X-A ". A
  // known name gets its standard spelling, while others keep theirs: "Content-Lengtx" has the 14
  // characters of "Content-Length" but must not be taken for it.
  const Case cases[] = {
      {"lines without line ends", {"Host: h", "x-custom:  v  "}, {{"Host", "h"}, {"x-custom", "v"}}},
      {"tab and CR inside the value", {"A: 1\t2\r3\r\n"}, {{"A", "1 2 3"}}},
      {"tab in the name", {"X-A\t: v"}, {{"X-A ", "v"}}},
      {"first line starts with a blank", {" Lead: 1", "\tmore"}, {{" Lead", "1 more"}}},
      {"continuation of a line without colon", {"no colon", " B: 2"}, {{"no colon B", "2"}}},
      {"continuation of an empty line", {"", " C: 3"}, {{" C", "3"}}},
      {"colon only in the continuation", {"D", " : 4"}, {{"D ", "4"}}},
      {"known name in another case", {"content-LENGTH: 5"}, {{"Content-Length", "5"}}},
      {"unknown name of a known length", {"Content-Lengtx: 6"}, {{"Content-Lengtx", "6"}}},
      {"empty value", {"E:"}, {{"E", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_header_lines(c.lines), c.expected) << c.name;
}

TEST(HttpMessage, RenderHeadsWithVersion) {
  HttpResponse response{{2, 0, 0}, "OK", {}, "abc"};
  EXPECT_EQ(render_response_head(response) + response.body, "HTTP/1.1 200 OK\r\n\r\nabc");
  // With no version entry the head above said HTTP/1.1. The other headers keep their list order,
  // so b stays before A.
  response.headers = {{"X-HTTP-Version", "HTTP/1.0"}, {"b", "2"}, {"A", "1"}};
  EXPECT_EQ(render_response_head(response), "HTTP/1.0 200 OK\r\nb: 2\r\nA: 1\r\n\r\n");

  HttpRequest request{"http://h/p?q", {MethodKind::Custom, "PATCH"}, {{"Host", "h"}}, ""};
  set_message_version(request.headers, "HTTP/1.0");
  EXPECT_EQ(request.headers.front().name, "X-HTTP-Version");
  EXPECT_EQ(render_request_head(request), "PATCH http://h/p?q HTTP/1.0\r\nHost: h\r\n\r\n");
  // Setting the version again replaces the earlier value, as no second version entry leaks into
  // the head.
  set_message_version(request.headers, "HTTP/1.1");
  EXPECT_EQ(render_request_head(request), "PATCH http://h/p?q HTTP/1.1\r\nHost: h\r\n\r\n");
}

TEST(HttpMessage, MethodTable) {
  EXPECT_EQ(parse_method("GET").kind, MethodKind::GET);
  EXPECT_EQ(parse_method("CONNECT").kind, MethodKind::CONNECT);
  // Method words are case-sensitive, so "get" is a custom method that keeps its own spelling.
  const HttpMethod lower = parse_method("get");
  EXPECT_EQ(lower.kind, MethodKind::Custom);
  EXPECT_EQ(method_word(lower), "get");
}

TEST(HttpMessage, FormEncoding) {
  const struct {
    FormParams params;
    std::string encoded;
  } rows[] = {
      {{{"a b", "x&y=z"}, {"n", "1"}}, "a+b=x%26y%3Dz&n=1"},
      {{{"e", "\xE9"}}, "e=%E9"},
      {{{"euro", "\xE2\x82\xAC"}}, "euro=%E2%82%AC"}, // UTF-8 bytes, never %20AC
      {{{"k", "~[]@-_.:/?#!$'()*,;"}}, "k=~[]@-_.:/?#!$'()*,;"},
      {{{"p", "+%"}}, "p=%2B%25"},
      {{}, ""},
  };
  for (const auto& row : rows) EXPECT_EQ(form_encode(row.params), row.encoded);
  // Malformed escapes stay as they are: %41 becomes A, but %zz and the cut-off %4 are copied
  // through.
  EXPECT_EQ(url_decode_component("a+b%41%zz%4"), "a bA%zz%4");
}

TEST(HttpMessage, ReadFailureTexts) {
  EXPECT_EQ(display_text(ReadFailure::reset()), "ErrorReset");
  EXPECT_EQ(display_text(ReadFailure::closed()), "ErrorClosed");
  EXPECT_EQ(display_text(ReadFailure::parse("a \"b\"\r\n")), "ErrorParse \"a \\\"b\\\"\\r\\n\"");
  EXPECT_EQ(display_text(ReadFailure::misc("x")), "ErrorMisc \"x\"");
}

} // namespace
} // namespace KoL
