// The small inline host functions: the inventory and status conversions, the URL query and
// splitting, the global record's key and flags, the autoload list, the timing wrapper with
// its results, errors and extra arguments, the sleep rounding, and the debug line.
#include "Scripting/InlineHostFunctions.hpp"

#include "Scripting/ScriptTestKit.hpp"

#include "KoL/Console.hpp"
#include "KoL/Json.hpp"
#include "KoL/QuillaneException.hpp"
#include "Scripting/HostFunctionSets.hpp"
#include "support/LuaChunks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using KoL::ScriptKind;
using scripttest::ScriptKit;

// A state with the functions of `kind`, acting on the kit's context as `prepare` left it.
struct Instance {
  // Declaration order matters: L is read from owned, so owned comes before it, and destruction in
  // reverse closes the state before kit goes.
  ScriptKit kit;
  Scripting::OwnedLuaState owned = Scripting::newstate();
  lua_State* L = owned.get();
  // Registers the functions on a bare state, without running a script file. prepare has to change
  // kit.ref before the registration; a later change in these tests goes through a shared flag, as
  // with slow_http_flag.
  explicit Instance(ScriptKind kind, const std::function<void(KoL::RefType&)>& prepare = [](KoL::RefType&) {}) {
    Scripting::openlibs(L);
    prepare(kit.ref);
    Scripting::register_host_functions(L, kind, kit.ref);
  }
  std::string run(const std::string& code) { return testsupport::run_chunk(L, code); }
  // The texts of the lua-log lines, without their times.
  std::vector<std::string> lua_log() {
    std::vector<std::string> texts;
    // Cuts the leading time, so "[     0.1ms] tojson" becomes "tojson" and tests can compare whole
    // lists.
    for (const std::string& line : kit.log_lines("lua-log.txt")) texts.push_back(line.substr(line.find("] ") + 2));
    return texts;
  }
};

// Makes a prepare step whose status function hands out the same parsed answer on every call. The
// JSON text is captured by value because it is parsed only when the step runs, after this function
// has returned.
std::function<void(KoL::RefType&)> with_status(const std::string& json) {
  return [json](KoL::RefType& ref) {
    auto answer = std::make_shared<const KoL::JsonValue>(KoL::parse_json(json).value());
    ref.processingstuff.statusfunc = [answer](const KoL::RefType&) { return answer; };
  };
}

TEST(InlineHostFunctions, StatusInventoryAndCharacterName) {
  Instance in(ScriptKind::WHENEVER, with_status(R"({"status": {"name": "Hero", "level": "5", "flags": [1, 2]},
                                                  "inventory": {"25": 3, "7": 12}})"));
  // Inventory keys turn from JSON text into numbers, so inv[25] is 3 and inv["25"] is nil. The
  // status keeps its types: level stays the text "5", and the array [1, 2] is indexed from 1, so
  // flags[2] is 2.
  EXPECT_EQ(in.run(R"(
    local inv = get_inventory_counts()
    assert(inv[25] == 3 and inv[7] == 12 and inv["25"] == nil)
    local status = get_status_info()
    assert(status.name == "Hero" and status.level == "5" and status.flags[2] == 2)
    assert(get_character_name() == "Hero")
  )"),
            "");
  EXPECT_EQ(in.lua_log(), (std::vector<std::string>{"get_inventory_counts", "get_status_info", "get_character_name"}));
}

TEST(InlineHostFunctions, StatusFailureIsAGuardedError) {
  Instance in(ScriptKind::WHENEVER, [](KoL::RefType& ref) {
    // The three functions below read the status through this hook, so its exception reaches each
    // of them. The guard then puts the function's name in front of the text.
    ref.processingstuff.statusfunc = [](const KoL::RefType&) -> KoL::JsonRef {
      throw KoL::QuillaneException::not_logged_in();
    };
  });
  KoL::ConsoleCapture console;
  EXPECT_EQ(in.run(R"(
    for _, f in ipairs({"get_inventory_counts", "get_status_info", "get_character_name"}) do
      local ok, message = pcall(_G[f])
      assert(not ok and message == "Vestral exception in " .. f .. ": Not logged in", message)
    end
  )"),
            "");
  EXPECT_EQ(console.lines().size(), 3u);
  EXPECT_TRUE(in.lua_log().empty()) << "failed calls write no timing line";
}

TEST(InlineHostFunctions, UrlQueryAndSplitting) {
  struct Row {
    const char* name;
    const char* code;
  };
  // Decoding turns %41+c into "A c" and gives a name without a value the text "". Splitting drops
  // host and fragment but keeps the question mark, so /p? gives "?" while a URL without a query
  // gives "", and a script can tell the two apart.
  const Row rows[] = {
      {"repeated name keeps the last", "local q = quillanecore_decode_uri_query('/x.php?a=1&a=2&b=') "
                                       "assert(q.a == '2' and q.b == '')"},
      {"decoded fields", "local q = quillanecore_decode_uri_query('http://h/p.php?n=%41+c&e') "
                         "assert(q.n == 'A c' and q.e == '')"},
      {"no query", "assert(next(quillanecore_decode_uri_query('/x.php')) == nil)"},
      {"split without query", "local p, q = quillanecore_splituri('/main.php') assert(p == '/main.php' and q == '')"},
      {"split absolute", "local p, q = quillanecore_splituri('http://h:8/p/a.php?x=1&y=2#f') "
                         "assert(p == '/p/a.php' and q == '?x=1&y=2')"},
      {"split empty query", "local p, q = quillanecore_splituri('/p?') assert(p == '/p' and q == '?')"},
      {"bad url to decode", "local ok, m = pcall(quillanecore_decode_uri_query, 'http://[bad') "
                            "assert(not ok and m == 'Vestral exception in quillanecore_decode_uri_query: "
                            "invalid URI: http://[bad', m)"},
      {"bad url to split", "local ok, m = pcall(quillanecore_splituri, 'a b') "
                           "assert(not ok and m == 'Vestral exception in quillanecore_splituri: invalid URI: a b', m)"},
      {"no url", "local ok, m = pcall(quillanecore_splituri) "
                 "assert(not ok and m == 'Vestral exception in quillanecore_splituri: Lua error: Wrong paramater 1', m)"},
  };
  for (const Row& row : rows) {
    Instance in(ScriptKind::BROWSERREQUEST);
    KoL::ConsoleCapture console;
    EXPECT_EQ(in.run(row.code), "") << row.name;
  }
}

TEST(InlineHostFunctions, GlobalRecordKeyFlagsAndState) {
  Instance in(ScriptKind::PRINTER, [](KoL::RefType& ref) {
    // The flag is put in place before registration, because the functions and the test then share
    // this one object and the later store(false) reaches them.
    ref.globalstuff.slow_http_flag = KoL::make_flag(true);
    ref.state_valid = false;
  });
  EXPECT_EQ(in.run(R"(
    assert(get_shutdown_secret_key() == "0123456789abcdef0123456789abcdef")
    assert(get_slow_http_setting() == true)
    assert(can_read_state() == false)
    assert(select('#', block_lua_scripting()) == 0)
  )"),
            "");
  // Blocking shows up in the test's own context, so the function sets the shared flag and not a
  // private copy.
  EXPECT_TRUE(in.kit.ref.globalstuff.lua_blocked->load());
  in.kit.ref.globalstuff.slow_http_flag->store(false);
  EXPECT_EQ(in.run("assert(get_slow_http_setting() == false)"), "") << "the flag is read on every call";
}

TEST(InlineHostFunctions, AutoloadScriptList) {
  Instance in(ScriptKind::WHENEVER);
  std::filesystem::create_directories("scripts/custom-autoload");
  EXPECT_EQ(in.run("assert(next(list_custom_autoload_script_files()) == nil)"), "");
  // Only names that end in .lua count, so notes.txt and c.lua.bak are left out and two remain. The
  // chunk sorts them because a directory listing has no fixed order.
  for (const char* name : {"a.lua", "notes.txt", "b.lua", "c.lua.bak"}) in.kit.write(std::string("scripts/custom-autoload/") + name, "");
  EXPECT_EQ(in.run(R"(
    local names = list_custom_autoload_script_files()
    assert(#names == 2)
    table.sort(names)
    assert(names[1] == "a.lua" and names[2] == "b.lua")
  )"),
            "");
}

TEST(InlineHostFunctions, TimedIntervalReturnsResultsAndReportsErrors) {
  struct Row {
    const char* name;
    const char* code;
    const char* console; // start of the console line, "" for none
  };
  // The last argument is what gets called, and whatever follows the label is returned. With 'x', f
  // and a function giving 'g1', 'g2', the results are f, 'g1', 'g2'. With the label alone there is
  // nothing to call, so the call fails on nil.
  const Row rows[] = {
      {"results", "local a, b, c = quillane_log_time_interval('step', function() return 1, 'two' end) "
                  "assert(a == 1 and b == 'two' and c == nil)",
       ""},
      {"number label", "assert(quillane_log_time_interval(7, function() return 'ok' end) == 'ok')", ""},
      {"extra argument is called", "local function f() return 'f' end "
                                   "local a, b, c = quillane_log_time_interval('x', f, function() return 'g1', 'g2' end) "
                                   "assert(a == f and b == 'g1' and c == 'g2')",
       ""},
      {"error in the function",
       "local ok, m = pcall(quillane_log_time_interval, 'x', function() error('x') end) "
       "assert(not ok and m:find('Vestral exception in quillane_log_time_interval: Lua error: ', 1, true) == 1, m) "
       "assert(m:sub(-#': x') == ': x' and m:find('[string', 1, true), m)",
       "ERROR: Lua error in quillane_log_time_interval: Lua error: [string"},
      {"nothing to call",
       "local ok, m = pcall(quillane_log_time_interval, 'x') "
       "assert(not ok and m == 'Vestral exception in quillane_log_time_interval: Lua error: attempt to call a nil value', m)",
       "ERROR: Lua error in quillane_log_time_interval: "},
      {"label not a string",
       "local ok, m = pcall(quillane_log_time_interval, {}, function() end) "
       "assert(not ok and m == \"Vestral exception in quillane_log_time_interval (bad argument #1 to 'tostring' "
       "(string expected))\", m)",
       "ERROR: Lua IOerror in quillane_log_time_interval: "},
  };
  for (const Row& row : rows) {
    Instance in(ScriptKind::WHENEVER);
    KoL::ConsoleCapture console;
    EXPECT_EQ(in.run(row.code), "") << row.name;
    const auto lines = console.lines();
    if (std::string(row.console).empty()) {
      EXPECT_TRUE(lines.empty()) << row.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << row.name;
      EXPECT_TRUE(lines[0].starts_with(row.console)) << row.name << ": " << lines[0];
    }
  }
  // Nested timing: outer opens its section before it calls the function that opens inner, so the
  // sections are listed from the outside in.
  Instance in(ScriptKind::WHENEVER);
  ASSERT_EQ(in.run("quillane_log_time_interval('outer', function() quillane_log_time_interval('inner', function() end) end)"), "");
  EXPECT_EQ(in.kit.opened_sections(), (std::vector<std::string>{"lua:outer", "lua:inner"}));
}

TEST(InlineHostFunctions, SleepRoundsToWholeMicrosecondsHalvesToEven) {
  struct Row {
    double seconds;
    std::int64_t micros;
  };
  // Seconds become microseconds and are then rounded: 0.0000015 is 1.5 and goes up to 2, 0.0000025
  // is 2.5 and goes down to 2, and 0.0000005 is 0.5 and goes to 0. A negative time counts as 0.
  const Row rows[] = {{0.0000005, 0}, {0.0000015, 2}, {0.0000025, 2}, {0.0000035, 4}, {0.0000014, 1},
                      {1.0, 1000000}, {0.0, 0},       {-3.0, 0},      {1e-12, 0}};
  for (const Row& row : rows) EXPECT_EQ(Scripting::sleep_microseconds(row.seconds), row.micros) << row.seconds;
  // NaN and infinity have no whole number of microseconds, and 1e300 seconds is far beyond the
  // 64-bit range, so these throw instead of being rounded.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300})
    EXPECT_THROW(Scripting::sleep_microseconds(bad), KoL::QuillaneException) << bad;
  Instance in(ScriptKind::BOTSCRIPT);
  KoL::ConsoleCapture console;
  // Sleeps of 1 and 2 microseconds keep the test fast. Text that reads as a number is accepted and
  // "soon" is not, while 1/0 passes the argument check and fails in the conversion to
  // microseconds.
  EXPECT_EQ(in.run(R"(
    assert(select('#', quillanecore_sleep(0.000001)) == 0)
    assert(select('#', quillanecore_sleep("0.000002")) == 0)
    local ok, m = pcall(quillanecore_sleep, "soon")
    assert(not ok and m == "Vestral exception in quillanecore_sleep: Lua error: Wrong paramater 1", m)
    ok, m = pcall(quillanecore_sleep, 1/0)
    assert(not ok and m == "Vestral exception in quillanecore_sleep: Lua error: quillanecore_sleep: invalid number of seconds", m)
  )"),
            "");
}

TEST(InlineHostFunctions, DebugPrintWritesOneLuaLogLine) {
  Instance in(ScriptKind::PROCESS);
  // The function returns one nil, so select counts 1. Its argument error has the bare form of the
  // typed functions, without the guard's prefix, although it does write to the log.
  EXPECT_EQ(in.run(R"lua(
    assert(select('#', quillane_debug_print("hello")) == 1 and quillane_debug_print(12) == nil)
    local ok, m = pcall(quillane_debug_print, {})
    assert(not ok and m == "bad argument #1 to '?' (string expected, got table)", m)
  )lua"),
            "");
  EXPECT_EQ(in.lua_log(), (std::vector<std::string>{"quillane_debug_print: hello", "quillane_debug_print: 12"}));
  const auto lines = in.kit.log_lines("lua-log.txt");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].substr(0, 1), "[");
  // The time is padded to 8 characters, so after the bracket at index 0 the unit starts at 1 + 8 =
  // 9. A time of 1,000,000 ms or more would be wider and move it.
  EXPECT_EQ(lines[0].find("ms] "), 9u) << "[%8.1fms] " << lines[0];
}

} // namespace
