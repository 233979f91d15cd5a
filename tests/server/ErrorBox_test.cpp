// The error box: placement before the last usable content marker, the plain box at the top
// otherwise, HTML escaping of the inserted texts, and agreement with the anchored POSIX
// pattern that defines the placement.
#include "server/ErrorBox.hpp"

#include "KoL/Util.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The box goes directly in front of this text, and the table tag is left open so that attributes
// after it do not matter.
const std::string marker = "<div style='overflow: auto'><center><table";
// The expected box for colour red and text boom when a usable marker exists. The centred table
// fits the layout it is inserted into, while plain_box is the bare form put at the top of the
// page.
const std::string table_box = "<center><table width=95%><tr><td><pre style=\"color: red\">boom</pre></td></tr></table></center><br>";
const std::string plain_box = "<pre style=\"color: red\">boom</pre>";

struct BoxCase {
  const char* name;
  std::string page;
  std::string expected;
};

// A marker is usable when at least one byte stands before it and at least one byte stands between
// it and a later end marker; the last usable one wins. In "a" + marker + tail + marker + "x" the
// second marker has no end marker behind it, so the box goes before the first, right after "a".
TEST(ErrorBox, Placement) {
  const std::string tail = "<tr><td>x</td></tr></table></div></body></html>";
  const BoxCase cases[] = {
      {"marker once, page ends with the end marker", "<html><body>" + marker + tail,
       "<html><body>" + table_box + marker + tail},
      {"text after the end marker stays", "<html>" + marker + tail + "\n",
       "<html>" + table_box + marker + tail + "\n"},
      {"line feeds anywhere", "<html>\n<body>\n" + marker + "\n" + tail,
       "<html>\n<body>\n" + table_box + marker + "\n" + tail},
      {"two markers: before the second", "a" + marker + "b" + marker + tail,
       "a" + marker + "b" + table_box + marker + tail},
      {"marker after the last end marker does not count", "a" + marker + tail + marker + "x",
       "a" + table_box + marker + tail + marker + "x"},
      {"no marker", "<html><body>hi</body></html>", plain_box + "<html><body>hi</body></html>"},
      {"marker is the first byte", marker + tail, plain_box + marker + tail},
      {"no end marker after the marker", "a" + marker + "xyz", plain_box + "a" + marker + "xyz"},
      {"end marker right after the marker", "a" + marker + "</body></html>",
       plain_box + "a" + marker + "</body></html>"},
      {"capital end marker", "a" + marker + "x</BODY></HTML>", plain_box + "a" + marker + "x</BODY></HTML>"},
      {"empty page", "", plain_box},
  };
  for (const BoxCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Server::insert_error_box("red", "boom", c.page), c.expected);
  }
}

// The greedy first group makes the last usable marker win, and each ".+" demands at least one
// byte. In the final page the second marker is followed by two end markers: the first of them
// serves as the text in between, so that marker still counts.
TEST(ErrorBox, AgreesWithTheAnchoredPattern) {
  const std::string pattern = "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$";
  const std::string tail = "x</body></html>";
  const std::string pages[] = {
      "a" + marker + tail,
      "a" + marker + "b" + marker + tail + "z",
      "a" + marker + tail + "b" + marker + tail,
      "a" + marker + tail + marker,
      "\n" + marker + "\n</body></html>\n",
      "ab" + marker + "</body></html>",
      marker + "x</body></html>",
      "a" + marker + "x</BODY></HTML>",
      marker + "y" + marker + "</body></html>" + "</body></html>",
  };
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    const auto matches = KoL::get_regex_matches(pattern, page);
    const std::string got = Server::insert_error_box("red", "boom", page);
    // A match yields the five captured groups without the whole match, so joining them again with
    // the box after g[0] rebuilds the page. Any other result means the pattern did not fit and the
    // plain box is due.
    if (matches.size() == 1 && matches[0].size() == 5) {
      const auto& g = matches[0];
      EXPECT_EQ(got, g[0] + table_box + g[1] + g[2] + g[3] + g[4]);
    } else {
      EXPECT_EQ(got, plain_box + page);
    }
  }
}

TEST(ErrorBox, EscapesTheInsertedTexts) {
  EXPECT_EQ(Server::insert_error_box("red", "<script>alert('x')</script> & \"q\"", "p"),
            "<pre style=\"color: red\">&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; "
            "&quot;q&quot;</pre>p");
  // The colour lands inside a quoted style attribute, so a quote or angle bracket in it must be
  // escaped too, or it would end the attribute and open a tag. An empty text still gives a box.
  EXPECT_EQ(Server::insert_error_box("red\"><b", "", "p"),
            "<pre style=\"color: red&quot;&gt;&lt;b\"></pre>p");
  // Bytes beyond ASCII pass unchanged.
  EXPECT_EQ(Server::html_escape("caf\xc3\xa9"), "caf\xc3\xa9");
}

// The NUL at offset 1000 would cut the page short if it were handled as a C string anywhere, and
// the 200000 bytes on either side of the marker would strain a backtracking pattern match.
TEST(ErrorBox, LargePageKeepsEveryByte) {
  std::string body(200000, 'x');
  body[1000] = '\0';
  const std::string page = "<html>" + body + marker + body + "</body></html>";
  const std::string out = Server::insert_error_box("red", "boom", page);
  EXPECT_EQ(out, "<html>" + body + table_box + marker + body + "</body></html>");
}

} // namespace
