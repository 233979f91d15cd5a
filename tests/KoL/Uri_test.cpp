// Uri: parsing into components, text form, and reference resolution.
#include "KoL/Uri.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using KoL::Uri;
using std::nullopt;
using Opt = std::optional<std::string>;

TEST(Uri, Components) {
  const struct {
    const char* text;
    Opt scheme;
    // Needed beside the host, because host() returns a plain string that reads "" when there is no
    // authority, as in "inventory.php".
    bool authority;
    const char* host;
    Opt port;
    const char* path;
    Opt query;
    Opt fragment;
  } cases[] = {
      {"http://www.example.test:8080/main.php?x=1#f", "http", true, "www.example.test", "8080",
       "/main.php", "x=1", "f"},
      {"http://h", "http", true, "h", nullopt, "", nullopt, nullopt},
      {"http://h/p?", "http", true, "h", nullopt, "/p", "", nullopt},
      {"/main.php?a=1&b=2", nullopt, false, "", nullopt, "/main.php", "a=1&b=2", nullopt},
      {"inventory.php", nullopt, false, "", nullopt, "inventory.php", nullopt, nullopt},
      {"?", nullopt, false, "", nullopt, "", "", nullopt},
      {"", nullopt, false, "", nullopt, "", nullopt, nullopt},
      {"https://u:p@[::1]:443/x", "https", true, "::1", "443", "/x", nullopt, nullopt},
      {"proxy://127.0.0.1:3128/", "proxy", true, "127.0.0.1", "3128", "/", nullopt, nullopt},
  };
  for (const auto& c : cases) {
    const Uri uri = Uri::parse(c.text);
    // The text form gives back the input unchanged, so a bare "?" keeps its mark and port "443"
    // stays in the https text.
    EXPECT_EQ(uri.text(), c.text);
    EXPECT_EQ(uri.scheme(), c.scheme) << c.text;
    EXPECT_EQ(uri.has_authority(), c.authority) << c.text;
    EXPECT_EQ(uri.host(), c.host) << c.text;
    EXPECT_EQ(uri.port_text(), c.port) << c.text;
    EXPECT_EQ(uri.path(), c.path) << c.text;
    EXPECT_EQ(uri.query(), c.query) << c.text;
    EXPECT_EQ(uri.fragment(), c.fragment) << c.text;
  }
  // Userinfo comes without its "@", and in the table the host of the same text is "::1", without
  // the brackets that only delimit it.
  EXPECT_EQ(Uri::parse("https://u:p@[::1]:443/x").userinfo(), Opt("u:p"));
  EXPECT_EQ(Uri::parse("http://h:8080/").port(), 8080);
  EXPECT_EQ(Uri::parse("http://h/").port(), nullopt);
  // 99999 is above 65535, the highest port. Parsing still succeeds, and only the numeric port()
  // answers nullopt, just as it does when no port is written.
  EXPECT_EQ(Uri::parse("http://h:99999/").port(), nullopt);
  // An empty path becomes "/" here, which a request line needs; path() itself would still read "".
  EXPECT_EQ(Uri::parse("http://h?q").path_and_query(), "/?q");
  EXPECT_EQ(Uri::parse("http://h/a.php?q").query_text(), "?q");
}

// One text per kind of refusal: a space, a quotation mark, a percent sign without two hex digits,
// an unclosed bracket, and raw bytes outside ASCII. parse() throws where try_parse() returns
// nothing, so both must agree on what is invalid.
TEST(Uri, InvalidReferencesAreRefused) {
  for (const char* text : {"http://h/a b", "a\"b", "http://h/%zz", "http://[::1/", "\xc3\xa9"}) {
    EXPECT_THROW(Uri::parse(text), KoL::UriParseError) << text;
    EXPECT_FALSE(Uri::try_parse(text).has_value()) << text;
  }
  // The length is given explicitly because a plain C string would end at the NUL byte and parse as
  // the valid reference "a".
  EXPECT_THROW(Uri::parse(std::string("a\0b", 3)), KoL::UriParseError);
}

TEST(Uri, ResolutionAgainstBase) {
  // The normal examples of RFC 3986 section 5.4.1 and a few the proxy meets.
  const Uri base = Uri::parse("http://a/b/c/d;p?q");
  const struct {
    const char* ref;
    const char* expected;
  } cases[] = {
      {"g", "http://a/b/c/g"},         {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},       {"/g", "http://a/g"},
      {"//g", "http://g"},             {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},     {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},    {"https://other/x", "https://other/x"},
  };
  // A relative path replaces the last segment of the base, so "g" turns /b/c/d;p into /b/c/g.
  // Steps above the root are dropped: "../../../g" asks for three levels where /b/c/ has two, and
  // ends at /g.
  for (const auto& c : cases) {
    EXPECT_EQ(Uri::parse(c.ref).resolve_against(base).text(), c.expected) << c.ref;
  }
  const Uri game = Uri::parse("http://www.example.test/");
  EXPECT_EQ(Uri::parse("/main.php?x=1").resolve_against(game).text(),
            "http://www.example.test/main.php?x=1");
  // A base must have a scheme, otherwise the result could not be absolute, so "/relative" is
  // refused.
  EXPECT_THROW(Uri::parse("g").resolve_against(Uri::parse("/relative")), KoL::UriParseError);
}

// Results are kept for the pairs resolved most recently: the same reference against other
// bases, and more pairs than are kept, in turn and again, still resolve each against its own
// base.
TEST(Uri, RepeatedResolutionsKeepTheirBase) {
  // "g", "../h?z" and "/api.php?what=status" each appear with several bases. A result looked up by
  // the reference alone would return the wrong host here.
  const struct {
    const char* base;
    const char* ref;
    const char* expected;
  } cases[] = {
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://other.test/x/", "g", "http://other.test/x/g"},
      {"https://a/b/", "g", "https://a/b/g"},
      {"http://a/b/c/d;p?q", "../h?z", "http://a/b/h?z"},
      {"http://sixth.test/deep/er/", "../h?z", "http://sixth.test/deep/h?z"},
      {"http://game.test/", "/api.php?what=status", "http://game.test/api.php?what=status"},
      {"http://other.game.test/", "/api.php?what=status", "http://other.game.test/api.php?what=status"},
  };
  // The first round resolves each pair anew; later rounds meet pairs seen before, whether their
  // results are still kept or not.
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(Uri::parse(c.ref).resolve_against(Uri::parse(c.base)).text(), c.expected)
          << c.base << " + " << c.ref << ", round " << round;
    }
  }
}

} // namespace

// Copies share their parts: a copy outlives its original, and one moved from (or made
// empty) reads as the empty reference, never as a null.
TEST(Uri, CopiesOutliveTheOriginalAndEmptiesReadAsTheEmptyReference) {
  // Held in an optional so that reset() can destroy the original while the copy and the moved-to
  // value are still in use.
  std::optional<Uri> original = Uri::parse("http://user@h:8080/p/a.php?x=1#f");
  const Uri copy = *original;
  Uri moved = std::move(*original);
  original.reset();
  EXPECT_EQ(copy, moved);
  EXPECT_EQ(copy.text(), "http://user@h:8080/p/a.php?x=1#f");
  EXPECT_EQ(copy.port(), 8080);
  EXPECT_EQ(copy.path_and_query(), "/p/a.php?x=1");

  Uri source = Uri::parse("/main.php?a=b");
  const Uri taken = std::move(source);
  EXPECT_EQ(taken.path_and_query(), "/main.php?a=b");
  const Uri made_empty;
  // Reading the moved-from source is intended: it must behave like a default-constructed Uri. The
  // cast gives both list elements the same type, which a braced list in a range-for needs.
  for (const Uri* empty : {static_cast<const Uri*>(&source), &made_empty}) {
    EXPECT_EQ(empty->text(), "");
    EXPECT_FALSE(empty->scheme());
    EXPECT_FALSE(empty->has_authority());
    EXPECT_EQ(empty->host(), "");
    EXPECT_EQ(empty->path(), "");
    EXPECT_FALSE(empty->query());
    EXPECT_EQ(empty->path_and_query(), "/");
    EXPECT_EQ(*empty, Uri::parse(""));
  }
}
