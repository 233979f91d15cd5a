// Response builders: status digits, empty reason phrase, header order and spelling, the
// standard HTML pairs after the caller's, the troubleshooting footer.
#include "server/ResponseBuilders.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using Server::HeaderPairs;

// Expected byte for byte after the caller's body in the two error cases. The adjacent literals
// join into one string, and the space ending the first one is the one between "quillane" and
// "troubleshooting".
const std::string footer =
    "<br><br>{&nbsp;<a href=\"/quillane-troubleshooting\">Click here for quillane "
    "troubleshooting.</a>&nbsp;}";

// Appends the pairs in the order written, without merging names that repeat or differ only in
// case, so a comparison with a response's headers also checks their order and number.
KoL::HeaderList headers(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  KoL::HeaderList out;
  for (const auto& [n, v] : pairs) out.push_back({n, v});
  return out;
}

// One builder call with the response it must give. The call is wrapped in a function so that it
// runs inside the checking loop, under the trace naming its case, and not while the table is being
// filled.
struct BuilderCase {
  const char* name;
  std::function<KoL::HttpResponse()> build;
  int status;
  KoL::HeaderList headers;
  std::string body;
};

TEST(ResponseBuilders, StatusHeadersAndBody) {
  const HeaderPairs none;
  // The lower-case "content-type" clashes with the standard HTML pair on purpose.
  // make_html_response must neither replace it nor drop its own, so two pairs in give four pairs
  // out: these two, then Content-Type and Cache-Control. The lambdas below capture this by
  // reference, so it has to outlive the table.
  const HeaderPairs extra = {{"X-One", "1"}, {"content-type", "text/plain"}};
  // The 302 case passes no status, so the builder itself has to arrive at it for "/login.php", and
  // the exact header list shows that no Location pair is added. The last case gives its string an
  // explicit length of 3, because the NUL in the middle would otherwise end it after "a".
  const BuilderCase cases[] = {
      {"make_response keeps the pairs",
       [&] { return Server::make_response(500, {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}}, "Error:\n\nx"); },
       500, headers({{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}}), "Error:\n\nx"},
      {"html with no extra headers", [&] { return Server::make_html_response("<p>", "/x", none); }, 200,
       headers({{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}}), "<p>"},
      {"html: caller's pairs first, repeats kept", [&] { return Server::make_html_response("b", "/x", extra); }, 200,
       headers({{"X-One", "1"}, {"content-type", "text/plain"}, {"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}}), "b"},
      {"html error appends the footer", [&] { return Server::make_html_error_response("Oops", "/x", none); }, 200,
       headers({{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}}), "Oops" + footer},
      {"html error with an empty body", [&] { return Server::make_html_error_response("", "/x", none); }, 200,
       headers({{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}}), footer},
      {"with headers: exactly the pairs", [&] { return Server::make_response_with_headers("t", "/x", extra); }, 200,
       headers({{"X-One", "1"}, {"content-type", "text/plain"}}), "t"},
      {"with headers: none at all", [&] { return Server::make_response_with_headers("", "/x", none); }, 200, {}, ""},
      {"302 without a Location", [&] { return Server::make_html_response_with_headers("r", "/login.php", none); }, 302,
       headers({{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}}), "r"},
      {"body bytes unchanged", [&] { return Server::make_html_response(std::string("a\0\xff", 3), "/x", none); }, 200,
       headers({{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}}), std::string("a\0\xff", 3)},
  };
  for (const BuilderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const KoL::HttpResponse r = c.build();
    EXPECT_EQ(r.code.number(), c.status);
    EXPECT_EQ(r.reason, "");
    EXPECT_EQ(r.headers, c.headers);
    EXPECT_EQ(r.body, c.body);
  }
}

// Everything but the URI is equal in the two calls, and one URI carries a query. Comparing status,
// reason, headers and body against each other shows a leak in any of them without spelling out the
// expected text.
TEST(ResponseBuilders, UriTextNeverEntersTheResponse) {
  const auto a = Server::make_html_error_response("x", "/one", {{"A", "b"}});
  const auto b = Server::make_html_error_response("x", "/two?q=1", {{"A", "b"}});
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(a.reason, b.reason);
  EXPECT_EQ(a.headers, b.headers);
  EXPECT_EQ(a.body, b.body);
}

// A status is held as three separate decimal digits, so 503 becomes 5, 0, 3. The refused values 99
// and 1000 are the nearest ones on either side that do not have exactly three digits.
TEST(ResponseBuilders, StatusDigits) {
  EXPECT_EQ(Server::status_code(200), (KoL::StatusCode{2, 0, 0}));
  EXPECT_EQ(Server::status_code(503), (KoL::StatusCode{5, 0, 3}));
  EXPECT_EQ(Server::status_code(302).digits(), "302");
  EXPECT_ANY_THROW(Server::status_code(99));
  EXPECT_ANY_THROW(Server::status_code(1000));
}

} // namespace
