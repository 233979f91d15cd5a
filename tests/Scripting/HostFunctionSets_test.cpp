// Host functions by script kind: the exact globals a fresh instance of each kind gets (in
// registration order), the stack left as found, raw functions timed into "lua-log.txt" and
// typed ones not, and one browser-request script run end to end through make_script_host.
#include "Scripting/HostFunctionSets.hpp"

#include "Scripting/ScriptTestKit.hpp"

#include "Scripting/ScriptRunners.hpp"
#include "support/LuaChunks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using KoL::ScriptKind;
using scripttest::ScriptKit;

// Names shared by the rows of kinds, in registration order. expected_names puts them first and the
// order test compares vectors, so a name moved within this list fails that test while the set
// comparison for a fresh instance still passes.
const std::vector<std::string> common = {
    "raw_make_href",
    "get_inventory_counts",
    "get_status_info",
    "fromjson",
    "tojson",
    "quillanecore_decode_uri_query",
    "simplexmldata_to_table",
    "get_fallback_choicespoilers",
    "get_pulverize_groups",
    "get_current_quillane_version",
    "get_latest_quillane_version",
    "get_shutdown_secret_key",
    "get_slow_http_setting",
    "quillane_log_time_interval",
    "can_read_state",
    "list_custom_autoload_script_files",
    "block_lua_scripting",
    "parse_request_param_string",
    "get_recipes",
};

// One script kind with the names it has beyond the shared ones. They sit between common and
// quillane_debug_print, so their order within group counts too.
struct KindRow {
  ScriptKind kind;
  std::vector<std::string> group;
};

// Three tests loop over this table, so a kind without a row here is left out of them. Other tests
// lean on single rows: PRINTER has get_state but no set_state, and only BROWSERREQUEST has
// quillanecore_splituri.
const std::vector<KindRow> kinds = {
    {ScriptKind::WHENEVER, {"get_character_name", "get_player_id", "set_chat_state", "get_chat_state"}},
    {ScriptKind::PROCESS, {"set_state", "get_state", "reset_fight_state", "get_api_itemid_info"}},
    {ScriptKind::PRINTER, {"get_state", "reset_fight_state", "get_api_itemid_info"}},
    {ScriptKind::AUTOMATE, {"set_state", "get_state", "get_api_itemid_info", "quillanecore_async_submit_page"}},
    {ScriptKind::INTERCEPT, {"set_state", "get_state", "get_api_itemid_info", "quillanecore_async_submit_page"}},
    {ScriptKind::BOTSCRIPT,
     {"get_api_itemid_info", "quillanecore_enumerate_state", "quillanecore_async_submit_page", "quillanecore_sleep"}},
    {ScriptKind::BROWSERREQUEST,
     {"set_state", "get_state", "reset_fight_state", "get_api_itemid_info", "quillanecore_enumerate_state",
      "quillanecore_async_submit_page", "quillanecore_splituri"}},
};

// Builds the full list as common, then the group, then the debug function. For PRINTER that is 19
// + 3 + 1 = 23 names, for PROCESS 19 + 4 + 1 = 24.
std::vector<std::string> expected_names(const KindRow& row) {
  std::vector<std::string> names = common;
  names.insert(names.end(), row.group.begin(), row.group.end());
  names.push_back("quillane_debug_print");
  return names;
}

// The names of the global variables of `L`.
std::set<std::string> globals_of(lua_State* L) {
  std::set<std::string> names;
  // The traversal keeps the table below the current key: a nil key starts it, and next swaps the
  // key for the following key and its value.
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  Scripting::pushnil(L);
  while (Scripting::next(L, -2)) {
    // Only string keys are converted. Lua's string conversion changes a number key in place, and
    // next could then not find its way on from that key.
    if (lua_type(L, -2) == LUA_TSTRING) names.insert(Scripting::tobytestring(L, -2));
    Scripting::pop(L, 1);
  }
  // The last step has already removed its key, so just the globals table is left to take off.
  Scripting::pop(L, 1);
  return names;
}

// The globals the standard libraries define.
std::set<std::string> standard_globals() {
  Scripting::OwnedLuaState owned = Scripting::newstate();
  Scripting::openlibs(owned.get());
  return globals_of(owned.get());
}

TEST(HostFunctionSets, NamesOfEachKindInRegistrationOrder) {
  for (const KindRow& row : kinds)
    EXPECT_EQ(Scripting::host_function_names(row.kind), expected_names(row)) << KoL::script_kind_text(row.kind);
}

TEST(HostFunctionSets, FreshInstanceOfEachKindHasExactlyItsFunctions) {
  const std::set<std::string> standard = standard_globals();
  for (const KindRow& row : kinds) {
    ScriptKit kit;
    kit.write("scripts/k.lua", "return function() end\n");
    auto made = Scripting::setup_lua_instance(Scripting::make_script_host().register_host_functions, row.kind,
                                              "scripts/k.lua", kit.ref);
    // Index 0 is the instance. Stopping here on another outcome keeps std::get<0> below from
    // throwing.
    ASSERT_EQ(made.index(), 0u) << KoL::script_kind_text(row.kind);
    lua_State* L = std::get<0>(made)->state();
    std::set<std::string> added;
    for (const std::string& name : globals_of(L))
      if (!standard.contains(name)) added.insert(name);
    const std::vector<std::string> names = expected_names(row);
    std::set<std::string> expected(names.begin(), names.end());
    // The setup keeps the function that the script returned under this global, so it shows up
    // beside the registered names without being one of them.
    expected.insert("quillane_stored_wrapped_function");
    added.erase("quillane_debug_traceback"); // set by the traceback handler once it ran
    EXPECT_EQ(added, expected) << KoL::script_kind_text(row.kind);
    // Every registered value is callable (a host-function userdata with "__call").
    for (const std::string& name : names)
      EXPECT_EQ(testsupport::run_chunk(L, "assert(getmetatable(" + name + ").__call)"), "") << name;
  }
}

TEST(HostFunctionSets, EachInstanceActsOnItsOwnContextAndReleasesItsFunctionsWhenClosed) {
  ScriptKit kit;
  kit.write("scripts/k.lua", "return function() return get_shutdown_secret_key() end\n");
  // The count covers the handles of more than one state, so the checks below compare with this
  // starting value instead of with zero.
  const std::size_t handles_before = Scripting::live_host_function_handles();
  KoL::RefType other = kit.ref;
  other.globalstuff.secret_key = "fedcba9876543210fedcba9876543210";
  auto register_functions = Scripting::make_script_host().register_host_functions;
  auto first = Scripting::setup_lua_instance(register_functions, ScriptKind::PROCESS, "scripts/k.lua", kit.ref);
  auto second = Scripting::setup_lua_instance(register_functions, ScriptKind::PROCESS, "scripts/k.lua", other);
  ASSERT_EQ(first.index(), 0u);
  ASSERT_EQ(second.index(), 0u);
  // PROCESS registers 24 names and each takes one handle, so two instances add 48, closing the
  // first leaves 24 and closing the second brings the count back to the start.
  const std::size_t registered = Scripting::host_function_names(ScriptKind::PROCESS).size();
  EXPECT_EQ(Scripting::live_host_function_handles(), handles_before + 2 * registered);
  // The context given to the setup outlives its caller's copy.
  other = KoL::RefType{};
  EXPECT_EQ(testsupport::run_chunk(std::get<0>(first)->state(),
                                   "assert(quillane_stored_wrapped_function() == '0123456789abcdef0123456789abcdef')"),
            "");
  EXPECT_EQ(testsupport::run_chunk(std::get<0>(second)->state(),
                                   "assert(quillane_stored_wrapped_function() == 'fedcba9876543210fedcba9876543210')"),
            "");
  std::get<0>(first).reset();
  EXPECT_EQ(Scripting::live_host_function_handles(), handles_before + registered);
  std::get<0>(second).reset();
  EXPECT_EQ(Scripting::live_host_function_handles(), handles_before);
}

TEST(HostFunctionSets, RegistrationLeavesTheStackAsFound) {
  ScriptKit kit;
  for (const KindRow& row : kinds) {
    Scripting::OwnedLuaState owned = Scripting::newstate();
    lua_State* L = owned.get();
    Scripting::openlibs(L);
    // A value already on the stack makes both mistakes visible: a leftover gives a top of 2, and
    // one pop too many gives 0.
    Scripting::pushstring(L, "below");
    Scripting::register_host_functions(L, row.kind, kit.ref);
    EXPECT_EQ(Scripting::gettop(L), 1) << KoL::script_kind_text(row.kind);
  }
}

TEST(HostFunctionSets, RawCallsAreTimedTypedCallsAreNot) {
  ScriptKit kit;
  Scripting::OwnedLuaState owned = Scripting::newstate();
  lua_State* L = owned.get();
  Scripting::openlibs(L);
  Scripting::register_host_functions(L, ScriptKind::PRINTER, kit.ref);
  // The raw string needs its own delimiter because the chunk contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(testsupport::run_chunk(L, R"lua(
    assert(set_state == nil and quillanecore_splituri == nil and quillanecore_sleep == nil)
    assert(can_read_state() == true)
    assert(tojson({1, 2}) == "[1,2]")
    local ok, message = pcall(get_state, "request", "x")
    assert(not ok, "typed function failed without a timing line")
    ok, message = pcall(function() set_state("day", "x", "1") end)
    assert(not ok and message:find("attempt to call global 'set_state' (a nil value)", 1, true), message)
  )lua"),
            "");
  std::vector<std::string> texts;
  for (const std::string& line : kit.log_lines("lua-log.txt")) texts.push_back(line.substr(line.find("] ") + 2));
  // The failed get_state call leaves no line, and set_state is nil for this kind, so two raw calls
  // remain.
  EXPECT_EQ(texts, (std::vector<std::string>{"can_read_state", "tojson"}));
}

TEST(HostFunctionSets, BrowserRequestScriptThroughTheScriptHost) {
  ScriptKit kit;
  kit.write("scripts/browser-request.lua", R"(
    return function(input)
      local path, query = quillanecore_splituri("/inventory.php?which=2")
      return path .. "|" .. query .. "|" .. input.request_path .. "|" .. tostring(get_slow_http_setting()), "/x"
    end
  )");
  const auto outcome = Scripting::run_browser_request_script(Scripting::make_script_host(), kit.ref,
                                                            KoL::Uri::parse("/main.php"), {}, "GET");
  // The streamed message is evaluated only when the check fails, so std::get<1> is not reached on
  // success.
  ASSERT_EQ(outcome.index(), 0u) << std::get<1>(outcome).message;
  // Here first is the script's first result. The split query keeps its question mark, and
  // request_path comes from the parsed /main.php.
  EXPECT_EQ(std::get<0>(outcome).first, "/inventory.php|?which=2|/main.php|false");
}

} // namespace
