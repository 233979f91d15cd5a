// Tests of the Lua binding's state and stack operations and of the stack-value instances,
// including scripts that put raising metamethods on the globals table.
#include "Scripting/LuaModded.hpp"
#include "Scripting/ScriptValues.hpp"
#include "Scripting/StackValue.hpp"

#include "KoL/QuillaneException.hpp"

#include "support/LuaChunks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <variant>

namespace Scripting {
namespace {

class LuaTest : public ::testing::Test {
protected:
  void SetUp() override { openlibs(L); }
  // Runs a chunk; answers "" on success, else the error text.
  std::string run(const std::string& code) { return testsupport::run_chunk(L, code); }
  // Must stay declared before L: members are initialised in order of declaration, and L is read
  // from this owner.
  OwnedLuaState state = newstate();
  lua_State* L = state.get();
};

TEST_F(LuaTest, TypeCodesMapToLuaType) {
  // The leading nil still takes position 1, so the keys below match the order of the list.
  ASSERT_EQ(run("v = {nil, true, 1, 's', {}, print, coroutine.create(function() end), newproxy()}"), "");
  getfield(L, "v");
  struct Row {
    int key;
    LuaType type;
    const char* name;
  } rows[] = {{1, LuaType::TNIL, "nil"},         {2, LuaType::TBOOLEAN, "boolean"},
              {3, LuaType::TNUMBER, "number"},   {4, LuaType::TSTRING, "string"},
              {5, LuaType::TTABLE, "table"},     {6, LuaType::TFUNCTION, "function"},
              {7, LuaType::TTHREAD, "thread"},   {8, LuaType::TUSERDATA, "userdata"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    lua_rawgeti(L, -1, r.key);
    EXPECT_EQ(gettype(L, -1), r.type);
    EXPECT_EQ(gettypename(L, r.type), r.name);
    pop(L, 1);
  }
  // The address serves only as some pointer value; a light userdata has a type code of its own,
  // apart from the full userdata made by newproxy.
  lua_pushlightuserdata(L, this);
  EXPECT_EQ(gettype(L, -1), LuaType::TLIGHTUSERDATA);
  // Removes the pointer and the table together. The stack is then empty, so index 5 lies above the
  // top and reads as "none" rather than nil.
  pop(L, 2);
  EXPECT_EQ(gettype(L, 5), LuaType::TNONE);
  EXPECT_TRUE(isnoneornil(L, 5));
  EXPECT_EQ(gettypename(L, LuaType::TNONE), "no value");
  EXPECT_STREQ(type_display(LuaType::T_ENUMERROR), "T_ENUMERROR");
}

TEST_F(LuaTest, StringReaders) {
  pushnumber(L, 10);
  EXPECT_TRUE(isstring(L, -1));
  EXPECT_EQ(tostring(L, -1), "10");
  EXPECT_EQ(gettype(L, -1), LuaType::TSTRING); // Lua turned the slot into a string
  pushstring(L, std::string("a\0b", 3));
  // tostring ends at the zero byte while tobytestring keeps all three bytes, so binary text has to
  // go through the latter.
  EXPECT_EQ(tostring(L, -1), "a");
  EXPECT_EQ(tobytestring(L, -1), std::string("a\0b", 3));
  pushstring(L, "3.5");
  EXPECT_TRUE(isnumber(L, -1));
  EXPECT_EQ(tonumber(L, -1), 3.5);
  newtable(L);
  int top = gettop(L);
  try {
    // Index 4 is the table, above the two strings and "3.5". The message still says argument #1,
    // since that number does not follow the stack index.
    tostring(L, 4);
    FAIL();
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(), "user error (bad argument #1 to 'tostring' (string expected))");
  }
  EXPECT_THROW(tobytestring(L, -1), UserError);
  EXPECT_EQ(gettop(L), top);
}

TEST_F(LuaTest, PopAndNext) {
  pushinteger(L, 1);
  pushinteger(L, 2);
  pushinteger(L, 3);
  pop(L, 0);
  EXPECT_EQ(gettop(L), 3);
  // With three values on the stack this pops two and leaves the bottom one.
  pop(L, gettop(L) - 1);
  EXPECT_EQ(gettop(L), 1);
  pop(L, 1);
  newtable(L);
  pushstring(L, "k");
  pushstring(L, "v");
  // The table lies at -3, below the key and the value; settable removes both and leaves the table
  // on top.
  settable(L, -3);
  // A nil key starts the walk. next replaces the key with the following key and its value, so the
  // loop step pops the value alone and leaves the key for the next call.
  pushnil(L);
  ASSERT_TRUE(next(L, -2));
  pop(L, 1);
  EXPECT_FALSE(next(L, -2));
  EXPECT_EQ(gettop(L), 1); // the key was popped
}

// One row per stack-value instance and slot: does peek find a value, and which.
TEST_F(LuaTest, StackValuePeeks) {
  // Seven entries, so key 8 in the rows below reads as nil.
  ASSERT_EQ(run("v = {7, '\xC3\xA9', false, '2.5', {}, 2.7, '12'}"), "");
  getfield(L, "v");
  using Peeked = std::variant<std::monostate, std::string, bool, double, std::int64_t, Nothing>;
  struct Row {
    const char* name;
    int key; // 0: an index above the top
    std::function<std::optional<Peeked>(int)> peek;
    std::optional<Peeked> expected;
  };
  auto as_text = [&](int i) -> std::optional<Peeked> {
    auto v = StackValue<std::string>::peek(L, i);
    return v ? std::optional<Peeked>(*v) : std::nullopt;
  };
  auto as_bool = [&](int i) -> std::optional<Peeked> {
    auto v = StackValue<bool>::peek(L, i);
    return v ? std::optional<Peeked>(*v) : std::nullopt;
  };
  auto as_double = [&](int i) -> std::optional<Peeked> {
    auto v = StackValue<double>::peek(L, i);
    return v ? std::optional<Peeked>(*v) : std::nullopt;
  };
  auto as_integer = [&](int i) -> std::optional<Peeked> {
    auto v = StackValue<std::int64_t>::peek(L, i);
    return v ? std::optional<Peeked>(*v) : std::nullopt;
  };
  auto as_nothing = [&](int i) -> std::optional<Peeked> {
    auto v = StackValue<Nothing>::peek(L, i);
    return v ? std::optional<Peeked>(*v) : std::nullopt;
  };
  // The expected integers are spelled std::int64_t so that the variant holds that alternative and
  // not double or bool; a comparison fails when the alternatives differ, even for equal numbers.
  Row rows[] = {
      {"text of number 7", 1, as_text, Peeked(std::string("7"))},
      {"text keeps bytes", 2, as_text, Peeked(std::string("\xC3\xA9"))},
      {"text of table", 5, as_text, std::nullopt},
      {"bool of false", 3, as_bool, Peeked(false)},
      {"bool of nil", 8, as_bool, std::nullopt},
      {"bool of number", 1, as_bool, std::nullopt},
      {"double of '2.5'", 4, as_double, Peeked(2.5)},
      {"double of table", 5, as_double, std::nullopt},
      {"integer truncates 2.7", 6, as_integer, Peeked(std::int64_t{2})},
      {"integer of '12'", 7, as_integer, Peeked(std::int64_t{12})},
      {"integer of table", 5, as_integer, std::nullopt},
      {"nothing of nil", 8, as_nothing, Peeked(Nothing{})},
      {"nothing of none", 0, as_nothing, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    int top = gettop(L);
    // Nothing is pushed for this case, so there is nothing to pop: top + 1 is an index with no
    // value at all, which Nothing must not mistake for nil.
    if (r.key == 0) {
      EXPECT_EQ(r.peek(top + 1), r.expected);
      continue;
    }
    // rawgeti pushes a copy of the entry. Should reading the 7 as text turn the slot into a
    // string, the table keeps its number, and the later "bool of number" row still sees one.
    lua_rawgeti(L, 1, r.key);
    EXPECT_EQ(r.peek(-1), r.expected);
    pop(L, 1);
  }
  EXPECT_EQ(StackValue<std::string>::value_type, LuaType::TSTRING);
  EXPECT_EQ(StackValue<Nothing>::value_type, LuaType::TNIL);
  EXPECT_EQ(StackValue<std::int64_t>::value_type, LuaType::TNUMBER);
  EXPECT_EQ(StackValue<bool>::value_type, LuaType::TBOOLEAN);
}

TEST_F(LuaTest, PushOfTextKeepsZeroBytes) {
  StackValue<std::string>::push(L, std::string("a\0b", 3));
  // The length counts the zero byte; a push that stopped at it would give 1.
  EXPECT_EQ(lua_objlen(L, -1), 3u);
  StackValue<std::int64_t>::push(L, 5);
  EXPECT_EQ(tointeger(L, -1), 5);
}

TEST_F(LuaTest, GlobalsWithRaisingMetamethodsGiveLuaErrorNotPanic) {
  // Lua calls these two metamethods only for keys absent from the table, which is why the test
  // uses the unknown names "missing" and "fresh".
  ASSERT_EQ(run(R"(setmetatable(_G, {__index = function() error("x") end,
                                      __newindex = function() error("y") end}))"),
            "");
  try {
    // An error raised outside a protected call would reach Lua's panic function and end the
    // process, so getfield has to turn it into an exception.
    getfield(L, "missing");
    FAIL();
  } catch (const KoL::QuillaneException& e) {
    EXPECT_EQ(e.kind(), KoL::QuillaneException::Kind::LuaError);
    // error() puts the position in front of its message, so the text is searched for "x" and not
    // compared whole.
    EXPECT_NE(e.field().find("x"), std::string::npos);
  }
  int top = gettop(L);
  pushinteger(L, 1);
  EXPECT_THROW(setfield(L, "fresh"), KoL::QuillaneException);
  // The height was taken before the push, so this shows that setfield uses up its value even when
  // the store fails.
  EXPECT_EQ(gettop(L), top);
  // Existing globals are still reached without the metamethods.
  getfield(L, "print");
  EXPECT_EQ(gettype(L, -1), LuaType::TFUNCTION);
}

TEST_F(LuaTest, ErrorTextFallsBackForNonStringErrors) {
  EXPECT_EQ(run("error({})"), "(error object is a table value)");
  // Level 0 keeps error() from adding a position, so the number arrives as the plain text "42".
  EXPECT_EQ(run("error(42, 0)"), "42");
  EXPECT_EQ(run("error(nil)"), "(error object is a nil value)");
}

TEST_F(LuaTest, RegistryRefAndStackGuard) {
  {
    // Declared before the reference, so it is destroyed after it and then restores the height it
    // found, which was zero, whatever the block has left on the stack.
    StackGuard guard(L);
    pushstring(L, "kept");
    RegistryRef ref(L);
    pushinteger(L, 9);
    ref.push();
    EXPECT_EQ(tostring(L, -1), "kept");
  }
  EXPECT_EQ(gettop(L), 0);
  // Freeing a reference must not add a registry key (it runs in a destructor, where a memory
  // error could not be raised): the free-list head that luaL_unref writes exists from the start.
  OwnedLuaState fresh = newstate();
  lua_rawgeti(fresh.get(), LUA_REGISTRYINDEX, 0);
  // A nil here would mean that key 0 is not there yet and that the first freed reference would
  // have to add it.
  EXPECT_EQ(gettype(fresh.get(), -1), LuaType::TNUMBER);
  pushstring(L, "a");
  auto first = std::make_unique<RegistryRef>(L);
  // Frees the slot that held "a". The next reference may take the same slot, and it has to read
  // back "b".
  first.reset();
  pushstring(L, "b");
  RegistryRef second(L);
  second.push();
  EXPECT_EQ(tostring(L, -1), "b");
}

TEST_F(LuaTest, ProtectedPushPassesProgramFailuresThrough) {
  protected_push(L, [](lua_State* S) { pushstring(S, "built"); });
  EXPECT_EQ(tostring(L, -1), "built");
  EXPECT_THROW(protected_push(L, [](lua_State*) { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_THROW(protected_push(L, [](lua_State* S) { luaL_error(S, "lua fails"); }), KoL::QuillaneException);
  // Just "built" is left: neither the C++ exception, which keeps its own type, nor the Lua error,
  // which becomes a QuillaneException, leaves a value behind.
  EXPECT_EQ(gettop(L), 1);
}

} // namespace
} // namespace Scripting
