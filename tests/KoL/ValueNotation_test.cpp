// The value notation: written forms, the liberal reader, the whole-text rule of
// read_maybe, read_e's failure text, and a seeded round-trip property.
#include "KoL/ValueNotation.hpp"

#include <gtest/gtest.h>

#include <random>

using KoL::from_notation;
using KoL::read_e;
using KoL::read_maybe;
using KoL::to_notation;

namespace {

using Map = std::map<std::string, std::string>;
using Params = std::vector<std::pair<std::string, std::string>>;

struct TextCase {
  const char* name;
  std::string bytes;
  const char* written;
};

TEST(ValueNotation, TextEscapes) {
  const TextCase cases[] = {
      {"empty", "", R"("")"},
      {"plain with blank and quote", "a b'c", R"("a b'c")"},
      {"double quote and backslash", "\"\\", R"("\"\\")"},
      {"short escapes", "\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {"bell is short, not BEL", "\x07", R"("\a")"},
      {"NUL", std::string(1, '\0'), R"("\NUL")"},
      {"SOH alone", "\x01", R"("\SOH")"},
      {"SO then H", "\x0eH", R"("\SO\&H")"},
      {"SO then other letter", "\x0eI", R"("\SOI")"},
      {"SO at end", "\x0e", R"("\SO")"},
      {"US and ESC", "\x1f\x1b", R"("\US\ESC")"},
      {"DEL", "\x7f", R"("\DEL")"},
      {"DEL then digit needs nothing", "\x7f" "1", R"("\DEL1")"},
      {"byte above 126", "\xe9", R"("\233")"},
      {"decimal then digit", "\xe9" "1", R"("\233\&1")"},
      {"decimal then letter", "\xe9x", R"("\233x")"},
      {"decimal then escape", "\xe9\xe9", R"("\233\233")"},
      {"decimal then quote char", "\xe9\"", R"("\233\"")"},
      {"byte 128 and 255", "\x80\xff", R"("\128\255")"},
      {"control then digit", "\x01" "2", R"("\SOH2")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_notation(c.bytes), c.written) << c.name;
    EXPECT_EQ(read_maybe<std::string>(c.written), c.bytes) << c.name;
  }
}

// Elements are joined by a comma without blanks, and a negative number stands bare at the top
// level, in a list and in a pair. Behind Just the same number gets parentheses, as OptionalForms
// shows.
TEST(ValueNotation, WrittenForms) {
  EXPECT_EQ(to_notation(0), "0");
  EXPECT_EQ(to_notation(12), "12");
  EXPECT_EQ(to_notation(std::int64_t{-3}), "-3");
  EXPECT_EQ(to_notation(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(to_notation(std::vector<int>{}), "[]");
  EXPECT_EQ(to_notation(std::vector<int>{1, -2, 3}), "[1,-2,3]");
  EXPECT_EQ(to_notation(std::pair<int, std::string>{-1, "x"}), R"((-1,"x"))");
  EXPECT_EQ(to_notation(std::tuple<int, int, std::string>{1, 2, "z"}), R"((1,2,"z"))");
  EXPECT_EQ(to_notation(Map{}), "fromList []");
  EXPECT_EQ(to_notation(Map{{"b", "\n"}, {"a", "1"}}), R"(fromList [("a","1"),("b","\n")])");
  // The pairs follow the key order of std::map, not the order given. std::string compares bytes as
  // unsigned values: B is 66, a is 97 and the high byte is 233, so they come out in that order,
  // and a precedes ab as its prefix.
  EXPECT_EQ(to_notation(Map{{"a", ""}, {"B", ""}, {"ab", ""}, {"\xe9", ""}}),
            R"(fromList [("B",""),("a",""),("ab",""),("\233","")])");
  EXPECT_EQ(to_notation(std::vector<std::pair<std::string, Map>>{{"day", Map{{"a", "1"}}}}),
            R"([("day",fromList [("a","1")])])");
  EXPECT_EQ(to_notation(std::tuple<Map, Map, Map>{}), "(fromList [],fromList [],fromList [])");
  EXPECT_EQ(to_notation(true), "True");
  EXPECT_EQ(to_notation(false), "False");
}

// After Just, a value that begins with a minus sign or is itself a word with an argument needs
// parentheses: -3 becomes Just (-3) and an empty map becomes Just (fromList []). Lists, texts and
// Nothing are single units and stay bare.
TEST(ValueNotation, OptionalForms) {
  using OptInt = std::optional<std::int64_t>;
  EXPECT_EQ(to_notation(OptInt{}), "Nothing");
  EXPECT_EQ(to_notation(OptInt{5}), "Just 5");
  EXPECT_EQ(to_notation(OptInt{-3}), "Just (-3)");
  EXPECT_EQ(to_notation(std::optional<Map>{Map{}}), "Just (fromList [])");
  EXPECT_EQ(to_notation(std::optional<Params>{Params{{"a", "1"}}}), R"(Just [("a","1")])");
  EXPECT_EQ(to_notation(std::optional<Params>{}), "Nothing");
  EXPECT_EQ(to_notation(std::optional<std::string>{"x"}), R"(Just "x")");
  EXPECT_EQ(to_notation(std::optional<std::optional<int>>{std::optional<int>{}}), "Just Nothing");
  EXPECT_EQ(to_notation(std::optional<std::optional<int>>{std::optional<int>{-1}}),
            "Just (Just (-1))");
  EXPECT_EQ(to_notation(std::vector<std::optional<std::string>>{std::nullopt, "a"}),
            R"([Nothing,Just "a"])");

  const std::optional<std::optional<int>> nested{std::optional<int>{-1}};
  EXPECT_EQ(read_maybe<std::optional<std::optional<int>>>("Just (Just (-1))"), nested);
  // The reader insists on the parentheses the writer adds: a second Just, a minus sign or fromList
  // directly after Just makes the whole read fail.
  EXPECT_EQ(read_maybe<std::optional<std::optional<int>>>("Just Just 1"), std::nullopt);
  EXPECT_EQ(read_maybe<OptInt>("Just -3"), std::nullopt);
  // A successful read of Nothing is a full outer optional holding an empty one. That keeps it
  // apart from a refused text, for which the outer optional itself is empty.
  EXPECT_EQ(read_maybe<OptInt>("Nothing"), std::optional<OptInt>(OptInt{}));
  EXPECT_FALSE(read_maybe<OptInt>("Nothingx").has_value());
  EXPECT_EQ(read_maybe<std::optional<Map>>("Just fromList []"), std::nullopt);
}

struct IntCase {
  const char* input;
  std::optional<std::int64_t> expected;
};

// Blanks may come before the value, but after it at most one line feed is allowed: 12 with one
// line feed reads, with two, with a blank or with CR LF it does not. A minus may stand apart from
// its digits, yet digits must follow it, not a parenthesis. A number past the 64-bit range is
// refused, not wrapped. The byte a0 and the UTF-8 forms c2 a0 and e3 80 80 count as blanks; c2
// without its second byte does not.
TEST(ValueNotation, ReadMaybeWholeTextRule) {
  const IntCase cases[] = {
      {"12", 12},
      {"12\n", 12},
      {"  12", 12},
      {"\t\r\n12", 12},
      {"12 ", std::nullopt},
      {"12\n\n", std::nullopt},
      {"12\r\n", std::nullopt},
      {"a", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"-3", -3},
      {"- 3", -3},
      {"(-3)", -3},
      {"((12))", 12},
      {" ( 12 ) ", std::nullopt},
      {" ( 12 )", 12},
      {"--3", std::nullopt},
      {"+3", std::nullopt},
      {"-+3", std::nullopt},
      {"-(3)", std::nullopt},
      {"007", 7},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"0x", std::nullopt},
      {"12.5", std::nullopt},
      {"1e3", std::nullopt},
      {"1E+3", std::nullopt},
      {"12abc", std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"\xa0" "12", 12},
      {"\xc2\xa0" "12", 12},
      {"\xe3\x80\x80" "12", 12},
      {"\xc2" "12", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_maybe<std::int64_t>(c.input), c.expected) << to_notation(c.input);
  }
  // The range is that of the requested type: 3000000000 fits in 64 bits but not in a 32-bit int,
  // whose largest value is 2147483647. For unsigned, -1 is refused while -0 still reads as 0.
  EXPECT_EQ(read_maybe<int>("3000000000"), std::nullopt);
  EXPECT_EQ(read_maybe<unsigned>("-1"), std::nullopt);
  EXPECT_EQ(read_maybe<unsigned>("-0"), 0u);
}

// read_e throws where read_maybe would give an empty optional. Its text names the requested type
// in the notation's own terms, so std::int64_t appears as Int, and repeats the input as a written
// text, escapes included.
TEST(ValueNotation, ReadEFailureText) {
  EXPECT_EQ(read_e<std::int64_t>("12\n"), 12);
  try {
    read_e<std::int64_t>("a");
    FAIL() << "no failure";
  } catch (const KoL::QuillaneException& e) {
    EXPECT_EQ(e.kind(), KoL::QuillaneException::Kind::InternalError);
    EXPECT_EQ(e.display(), R"(Internal error: read_e error: for type Maybe Int: ("a",Nothing))");
  }
  EXPECT_EQ(KoL::read_e_error_text<Map>("x\n\"y"),
            R"(read_e error: for type Maybe (Map [Char] [Char]): ("x\n\"y",Nothing))");
  EXPECT_EQ(KoL::read_e_error_text<Params>(""),
            R"(read_e error: for type Maybe [([Char],[Char])]: ("",Nothing))");
}

struct TextReadCase {
  const char* name;
  const char* input;
  std::optional<std::string> expected;
};

// The reader takes more forms than the writer makes. A decimal escape uses all digits that follow:
// \0651 is code 651, hex 28b, which becomes the UTF-8 bytes ca 8b, whereas \065\&1 stops at 65 and
// gives A1. Codes up to 255 become one raw byte, as 233 gives e9; larger ones become UTF-8, so 256
// gives c4 80, and those above 1114111 fail. Named escapes take the longest match, so \SOH is code
// 1. A list of quoted characters is read as the text they spell.
TEST(ValueNotation, LiberalTextReader) {
  const TextReadCase cases[] = {
      {"raw line feed and high byte", "\"a\nb\xe9\"", "a\nb\xe9"},
      {"escaped apostrophe", R"("\'")", "'"},
      {"caret escapes", R"("\^@\^A\^Z\^[\^_")", std::string("\0\x01\x1a\x1b\x1f", 5)},
      {"names incl BEL BS HT LF SP", R"("\BEL\BS\HT\LF\VT\FF\CR\SP")", "\a\b\t\n\v\f\r "},
      {"SOH wins over SO H", R"("\SOH")", "\x01"},
      {"empty escape", R"("a\&b\&")", "ab"},
      {"gap", "\"a\\ \n\t \\b\"", "ab"},
      {"hex and octal", R"("\x41\X42\o103\O104")", "ABCD"},
      {"decimal reads digits as far as they go", R"("\0651")", "\xca\x8b"},
      {"empty escape ends the digits", R"("\065\&1")", "A1"},
      {"decimal above 255 is UTF-8", R"("\12354")", "\xe3\x81\x82"},
      {"code 256", R"("\256")", "\xc4\x80"},
      {"max code point", R"("\1114111")", "\xf4\x8f\xbf\xbf"},
      {"above max code point", R"("\1114112")", std::nullopt},
      {"huge decimal", R"("\99999999999999999999")", std::nullopt},
      {"unknown escape", R"("\q")", std::nullopt},
      {"backslash at end", "\"a\\", std::nullopt},
      {"unterminated", "\"abc", std::nullopt},
      {"bad caret", R"("\^a")", std::nullopt},
      {"x without digits", R"("\xg")", std::nullopt},
      {"extra parentheses, trailing blank", R"( ( ("a") ) )", std::nullopt},
      {"extra parentheses with blanks", R"( ( ("a") ))", "a"},
      {"extra parentheses tight", R"((("a")))", "a"},
      {"char list", R"(['a','b'])", "ab"},
      {"char list with blanks and escapes", R"( [ 'a' , '\n','\233' , ('\'') ])", "a\n\xe9'"},
      {"empty char list", "[]", ""},
      {"char list with bare quote", R"([''',])", std::nullopt},
      {"char list with empty escape", R"(['\&'])", std::nullopt},
      {"char list trailing comma", R"(['a',])", std::nullopt},
      {"char list of strings", R"(["a"])", std::nullopt},
      {"not a text", "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_maybe<std::string>(c.input), c.expected) << c.name;
  }
}

struct MapReadCase {
  const char* name;
  const char* input;
  std::optional<Map> expected;
};

// Entries may come unsorted, and for a repeated key the last one wins: a with 1 and then 3 leaves
// a with 3. The word fromList must match in case and be complete: a bracket or a blank may follow,
// but a letter or an apostrophe would continue the word, and the read fails.
TEST(ValueNotation, LiberalMapReader) {
  const MapReadCase cases[] = {
      {"empty", "fromList []", Map{}},
      {"empty with line feed", "fromList []\n", Map{}},
      {"no blank after word", "fromList[]", Map{}},
      {"many blanks and lines", "\n\n  fromList   [ ( \"a\" , \"1\" ) ]", Map{{"a", "1"}}},
      {"parentheses around map and list", "((fromList ([(\"a\",\"1\")])))", Map{{"a", "1"}}},
      {"parenthesised pair and texts", "fromList [((\"a\",(\"1\")))]", Map{{"a", "1"}}},
      {"unsorted", R"(fromList [("b","2"),("a","1")])", Map{{"a", "1"}, {"b", "2"}}},
      {"duplicate keeps last", R"(fromList [("a","1"),("a","3")])", Map{{"a", "3"}}},
      {"char-list key", R"(fromList [(['k'],"v")])", Map{{"k", "v"}}},
      {"word case", "FromList []", std::nullopt},
      {"word continues", "fromListx []", std::nullopt},
      {"word continues with quote", "fromList' []", std::nullopt},
      {"trailing comma", R"(fromList [("a","1"),])", std::nullopt},
      {"triple instead of pair", R"(fromList [("a","1","2")])", std::nullopt},
      {"trailing blank", "fromList [] ", std::nullopt},
      {"carriage return", "fromList []\r\n", std::nullopt},
      {"two line feeds", "fromList []\n\n", std::nullopt},
      {"unbalanced parenthesis", "(fromList []", std::nullopt},
      {"list only", "[]", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_maybe<Map>(c.input), c.expected) << c.name;
  }
}

TEST(ValueNotation, ListsPairsAndNesting) {
  EXPECT_EQ(read_maybe<Params>(R"( [ ("a" , "1") ,(("b","2"))] )" "\n"), std::nullopt);
  // The expected value is wrapped in parentheses because the preprocessor would otherwise split
  // the macro's arguments at the commas inside the braces.
  EXPECT_EQ(read_maybe<Params>(R"( [ ("a" , "1") ,(("b","2"))])" "\n"),
            (Params{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(read_maybe<Params>("([])"), Params{});
  EXPECT_EQ(read_maybe<Params>("[,]"), std::nullopt);
  EXPECT_EQ(read_maybe<std::vector<std::int64_t>>("[1,-2,0x10]"),
            (std::vector<std::int64_t>{1, -2, 16}));
  using Groups = std::vector<std::pair<std::string, std::vector<std::int64_t>>>;
  EXPECT_EQ(read_maybe<Groups>(R"([("x",[1,2]),("y",[])])"),
            (Groups{{"x", {1, 2}}, {"y", {}}}));
  EXPECT_EQ(read_maybe<Groups>(R"([("x",[1.5])])"), std::nullopt);
  using Triple = std::tuple<Map, Map, Map>;
  EXPECT_EQ(read_maybe<Triple>(R"((fromList [],fromList [("a","b")],fromList []))"),
            (Triple{{}, {{"a", "b"}}, {}}));
  EXPECT_EQ(read_maybe<bool>(" (True)"), true);
  EXPECT_EQ(read_maybe<bool>("true"), std::nullopt);
  using Pair = std::pair<std::string, std::int64_t>;
  EXPECT_EQ(from_notation<Pair>(R"(("a",-1))"), (Pair{"a", -1}));
}

// The first text is well formed, yet its 5000 pairs must be refused while 20 pairs are read, so
// the reader's nesting limit has to lie between the two.
TEST(ValueNotation, DeepParenthesesEndQuickly) {
  // Far more parentheses than any real value: the reader must refuse without blowing up.
  const std::string deep = std::string(5000, '(') + "\"a\"" + std::string(5000, ')');
  EXPECT_EQ(read_maybe<std::string>(deep), std::nullopt);
  const std::string open_only = "[" + std::string(20000, '(');
  EXPECT_EQ(read_maybe<Params>(open_only), std::nullopt);
  const std::string ok = std::string(20, '(') + "\"a\"" + std::string(20, ')');
  EXPECT_EQ(read_maybe<std::string>(ok), "a");
}

// ---------------------------------------------------------------------------------------
// Round-trip property over random values, with bytes biased towards the tricky ones.

std::string random_bytes(std::mt19937_64& rng) {
  // The explicit length of 24 is needed because the literal contains a zero byte as its 21st
  // character; without it the string would end after 20. Adding or removing a byte means changing
  // the count.
  static const std::string tricky = std::string("\x0eH0123456789\"\\\x7f\x80\xff\n\t\x01\0 '&", 24);
  std::uniform_int_distribution<int> length(0, 12);
  std::uniform_int_distribution<int> pick(0, 3);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> from_tricky(0, tricky.size() - 1);
  std::string s;
  // One draw in four takes any of the 256 byte values, the others take a tricky one. A length of 0
  // gives the empty text.
  for (int n = length(rng); n > 0; --n)
    s += pick(rng) == 0 ? static_cast<char>(byte(rng)) : tricky[from_tricky(rng)];
  return s;
}

// The ASSERT_ macros return from this helper and not from the calling test, so after a failure the
// remaining values are still tried.
template <typename T>
void expect_round_trip(const T& value) {
  const std::string written = to_notation(value);
  // The written form must be printable ASCII throughout. Bytes from 128 up fail this check whether
  // char is signed or not.
  for (char c : written) ASSERT_TRUE(c >= 32 && c <= 126) << written;
  ASSERT_EQ(read_maybe<T>(written), value) << written;
  ASSERT_EQ(read_maybe<T>(written + "\n"), value) << written;
}

TEST(ValueNotation, RoundTripProperty) {
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<int> count(0, 5);
  std::uniform_int_distribution<std::int64_t> number(std::numeric_limits<std::int64_t>::min(),
                                                     std::numeric_limits<std::int64_t>::max());
  for (int i = 0; i < 3000; ++i) {
    expect_round_trip(random_bytes(rng));
    Map map;
    Params params;
    for (int n = count(rng); n > 0; --n) {
      map[random_bytes(rng)] = random_bytes(rng);
      params.emplace_back(random_bytes(rng), random_bytes(rng));
    }
    expect_round_trip(map);
    expect_round_trip(params);
    expect_round_trip(std::vector<std::pair<std::string, Map>>{{random_bytes(rng), map}});
    expect_round_trip(std::optional<Map>(map));
    expect_round_trip(std::optional<Params>(params));
    // The shift of 0 to 63 bits spreads the sizes: unshifted draws nearly all have 18 or 19
    // digits, while a shift of 63 leaves 0 or -1.
    const std::int64_t k = number(rng) >> (i % 64);
    expect_round_trip(k);
    expect_round_trip(std::optional<std::optional<std::int64_t>>(std::optional<std::int64_t>(k)));
    expect_round_trip(std::tuple<std::int64_t, std::string, Map>{k, random_bytes(rng), map});
  }
}

} // namespace
