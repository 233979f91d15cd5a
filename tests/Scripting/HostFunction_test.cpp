// Tests of host functions as Lua values: typed functions and their argument errors, the
// guard's console lines and Lua errors, table filling, handle release, and hostile scripts
// that call the metatable's entries by hand.
#include "Scripting/ArgChecks.hpp"
#include "Scripting/Guard.hpp"
#include "Scripting/HostFunction.hpp"
#include "Scripting/ScriptValues.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"

#include "support/LuaChunks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace Scripting {
namespace {

// Gives each test a fresh Lua state and the handle count from before its first registration.
// TearDown closes the state and then compares, so a test that leaves a handle behind fails even if
// it never looks at the count.
class HostFunctionTest : public ::testing::Test {
protected:
  void SetUp() override {
    state = newstate();
    L = state.get();
    openlibs(L);
    baseline = live_host_function_handles();
  }
  void TearDown() override {
    // Closing must come first: it runs __gc on the host functions still held by globals or the
    // stack, and that releases their handles.
    closestate(state);
    EXPECT_EQ(live_host_function_handles(), baseline) << "handles leaked";
  }
  // Runs a chunk; answers "" on success, else the error text.
  std::string run(const std::string& code) { return testsupport::run_chunk(L, code); }
  // Number values come back as text too, so r = 5 gives "5", while nil gives "<nil>" and a table
  // "<table>".
  std::string global_text(const std::string& name) {
    getfield(L, name);
    std::string v = isstring(L, -1) ? tobytestring(L, -1) : "<" + gettypename(L, gettype(L, -1)) + ">";
    pop(L, 1);
    return v;
  }

  OwnedLuaState state;
  lua_State* L = nullptr;
  std::size_t baseline = 0;
};

TEST_F(HostFunctionTest, TypedFunctionsReadArgumentsAndReportBadOnes) {
  register_typed_function(L, "concat", std::function<std::string(std::string, std::string)>(
                                           [](std::string a, std::string b) { return a + "|" + b; }));
  // A void function still returns one nil: the row below counts 1 result and then appends "nil",
  // giving "1nil".
  register_typed_function(L, "nothing", std::function<void(std::string)>([](std::string) {}));
  // The exception text reaches the script bare, without the function's name in front as a guarded
  // function has it.
  register_typed_function(L, "fails", std::function<std::string()>([]() -> std::string {
                            throw KoL::QuillaneException::internal("broken");
                          }));
  KoL::ConsoleCapture console;
  struct Row {
    const char* script;
    const char* result; // value of r, or the error text when the script fails
  } rows[] = {
      {"r = concat('a', 'b')", "a|b"},
      {"r = concat(12, 'b')", "12|b"},
      {"r = concat('a', 'b', 'ignored')", "a|b"},
      {"r = concat('a')", "bad argument #2 to '?' (string expected, got no value)"},
      {"r = concat(nil, 'b')", "bad argument #1 to '?' (string expected, got nil)"},
      {"r = concat({}, 'b')", "bad argument #1 to '?' (string expected, got table)"},
      {"r = select('#', nothing('x')) .. tostring(nothing('x'))", "1nil"},
      {"r = type(concat)", "userdata"},
      {"r = tostring(rawequal(concat, concat))", "true"},
      {"r = fails()", "Internal error: broken"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script);
    std::string err = run(r.script);
    // The rows share one state and a failed chunk leaves the r of an earlier row, so r is read
    // only when there was no error.
    EXPECT_EQ(err.empty() ? global_text("r") : err, r.result);
  }
  EXPECT_TRUE(console.lines().empty()); // typed functions print nothing
}

TEST_F(HostFunctionTest, TwoPushesGiveTwoUserdataAndShareTheMetatable) {
  RawHostFunction one = [](lua_State*) { return 0; };
  push_host_function(L, one);
  push_host_function(L, one);
  EXPECT_FALSE(lua_rawequal(L, -1, -2));
  // After this push the stack is first userdata, second userdata, metatable, which puts the first
  // userdata at -3 for the next call.
  lua_getmetatable(L, -1);
  lua_getmetatable(L, -3);
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
  luaL_getmetatable(L, "VestralImportedFunction");
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
  // The function value is the same, but each push takes its own handle.
  EXPECT_EQ(live_host_function_handles(), baseline + 2);
}

TEST_F(HostFunctionTest, GuardTurnsFailuresIntoConsoleLineAndLuaError) {
  register_guarded_function(L, "two", [](lua_State* S) {
    pushinteger(S, 1);
    pushinteger(S, 2);
    return 2;
  });
  register_guarded_function(L, "none", [](lua_State*) { return 0; });
  // A UserError puts its text in parentheses and is logged as an IOerror; a Lua error, like the
  // one from g, follows a colon and is logged as an error.
  register_guarded_function(L, "f", [](lua_State*) -> int { throw UserError("boom"); });
  register_guarded_function(L, "g", [](lua_State*) -> int { throw_lua_error("t"); });
  // The what() text of a filesystem_error differs between standard libraries, so this function has
  // its own checks at the end, for the prefix and the path.
  register_guarded_function(L, "get_recipes", [](lua_State*) -> int {
    throw std::filesystem::filesystem_error("cannot open", "cache/data/recipes",
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  });
  register_guarded_function(L, "wants_text", [](lua_State* S) {
    // Reads argument 2: the number 5 is taken as "5", while a table and a missing argument give
    // the same message.
    pushstring(S, check_param<std::string>(S, 2));
    return 1;
  });
  struct Row {
    const char* script;
    const char* result;
    const char* console; // "" for no line
  } rows[] = {
      {"local a, b = two(); r = a .. ',' .. b .. ',' .. select('#', two())", "1,2,2", ""},
      {"r = select('#', none())", "0", ""},
      {"r = f()", "Vestral exception in f (boom)", "ERROR: Lua IOerror in f: boom"},
      {"r = g()", "Vestral exception in g: Lua error: t", "ERROR: Lua error in g: Lua error: t"},
      {"local ok, m = pcall(g); r = tostring(ok) .. ' ' .. m", "false Vestral exception in g: Lua error: t",
       "ERROR: Lua error in g: Lua error: t"},
      {"r = wants_text('x', 5)", "5", ""},
      {"r = wants_text('x', {})", "Vestral exception in wants_text: Lua error: Wrong paramater 2",
       "ERROR: Lua error in wants_text: Lua error: Wrong paramater 2"},
      {"r = wants_text()", "Vestral exception in wants_text: Lua error: Wrong paramater 2",
       "ERROR: Lua error in wants_text: Lua error: Wrong paramater 2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script);
    KoL::ConsoleCapture console;
    std::string err = run(r.script);
    EXPECT_EQ(err.empty() ? global_text("r") : err, r.result);
    auto lines = console.lines();
    if (*r.console == 0) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], r.console);
    }
  }
  KoL::ConsoleCapture console;
  std::string err = run("get_recipes()");
  ASSERT_EQ(console.lines().size(), 1u);
  EXPECT_EQ(console.lines()[0].rfind("ERROR: Lua error in get_recipes: ", 0), 0u);
  EXPECT_NE(console.lines()[0].find("cache/data/recipes"), std::string::npos);
  EXPECT_EQ(err.rfind("Vestral exception in get_recipes: ", 0), 0u);
}

TEST_F(HostFunctionTest, HostileScriptsCannotCrashTheEntries) {
  register_guarded_function(L, "f", [](lua_State* S) {
    pushstring(S, "ran");
    return 1;
  });
  // The entry gets a table, no argument, a userdata without a metatable, a file handle, and a file
  // handle that now carries f's metatable. The last one stays changed, so closing the state passes
  // that handle to f's __gc as well.
  const char* errors_expected[] = {
      "getmetatable(f).__call({})",
      "getmetatable(f).__call()",
      "getmetatable(f).__call(newproxy())",
      "getmetatable(f).__call(io.stdout)",
      "debug.setmetatable(io.stderr, getmetatable(f)); io.stderr()",
  };
  for (const char* script : errors_expected) {
    SCOPED_TRACE(script);
    // Any error text will do; what counts is that the call comes back as a Lua error.
    EXPECT_NE(run(script), "");
  }
  // __gc by hand: harmless on foreign values, releases a real one once, call then fails.
  EXPECT_EQ(run("local gc = getmetatable(f).__gc; gc({}); gc(); gc(newproxy()); gc(io.stdin)"), "");
  std::size_t before = live_host_function_handles();
  EXPECT_EQ(run("r = f()"), "");
  EXPECT_EQ(run("getmetatable(f).__gc(f); getmetatable(f).__gc(f)"), "");
  // Two releases by hand lower the count by one, since the second finds the handle already gone.
  EXPECT_EQ(live_host_function_handles(), before - 1);
  EXPECT_EQ(run("f()"), "host function called after it was released");
  EXPECT_EQ(run("r = f"), ""); // still a value; close runs its __gc again, which is a no-op
}

TEST_F(HostFunctionTest, ObjectStaysAliveWhileItsCallRuns) {
  // The function drops the script's only reference to itself and forces a full collection
  // while it runs; its captured state must still be valid afterwards.
  auto marker = std::make_shared<std::string>("alive");
  // The capture is a second owner of the string, so marker's use count is above 1 while the
  // function exists.
  register_guarded_function(L, "self_dropping", [marker](lua_State* S) {
    lua_pushnil(S);
    setfield(S, "self_dropping");
    // Lua finalizes a userdata in one full cycle and frees its memory in a later one, so the call
    // forces two.
    lua_gc(S, LUA_GCCOLLECT, 0);
    lua_gc(S, LUA_GCCOLLECT, 0);
    pushstring(S, *marker);
    return 1;
  });
  std::size_t before = live_host_function_handles();
  EXPECT_EQ(run("r = self_dropping()"), "");
  EXPECT_EQ(global_text("r"), "alive");
  EXPECT_EQ(live_host_function_handles(), before - 1);
  // Back to the local owner alone: the captured copy went with the function, before the state
  // closed.
  EXPECT_EQ(marker.use_count(), 1);
}

TEST_F(HostFunctionTest, ClosingTheStateReleasesEveryHandle) {
  for (int i = 0; i < 50; ++i) register_guarded_function(L, "f" + std::to_string(i), [](lua_State*) { return 0; });
  // Twenty table slots refer to the one userdata f1, so the count stays at 50.
  EXPECT_EQ(run("t = {} for i = 1, 20 do t[i] = f1 end"), "");
  EXPECT_EQ(live_host_function_handles(), baseline + 50);
  // TearDown closes the state and checks the count is back where it started.
}

TEST_F(HostFunctionTest, SetTablePairs) {
  newtable(L);
  set_table_pairs<std::int64_t, std::string>(L, std::vector<std::pair<std::int64_t, std::string>>{{1, "a"}, {2, "b"}});
  EXPECT_EQ(lua_objlen(L, -1), 2u);
  newtable(L);
  // A repeated key is written twice and the later pair wins, so index 5 holds "y".
  set_table_pairs<std::int64_t, std::string>(L, std::vector<std::pair<std::int64_t, std::string>>{{5, "x"}, {5, "y"}});
  lua_rawgeti(L, -1, 5);
  EXPECT_EQ(tostring(L, -1), "y");
  pop(L, 1);
  int top = gettop(L);
  set_table_pairs<std::string, bool>(L, std::map<std::string, bool>{});
  EXPECT_EQ(gettop(L), top);
  push_text_array(L, {"p", "q", "r"});
  EXPECT_EQ(lua_objlen(L, -1), 3u);
}

} // namespace
} // namespace Scripting
