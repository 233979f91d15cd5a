// Tests of JsonValue, its reader and writer: round trips, exact numbers, member order and
// repeated names, byte pass-through, \u escapes, errors and the depth limit.
#include "KoL/Json.hpp"
#include "KoL/QuillaneException.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using KoL::JsonValue;
using KoL::parse_json;
using KoL::write_json;

namespace {

// Text is parsed into a JsonValue and then written back or read through its accessors, and the
// tests compare the result exactly. A parsed number keeps its source text and is converted only
// when an accessor asks for a double or an integer, so values beyond either range survive a round
// trip. Parse errors come back as a result to be checked, while misuse of a value throws.
JsonValue must_parse(std::string_view text) {
  auto r = parse_json(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return std::move(r).value();
}

TEST(JsonTest, RoundTripsThroughReaderAndWriter) {
  // Blanks between tokens disappear, but the spelling of numbers does not change. The surrogate
  // pair d83d and de00 joins to code point 1F600, hence the four bytes F0 9F 98 80.
  struct Case {
    const char* input;
    const char* written;
  } cases[] = {
      {"null", "null"},
      {"true", "true"},
      {" 5 ", "5"},
      {"0.1", "0.1"},
      {"1e300", "1e300"},                       // kept exactly as written
      {"-0", "-0"},                             // parsed text is kept as written
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"\"a/b\"", "\"a/b\""},                   // "/" is not escaped
      {"\"\\/\"", "\"/\""},
      {"\"\\u00e9\"", "\"\xC3\xA9\""},          // \u escapes become UTF-8
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\u0000x\"", "\"\\u0000x\""},         // a zero byte survives inside the string
      {"\"tab\\there\\n\"", "\"tab\\there\\n\""},
      {"[1, [2, {}], []]", "[1,[2,{}],[]]"},
      {"{\"b\":1,\"a\":2,\"b\":3}", "{\"b\":1,\"a\":2,\"b\":3}"}, // order and repeats kept
      // Beyond a double, still valid JSON and kept as written; digits inside strings and
      // smaller numbers around them are untouched.
      {"1e400", "1e400"},
      {"[-2.5E+999,\"1e999\",7,{\"k\\\"1e5\":1e-999}, 3e2]", "[-2.5E+999,\"1e999\",7,{\"k\\\"1e5\":1e-999},3e2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(write_json(must_parse(c.input)), c.written);
  }
}

TEST(JsonTest, IntegersBeyondADoubleAreKeptExactly) {
  const std::string big = "-1" + std::string(400, '7');
  EXPECT_EQ(write_json(must_parse("{\"n\":" + big + "}")), "{\"n\":" + big + "}");
  // The number has 401 digits, far above the largest double of about 1.8e308, so the conversion
  // gives negative infinity although the text stays exact.
  EXPECT_EQ(must_parse(big).as_double(), -HUGE_VAL);
}

TEST(JsonTest, BytesAbove127PassThroughUnchangedEvenWhenNotUtf8) {
  const std::string raw = "\"\xFF\xFE\x80 \xC3\xA9\"";
  JsonValue v = must_parse(raw);
  EXPECT_EQ(v.as_string(), "\xFF\xFE\x80 \xC3\xA9");
  EXPECT_EQ(write_json(v), raw);
  // Only the control byte 01 is escaped. 7F and 9F are copied, because the writer leaves bytes
  // from 7F upwards as they are.
  EXPECT_EQ(write_json(JsonValue::string("\x01\x7F\x9F")), "\"\\u0001\x7F\x9F\"");
}

TEST(JsonTest, ReaderRejectsMalformedText) {
  const char* cases[] = {"", "{", "{\"a\":1", "[1,]", "tru", "1 2", "\"abc", "{1:2}",
                         "01", "\"\\ud800\"", "1.e400", "[1e400 2]"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto r = parse_json(text);
    EXPECT_FALSE(r.ok());
  }
  // The length is given explicitly because the view would otherwise end at the zero byte and hold
  // just "1", which is valid.
  auto embedded_zero = parse_json(std::string_view("1\0 2", 4));
  EXPECT_FALSE(embedded_zero.ok());
  auto r = parse_json("[1,");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

TEST(JsonTest, NestingBeyondTheLimitIsRefusedWithoutRecursion) {
  // Exactly the maximum depth is still accepted, so the limit itself is inclusive.
  std::string ok(KoL::json_max_depth, '[');
  ok += std::string(KoL::json_max_depth, ']');
  EXPECT_TRUE(parse_json(ok).ok());
  // A reader that called itself for each bracket could exhaust the stack here, so the depth has to
  // be refused with an error.
  std::string deep(100000, '[');
  auto r = parse_json(deep + std::string(100000, ']'));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("nesting"), std::string::npos);
}

TEST(JsonTest, NumbersFromDoublesAreCanonical) {
  // Numbers made from doubles have no source text to keep, so they get one fixed form: minus zero
  // loses its sign, unlike a parsed "-0", and 1e21 is written out in full.
  struct Case {
    double value;
    const char* written;
  } cases[] = {{3, "3"}, {-0.0, "0"}, {2.5, "2.5"}, {0.1, "0.1"}, {1e21, "1000000000000000000000"},
               {-7, "-7"}, {1.0 / 3, "0.3333333333333333"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(write_json(JsonValue::number(c.value)), c.written);
  }
  // JSON has no notation for NaN or infinity, so they are refused on creation and never reach the
  // writer.
  EXPECT_THROW(JsonValue::number(std::numeric_limits<double>::quiet_NaN()), KoL::QuillaneException);
  EXPECT_THROW(JsonValue::number(std::numeric_limits<double>::infinity()), KoL::QuillaneException);
  EXPECT_THROW(JsonValue::number_text("1."), KoL::QuillaneException);
}

TEST(JsonTest, NumberAccessors) {
  EXPECT_EQ(must_parse("12").as_integer(), 12);
  // The value counts, not the spelling: 1e2 is the integer 100. A fraction, or a number too large
  // for 64 bits, gives no integer.
  EXPECT_EQ(must_parse("1e2").as_integer(), 100);
  EXPECT_EQ(must_parse("2.5").as_integer(), std::nullopt);
  EXPECT_EQ(must_parse("99999999999999999999").as_integer(), std::nullopt);
  EXPECT_DOUBLE_EQ(must_parse("0.1").as_double(), 0.1);
  EXPECT_EQ(JsonValue::number_text("1e400").as_double(), HUGE_VAL);
  EXPECT_EQ(JsonValue::number_text("-1e400").as_double(), -HUGE_VAL);
  EXPECT_EQ(JsonValue::number_text("1e-400").as_double(), 0.0);
  // Out of range without an exponent, or with an exponent of the other sign: the size of
  // the value decides, not the exponent's sign.
  struct Case {
    std::string text;
    double expected;
  } out_of_range[] = {
      {"0." + std::string(400, '0') + "1", 0.0},
      {"-0." + std::string(400, '0') + "1e10", -0.0},
      {"1" + std::string(400, '0') + "e-5", HUGE_VAL},
      {"-1" + std::string(400, '0'), -HUGE_VAL},
      {"1e99999999999999999999999", HUGE_VAL},
      {"1e-99999999999999999999999", 0.0},
  };
  for (const Case& c : out_of_range) {
    SCOPED_TRACE(c.text.substr(0, 20));
    // In the third row 1e400 times 1e-5 is 1e395, still too large despite the negative exponent.
    // In the second, 1e-401 times 1e10 is 1e-391, still too small despite the positive one.
    double d = JsonValue::number_text(c.text).as_double();
    EXPECT_EQ(d, c.expected);
    // Minus zero compares equal to zero, so the sign has to be checked separately.
    EXPECT_EQ(std::signbit(d), std::signbit(c.expected));
  }
}

TEST(JsonTest, AccessorsAndLookup) {
  JsonValue v = must_parse(R"({"a":1,"b":[true,null],"a":"last"})");
  ASSERT_NE(v.find("a"), nullptr);
  // A repeated name keeps all its members in the object, but the lookup returns the last one.
  EXPECT_EQ(v.find("a")->as_string(), "last");
  EXPECT_EQ(v.find("zzz"), nullptr);
  EXPECT_EQ(v.as_object().size(), 3u);
  EXPECT_TRUE(v.find("b")->at(0)->as_boolean());
  EXPECT_TRUE(v.find("b")->at(1)->is_null());
  // An index past the end, or a lookup in a value that is not an object, gives a null pointer.
  // Reading a value as the wrong type throws instead.
  EXPECT_EQ(v.find("b")->at(2), nullptr);
  EXPECT_THROW(v.as_string(), KoL::QuillaneException);
  EXPECT_EQ(must_parse("5").find("a"), nullptr);
}

TEST(JsonTest, StrictFormWrapsScalars) {
  // The strict form has an array or object at the top, so a lone scalar is wrapped in an array;
  // containers are written unchanged.
  EXPECT_EQ(KoL::write_json_strict(JsonValue::integer(5)), "[5]");
  EXPECT_EQ(KoL::write_json_strict(JsonValue::null()), "[null]");
  EXPECT_EQ(KoL::write_json_strict(JsonValue::array({})), "[]");
  EXPECT_EQ(KoL::write_json_strict(JsonValue::object({})), "{}");
}

} // namespace
