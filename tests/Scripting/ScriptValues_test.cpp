// Tests of tojson/fromjson, lua_to_jsvalue's failures (including cyclic and deep tables,
// NaN and infinity), the JSON value instance and the parameter-list reader.
#include "Scripting/Guard.hpp"
#include "Scripting/ScriptValues.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"

#include <gtest/gtest.h>

namespace Scripting {
namespace {

// Most of the conversion tests go through a real Lua state: the fixture registers the guarded
// converters, and run() compiles a chunk, calls it and hands back either the global r or the error
// text, so a row can expect a value or a failure with one string. Two tests call the C++ side
// directly on the fixture's stack to see the exceptions before any guard rewrites them. The
// parameter-list tests need no Lua: the reader takes a list from the front of a text and returns
// the unread rest, while the whole-text variant refuses leftovers.
class ScriptValuesTest : public ::testing::Test {
protected:
  void SetUp() override {
    openlibs(L);
    register_guarded_function(L, "tojson", tojson);
    register_guarded_function(L, "fromjson", fromjson);
  }
  // Runs a chunk; answers the global r as text on success, else the error text.
  std::string run(const std::string& code) {
    // The short circuit matters: pcall runs only when compilation succeeded. Either failure leaves
    // its message on top of the stack, where it is read and popped, so both ways out of this
    // helper leave the stack at the height they found it.
    if (loadstring(L, code) != 0 || pcall(L, 0, 0, 0) != 0) {
      std::string message = error_text(L, -1);
      pop(L, 1);
      return message;
    }
    getfield(L, "r");
    // Lua's string test also accepts numbers, so r = 5 comes back as "5". Other types come back as
    // their type name in angle brackets, which is why rows that yield a boolean, a table or nil
    // expect "<boolean>", "<table>" or "<nil>".
    std::string v = isstring(L, -1) ? tobytestring(L, -1) : "<" + gettypename(L, gettype(L, -1)) + ">";
    pop(L, 1);
    return v;
  }
  OwnedLuaState state = newstate();
  // Borrowed from the owner above, so it must stay declared after it: members are initialised in
  // declaration order.
  lua_State* L = state.get();
};

constexpr const char* guard_prefix = "Vestral exception in tojson: Lua error: ";

TEST_F(ScriptValuesTest, ToJson) {
  // A table with an element at 1 is judged as an array and one without as an object: {1, 2, x = 3}
  // fails on its string key, {[2] = 3} on its number key, and {} is an object. Array keys are
  // truncated before the check and reported truncated, so -0.5 is named as 0 and -2.5 as -2.
  // Object keys come out in byte order whatever order Lua walks them in: "", "B", "a", "ab".
  struct Row {
    const char* expression;
    std::string result;
  } rows[] = {
      {"{}", "{}"},
      {"{1, 2, 3}", "[1,2,3]"},
      {"{b = 1, a = 2}", R"({"a":2,"b":1})"},
      {"{B = 1, a = 2, ab = 3, [''] = 4}", R"({"":4,"B":1,"a":2,"ab":3})"},
      {"nil", "null"},
      {"true", "true"},
      {"3", "3"},
      {"2.5", "2.5"},
      {"-0.0", "0"},
      {"1e15", "1000000000000000"},
      {"0.1", "0.1"},
      {"'a/\"b\\\\'", R"("a/\"b\\")"},
      {"'\\1\\n'", R"("\u0001\n")"},
      {"'a\\0b'", R"("a\u0000b")"},                    // every byte kept
      {"'\\195\\169\\255'", "\"\xC3\xA9\xFF\""},       // bytes above 127 unchanged
      {"{x = {1, {y = false}}, n = {}}", R"({"n":{},"x":[1,{"y":false}]})"},
      {"{1, 9, [1.5] = 7}", "[1,9]"},                  // 1.5 truncates to 1: passes
      {"setmetatable({}, {__index = function() return 1 end})", "{}"},
      {"{1, 2, x = 3}", std::string(guard_prefix) + "JSON array keys must be integers, got type: TSTRING"},
      {"{x = 1, [2] = 3}", std::string(guard_prefix) + "JSON object keys must be strings, got type: TNUMBER"},
      {"{[2] = 3}", std::string(guard_prefix) + "JSON object keys must be strings, got type: TNUMBER"},
      {"{1, 2, [4] = 4}", std::string(guard_prefix) + "Non-sequential JSON array key: 4"},
      {"{1, [0] = 0}", std::string(guard_prefix) + "Non-sequential JSON array key: 0"},
      {"{1, [-0.5] = 0}", std::string(guard_prefix) + "Non-sequential JSON array key: 0"},
      {"{1, [-2.5] = 0}", std::string(guard_prefix) + "Non-sequential JSON array key: -2"},
      {"{1, [2^63] = 0}", std::string(guard_prefix) + "Non-sequential JSON array key: 9223372036854775808"},
      {"{1, [-1/0] = 0}", std::string(guard_prefix) + "Non-sequential JSON array key: -inf"},
      {"print", std::string(guard_prefix) + "Unhandled type for lua_to_jsvalue: TFUNCTION"},
      {"{f = coroutine.create(function() end)}", std::string(guard_prefix) + "Unhandled type for lua_to_jsvalue: TTHREAD"},
      {"0/0", std::string(guard_prefix) + "Cannot convert NaN or infinity to JSON"},
      {"{1/0}", std::string(guard_prefix) + "Cannot convert NaN or infinity to JSON"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.expression);
    // A failing guarded call also prints an error line, so each row gets its own capture and
    // output does not carry over to the next one.
    KoL::ConsoleCapture console;
    EXPECT_EQ(run(std::string("r = tojson(") + r.expression + ")"), r.result);
  }
  // The value on top of the stack is the one converted, so the last argument wins. With no
  // argument there is no value there, and the type is reported as TNONE rather than nil.
  EXPECT_EQ(run("r = tojson(1, {2})"), "[2]");
  EXPECT_EQ(run("r = tojson()"), std::string(guard_prefix) + "Unhandled type for lua_to_jsvalue: TNONE");
}

TEST_F(ScriptValuesTest, ToJsonEndsCyclicAndDeepTablesWithALuaError) {
  KoL::ConsoleCapture console;
  EXPECT_EQ(run("local t = {} t.self = t r = tojson(t)"),
            std::string(guard_prefix) + "Cannot convert a table that contains itself to JSON");
  EXPECT_EQ(run("local a, b = {}, {} a[1] = b b[1] = a r = tojson(a)"),
            std::string(guard_prefix) + "Cannot convert a table that contains itself to JSON");
  // Reaching the same table twice is no cycle. Only a table met again while it is still being
  // converted is refused, so siblings may share one and it is written out twice.
  EXPECT_EQ(run("local shared = {1} r = tojson({shared, shared})"), "[[1],[1]]");
  std::string deep = run("local t = {} for i = 1, 100000 do t = {t} end r = tojson(t)");
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  // The depth limit itself is not pinned, only that the message says "deeper".
  EXPECT_EQ(deep.rfind(guard_prefix, 0), 0u) << deep;
  EXPECT_NE(deep.find("deeper"), std::string::npos) << deep;
  // A hundred levels must still pass. Each level adds {"k": and }, six characters, around the
  // innermost 1, which gives 6 * 100 + 1 = 601.
  EXPECT_EQ(run("local t = 1 for i = 1, 100 do t = {k = t} end r = #tojson(t)"), "601");
}

TEST_F(ScriptValuesTest, FromJson) {
  // A null becomes nil: in an array it leaves a hole and later elements keep their index, in an
  // object the name is missing, and after a repeated name it erases the earlier value. Escapes
  // pass through C++ first, then Lua, then JSON: four backslashes before u00e9 reach the JSON
  // parser as one.
  struct Row {
    const char* script;
    std::string result;
  } rows[] = {
      {"local t = fromjson('[1,null,3]') r = t[1] .. tostring(t[2]) .. t[3]", "1nil3"},
      {"r = next(fromjson('{\"a\":null}')) == nil", "<boolean>"},
      {"r = tostring(next(fromjson('{\"a\":null}')))", "nil"},
      {"r = fromjson('{\"a\":1,\"a\":2}').a", "2"},
      {"r = fromjson('{\"a\":1,\"a\":null}').a", "<nil>"},
      {"r = fromjson('5')", "5"},
      {"r = select('#', fromjson('null')) .. tostring(fromjson('null'))", "1nil"},
      {"r = fromjson(12)", "12"},
      {"local t = fromjson('[1e400,-1e400,1e-400]') r = tostring(t[1] == math.huge and t[2] == -math.huge and t[3] == 0)",
       "true"},
      {"r = fromjson(' [true] ')[1]", "<boolean>"},
      {"r = fromjson('\"\\\\u00e9\"')", "\xC3\xA9"},
      {"r = fromjson('\"\\195\\169\"')", "\xC3\xA9"},
      {"r = fromjson('{\"x\":{\"y\":[[],{}]}}').x.y[1]", "<table>"},
      {"r = tojson(fromjson('{\"b\":[1,2.5,\"s\"],\"a\":{}}'))", R"({"a":{},"b":[1,2.5,"s"]})"},
      {"r = fromjson({})", "Vestral exception in fromjson: Lua error: Wrong paramater 1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script);
    KoL::ConsoleCapture console;
    EXPECT_EQ(run(r.script), r.result);
  }
}

TEST_F(ScriptValuesTest, FromJsonOfInvalidTextPrintsItAndFails) {
  KoL::ConsoleCapture console;
  EXPECT_EQ(run("r = fromjson('{\"a\":')"), "Vestral exception in fromjson: Lua error: Invalid JSON");
  auto lines = console.lines();
  // Fatal on purpose, because the next lines index into the result. The order is part of the
  // check: the offending text is printed before the guard reports the error.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "DEBUG invalid JSON: {\"a\":");
  EXPECT_EQ(lines[1], "ERROR: Lua error in fromjson: Lua error: Invalid JSON");
}

TEST_F(ScriptValuesTest, JsonValueInstancePushesAndRefusesToPeek) {
  StackValue<KoL::JsonValue>::push(L, KoL::JsonValue::array({KoL::JsonValue::integer(4), KoL::JsonValue::null()}));
  // The trailing null is stored as nil, so the table holds just the 4 and its length is 1 although
  // the JSON array has two elements.
  EXPECT_EQ(lua_objlen(L, -1), 1u);
  pushnil(L);
  try {
    StackValue<KoL::JsonValue>::peek(L, -1);
    FAIL();
  } catch (const KoL::QuillaneException& e) {
    // what() carries the "Lua error: " prefix, while field(), used in the next test, returns the
    // bare message.
    EXPECT_STREQ(e.what(), "Lua error: ERROR: Attempting to peek a jsvalue from Lua");
  }
  EXPECT_EQ(StackValue<KoL::JsonValue>::value_type, LuaType::TTABLE);
}

TEST_F(ScriptValuesTest, LuaToJsvalueOnAnEmptyStackIsTnone) {
  try {
    lua_to_jsvalue(L);
    FAIL();
  } catch (const KoL::QuillaneException& e) {
    EXPECT_EQ(e.field(), "Unhandled type for lua_to_jsvalue: TNONE");
  }
}

TEST(ParamListReaderTest, NotationCases) {
  // A caret escape is the character's code minus 64, so \^A is 1 and \^[ is 27. Names take the
  // longest match: \SOH is one byte, not \SO and an H. The empty escape \& ends a number, so
  // \233\&4 is byte E9 and a 4 instead of code 2334. Codes up to 255 give one raw byte and higher
  // ones UTF-8: 955 becomes CE BB. 1114112 is one past the last code point, 10FFFF. Expected texts
  // with a zero byte need an explicit length.
  struct Row {
    const char* name;
    std::string text;
    std::optional<ParamList> pairs; // absent: unreadable
    std::string rest;
  } rows[] = {
      {"two pairs, escaped quote", R"([("a","b"),("c","d\"e")])", ParamList{{"a", "b"}, {"c", "d\"e"}}, ""},
      {"blanks everywhere", " [ ( \"a\" , \"b\" ) , ( \"c\" , \"d\" ) ] tail",
       ParamList{{"a", "b"}, {"c", "d"}}, " tail"},
      {"empty list", "[]", ParamList{}, ""},
      {"pair of one string", R"([("a")])", std::nullopt, ""},
      {"decimal escape then digit", R"([("k","\233\&4")])", ParamList{{"k", "\xE9" "4"}}, ""},
      {"short escapes", R"([("k","\a\b\f\n\r\t\v\\\"\'")])", ParamList{{"k", "\a\b\f\n\r\t\v\\\"'"}}, ""},
      {"control caret", R"([("k","\^A\^@\^_")])", ParamList{{"k", std::string("\x01\x00\x1F", 3)}}, ""},
      {"ascii names, longest match", R"([("k","\SOH\SO\DEL\NUL\SP")])",
       ParamList{{"k", std::string("\x01\x0E\x7F\x00 ", 5)}}, ""},
      {"octal and hex", R"([("k","\o101\x42\x7e")])", ParamList{{"k", "AB~"}}, ""},
      {"code above 255 is UTF-8", R"([("k","\955")])", ParamList{{"k", "\xCE\xBB"}}, ""},
      {"code beyond unicode", R"([("k","\1114112")])", std::nullopt, ""},
      {"gap", "[(\"k\",\"ab\\   \n  \\cd\")]", ParamList{{"k", "abcd"}}, ""},
      {"bad escape", R"([("k","\q")])", std::nullopt, ""},
      {"raw bytes and line feed", "[(\"k\",\"\xE9\n\")]", ParamList{{"k", "\xE9\n"}}, ""},
      {"extra parentheses", R"(((([((("a")),"b")]))))", ParamList{{"a", "b"}}, ""},
      {"pair in parentheses", R"([(("a","b"))])", ParamList{{"a", "b"}}, ""},
      {"character list", R"([(['a','\n', 'b'],"v")])", ParamList{{"a\nb", "v"}}, ""},
      {"empty character list", R"([("k",[])])", ParamList{{"k", ""}}, ""},
      {"unclosed", R"x([("a","b")")x", std::nullopt, ""},
      {"repeated names", R"([("a","1"),("a","2")])", ParamList{{"a", "1"}, {"a", "2"}}, ""},
      {"ampersand between letters", R"([("k","a\&b")])", ParamList{{"k", "ab"}}, ""},
      {"caret escape and DEL", R"([("k","\^[\DEL")])", ParamList{{"k", "\x1B\x7F"}}, ""},
      {"highest code point", R"([("k","\x10FFFF")])", ParamList{{"k", "\xF4\x8F\xBF\xBF"}}, ""},
      {"octal escape without digits", R"([("k","\o")])", std::nullopt, ""},
      {"caret out of range", R"([("k","\^a")])", std::nullopt, ""},
      {"character list with escapes", R"([(['\'','"','\65'],"v")])", ParamList{{"'\"A", "v"}}, ""},
      {"unescaped quote in a character literal", R"([([''''],"v")])", std::nullopt, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto reading = param_list_reader(r.text);
    // Comparing presence first lets the refused rows stop at the next line, so their rest column
    // is never looked at.
    ASSERT_EQ(reading.has_value(), r.pairs.has_value());
    if (!reading) continue;
    EXPECT_EQ(reading->pairs, *r.pairs);
    // Blanks after the closing bracket are not consumed: the second row gets " tail" back with its
    // leading space.
    EXPECT_EQ(reading->rest, r.rest);
  }
}

TEST(ParamListReaderTest, WholeTextAllowsOneTrailingLineFeedOnly) {
  EXPECT_EQ(read_param_list("[(\"a\",\"b\")]\n"), (ParamList{{"a", "b"}}));
  EXPECT_EQ(read_param_list("[]"), ParamList{});
  EXPECT_EQ(read_param_list("[] "), std::nullopt);
  EXPECT_EQ(read_param_list("[]\n\n"), std::nullopt);
}

} // namespace
} // namespace Scripting
