// Script instance cache and script calls: cached or fresh by the state flag and the kind,
// results and input table, script errors (also inside the error handler), the stack
// invariant, the instance lent to one thread at a time with a bounded wait, the race of two
// setups of one key, resets while a call runs, and put-back/close when the action fails.
#include "Scripting/ScriptCache.hpp"

#include "Scripting/HostFunctionSets.hpp"
#include "Scripting/ScriptTestKit.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "charstate/Logging.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using KoL::ScriptKind;
using Scripting::ScriptError;
using Scripting::ScriptResults;
using scripttest::results_of;
using scripttest::ScriptKit;

// A call with the named inputs (a, 1), the given text and no parameters.
Scripting::ScriptOutcome<ScriptResults> call(const Scripting::ScriptHost& host, ScriptKit& kit, ScriptKind kind,
                                             const std::string& path, const std::string& text = "") {
  return Scripting::run_lua_code(host, kind, path, kit.ref, [&](lua_State* L) {
    Scripting::set_script_inputs({{"a", "1"}}, text, {}, L);
  });
}

ScriptResults texts(std::initializer_list<const char*> items) {
  ScriptResults out;
  for (const char* item : items) out.push_back(std::string(item));
  return out;
}

const char* const counter_script = "local n = 0\nreturn function(t) n = n + 1 return tostring(n) end\n";

struct CacheCase {
  const char* name;
  bool state_valid;
  ScriptKind kind;
  bool cached;
};

TEST(ScriptCache, StateFlagAndKindChooseCachedOrFreshInstances) {
  const CacheCase cases[] = {
      {"state readable, PROCESS", true, ScriptKind::PROCESS, true},
      {"state not readable, PROCESS", false, ScriptKind::PROCESS, false},
      {"state not readable, WHENEVER", false, ScriptKind::WHENEVER, true},
      {"state not readable, BOTSCRIPT", false, ScriptKind::BOTSCRIPT, false},
  };
  for (const CacheCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptKit kit(c.state_valid);
    kit.write("scripts/c.lua", counter_script);
    // The real registration, so that every instance holds host-function handles.
    const Scripting::ScriptHost host = Scripting::make_script_host();
    const std::size_t registered = Scripting::host_function_names(c.kind).size();
    const std::size_t handles_before = Scripting::live_host_function_handles();
    EXPECT_EQ(results_of(call(host, kit, c.kind, "scripts/c.lua")), texts({"1"}));
    EXPECT_EQ(results_of(call(host, kit, c.kind, "scripts/c.lua")), texts({c.cached ? "2" : "1"}));
    const std::string setup = "setup lua instance: scripts/c.lua|" + std::string(KoL::script_kind_text(c.kind));
    EXPECT_EQ(kit.count_sections(setup), c.cached ? 1u : 2u);
    EXPECT_EQ(kit.count_sections("close lua"), c.cached ? 0u : 2u);
    EXPECT_EQ(kit.count_sections("setup lua: scripts/c.lua"), c.cached ? 1u : 2u);
    EXPECT_EQ(kit.count_sections("run lua code: scripts/c.lua"), 2u);
    EXPECT_EQ(kit.count_sections("prepare for lua code"), 2u);
    EXPECT_EQ(kit.count_sections("retrieving results"), 2u);
    EXPECT_EQ(kit.cache_size(), c.cached ? 1u : 0u);
    if (c.cached) {
      // Between calls the instance sits in its full mailbox.
      auto box = kit.cache->get().at({"scripts/c.lua", c.kind});
      EXPECT_TRUE(box->try_read().has_value());
    }
    // A fresh instance released its functions when it closed; the cached one holds its own
    // until the cache is cleared.
    EXPECT_EQ(Scripting::live_host_function_handles(), handles_before + (c.cached ? registered : 0));
    kit.cache->set({});
    EXPECT_EQ(Scripting::live_host_function_handles(), handles_before);
  }
}

TEST(ScriptCache, ContextWithoutSessionCacheUsesFreshInstances) {
  ScriptKit kit;
  kit.ref.otherstuff.sessiondata.lua_script_cache = nullptr;
  kit.write("scripts/c.lua", counter_script);
  const Scripting::ScriptHost host;
  EXPECT_EQ(results_of(call(host, kit, ScriptKind::WHENEVER, "scripts/c.lua")), texts({"1"}));
  EXPECT_EQ(results_of(call(host, kit, ScriptKind::WHENEVER, "scripts/c.lua")), texts({"1"}));
}

TEST(ScriptCalls, ResultsKeepStringsAndNumbersAndMarkOtherValuesAbsent) {
  ScriptKit kit;
  kit.write("scripts/r.lua",
            "return function() return 5, {}, 'x', nil, true, 'a\\0b', 1.5, print end");
  const ScriptResults expected = {std::string("5"), std::nullopt,          std::string("x"),
                                  std::nullopt,     std::nullopt,          std::string("a\0b", 3),
                                  std::string("1.5"), std::nullopt};
  EXPECT_EQ(results_of(call({}, kit, ScriptKind::PROCESS, "scripts/r.lua")), expected);
  kit.write("scripts/none.lua", "return function() end");
  EXPECT_EQ(results_of(call({}, kit, ScriptKind::PROCESS, "scripts/none.lua")), ScriptResults{});
}

TEST(ScriptCalls, InputTableHoldsNamedPairsTextAndParameterNotation) {
  ScriptKit kit;
  kit.write("scripts/in.lua",
            "return function(t)\n"
            "  local n = 0 for _ in pairs(t) do n = n + 1 end\n"
            "  return t.path, t.dup, t.text, t.raw_input_params, n, #t.text\n"
            "end");
  const Scripting::ScriptHost host;
  auto outcome = Scripting::run_lua_code(host, ScriptKind::PROCESS, "scripts/in.lua", kit.ref, [](lua_State* L) {
    Scripting::set_script_inputs({{"path", "/p"}, {"dup", "first"}, {"dup", "second"}},
                                 std::string("page\0\xff", 6), {{"a", "1"}, {"q", "x\"y"}}, L);
  });
  EXPECT_EQ(results_of(outcome), (ScriptResults{std::string("/p"), std::string("second"),
                                                std::string("page\0\xff", 6),
                                                std::string("[(\"a\",\"1\"),(\"q\",\"x\\\"y\")]"),
                                                std::string("4"), std::string("6")}));
  auto empty = Scripting::run_lua_code(host, ScriptKind::PROCESS, "scripts/in.lua", kit.ref,
                                       [](lua_State* L) { Scripting::set_script_inputs({}, "", {}, L); });
  EXPECT_EQ(results_of(empty), (ScriptResults{std::nullopt, std::nullopt, std::string(""), std::string("[]"),
                                              std::string("2"), std::string("0")}));
}

TEST(ScriptCalls, ScriptErrorGivesTheErrorPairAndLeavesTheInstanceUsable) {
  ScriptKit kit;
  kit.write("scripts/e.lua", "return function(t)\n  if t.text == 'fail' then error('boom') end\n  return 'fine'\nend");
  const Scripting::ScriptHost host;
  KoL::ConsoleCapture console;
  auto failed = call(host, kit, ScriptKind::PROCESS, "scripts/e.lua", "fail");
  const ScriptError failure = scripttest::error_of(failed);
  EXPECT_EQ(failure.message, "error running code (scripts/e.lua):\n[string \"return function(t)...\"]:2: boom");
  EXPECT_EQ(failure.traceback.substr(0, 18), "\nstack traceback:\n");
  EXPECT_NE(failure.traceback.find("in function 'error'"), std::string::npos);
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"lua-call error!", "lua-call error, top = 2",
                                                       "lua-call error: [string \"return function(t)...\"]:2: boom",
                                                       "call-traceback: " + failure.traceback}));
  // The next call finds a clean stack: no "ERROR: Lua top is" line.
  EXPECT_EQ(results_of(call(host, kit, ScriptKind::PROCESS, "scripts/e.lua")), texts({"fine"}));
  EXPECT_EQ(console.lines().size(), 4u);
}

TEST(ScriptCalls, ErrorInsideTheErrorHandlerGivesAnEmptyTraceback) {
  ScriptKit kit;
  // The handler's store into the (still absent) traceback global fails, so the handler
  // fails too: Lua reports an error in error handling, and no traceback was made.
  kit.write("scripts/h.lua",
            "return function(t)\n"
            "  setmetatable(_G, {__newindex = function() error('locked') end})\n"
            "  error('boom')\n"
            "end");
  const Scripting::ScriptHost host;
  KoL::ConsoleCapture console;
  const ScriptError failure = scripttest::error_of(call(host, kit, ScriptKind::PROCESS, "scripts/h.lua"));
  EXPECT_EQ(failure, (ScriptError{"error running code (scripts/h.lua):\nerror in error handling", ""}));
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"lua-call error!", "lua-call error, top = 2",
                                                       "lua-call error: error in error handling",
                                                       "call-traceback: "}));
  // The instance still serves calls (each one failing the same way).
  EXPECT_EQ(scripttest::error_of(call(host, kit, ScriptKind::PROCESS, "scripts/h.lua")), failure);
}

TEST(ScriptCalls, ErrorValueThatIsNoTextRaisesAndTheInstanceGoesBackClean) {
  ScriptKit kit;
  kit.write("scripts/t.lua", "return function(t) if t.text == 'table' then error({}) end return 'ok' end");
  const Scripting::ScriptHost host;
  KoL::ConsoleCapture console;
  EXPECT_THROW(call(host, kit, ScriptKind::PROCESS, "scripts/t.lua", "table"), Scripting::UserError);
  auto box = kit.cache->get().at({"scripts/t.lua", ScriptKind::PROCESS});
  EXPECT_TRUE(box->try_read().has_value()); // put back
  EXPECT_EQ(results_of(call(host, kit, ScriptKind::PROCESS, "scripts/t.lua")), texts({"ok"}));
  for (const std::string& line : console.lines()) EXPECT_EQ(line.find("ERROR: Lua top is"), std::string::npos);
}

TEST(ScriptCalls, ExtraChunkResultsAreTrimmedOnceAtTheFirstCall) {
  ScriptKit kit;
  kit.write("scripts/x.lua", "return 1, 2, function() return 'ok' end");
  kit.write("scripts/none.lua", "x = 1");
  const Scripting::ScriptHost host;
  KoL::ConsoleCapture console;
  EXPECT_EQ(results_of(call(host, kit, ScriptKind::PROCESS, "scripts/x.lua")), texts({"ok"}));
  EXPECT_EQ(results_of(call(host, kit, ScriptKind::PROCESS, "scripts/x.lua")), texts({"ok"}));
  EXPECT_EQ(console.lines(), std::vector<std::string>{"ERROR: Lua top is 3"});
  // A chunk without a result makes the handler the script function: no string results.
  // Its first call leaves the input table where the handler was; later calls return it.
  EXPECT_EQ(results_of(call(host, kit, ScriptKind::PROCESS, "scripts/none.lua")), ScriptResults{});
  EXPECT_EQ(results_of(call(host, kit, ScriptKind::PROCESS, "scripts/none.lua")), ScriptResults{std::nullopt});
  EXPECT_EQ(console.lines().size(), 1u);
}

TEST(ScriptCalls, SetupErrorIsReturnedNothingIsCachedAndTheNextCallRetries) {
  ScriptKit kit;
  kit.write("scripts/s.lua", "return function(");
  const Scripting::ScriptHost host;
  KoL::ConsoleCapture console;
  const ScriptError failure = scripttest::error_of(call(host, kit, ScriptKind::PROCESS, "scripts/s.lua"));
  EXPECT_EQ(failure.message.substr(0, 39), "error 3 loading code (scripts/s.lua):\n[");
  EXPECT_EQ(kit.cache_size(), 0u);
  kit.write("scripts/s.lua", "return function() return 'repaired' end");
  EXPECT_EQ(results_of(call(host, kit, ScriptKind::PROCESS, "scripts/s.lua")), texts({"repaired"}));
  EXPECT_EQ(kit.cache_size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Threads

// A hook registering `gate()`: signals that a call entered it, then waits (bounded) until
// the test opens the gate once for it. Also `instance_id()`: the number of the setup that
// made the instance.
struct Gate {
  KoL::Mailbox<int> entered;
  KoL::Mailbox<bool> open;
  std::atomic<int> setups{0};
  // When set, the setup with this number waits in the hook until `open` is given once.
  std::atomic<int> hold_setup{0};

  Scripting::ScriptHost host(std::chrono::milliseconds wait = 10s) {
    Scripting::ScriptHost h;
    h.instance_wait = wait;
    h.register_host_functions = [this](lua_State* L, KoL::ScriptKind, const KoL::RefType& context) {
      const int id = ++setups;
      if (id == hold_setup.load()) {
        entered.put(-id);
        if (!open.take_for(10s)) throw std::runtime_error("gate never opened");
      }
      Scripting::register_raw_function(L, context, "gate", [this, id](const KoL::RefType&, lua_State*) {
        entered.put(id);
        if (!open.take_for(10s)) throw std::runtime_error("gate never opened");
        return 0;
      });
      Scripting::register_raw_function(L, context, "instance_id", [id](const KoL::RefType&, lua_State* S) {
        Scripting::pushinteger(S, id);
        return 1;
      });
    };
    return h;
  }
};

const char* const gated_script =
    "local id = instance_id()\n"
    "return function(t) if t.text == 'gate' then gate() end return tostring(id) end\n";

TEST(ScriptCacheThreads, SecondCallOfTheSameKeyWaitsUntilTheFirstPutsTheInstanceBack) {
  ScriptKit kit;
  kit.write("scripts/g.lua", gated_script);
  Gate gate;
  const Scripting::ScriptHost host = gate.host();
  std::atomic<int> finished{0};
  ScriptResults first, second;
  std::thread a([&] {
    first = results_of(call(host, kit, ScriptKind::PROCESS, "scripts/g.lua", "gate"));
    ++finished;
  });
  ASSERT_EQ(gate.entered.take_for(10s), 1);
  std::thread b([&] {
    second = results_of(call(host, kit, ScriptKind::PROCESS, "scripts/g.lua", "gate"));
    ++finished;
  });
  // B may not enter the instance while A holds it.
  EXPECT_FALSE(gate.entered.take_for(100ms).has_value());
  gate.open.put(true);
  ASSERT_EQ(gate.entered.take_for(10s), 1); // B, in the same instance
  gate.open.put(true);
  a.join();
  b.join();
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(first, texts({"1"}));
  EXPECT_EQ(second, texts({"1"}));
  EXPECT_EQ(gate.setups.load(), 1);
}

TEST(ScriptCacheThreads, WaitForABusyInstanceIsBounded) {
  ScriptKit kit;
  kit.write("scripts/g.lua", gated_script);
  Gate gate;
  const Scripting::ScriptHost host = gate.host(50ms);
  std::thread a([&] { EXPECT_EQ(results_of(call(host, kit, ScriptKind::PROCESS, "scripts/g.lua", "gate")), texts({"1"})); });
  ASSERT_EQ(gate.entered.take_for(10s), 1);
  try {
    call(host, kit, ScriptKind::PROCESS, "scripts/g.lua");
    ADD_FAILURE() << "expected the wait to end with a failure";
  } catch (const KoL::QuillaneException& failure) {
    EXPECT_EQ(failure.display(), "Internal error: Lua instance scripts/g.lua|PROCESS still busy after 50 ms");
  }
  gate.open.put(true);
  a.join();
  // The instance is back and serves the next call.
  EXPECT_EQ(results_of(call(host, kit, ScriptKind::PROCESS, "scripts/g.lua")), texts({"1"}));
}

TEST(ScriptCacheThreads, SetupRaceKeepsTheFirstEntryAndClosesTheOtherInstance) {
  ScriptKit kit;
  kit.write("scripts/g.lua", gated_script);
  Gate gate;
  gate.hold_setup = 1;
  const Scripting::ScriptHost host = gate.host();
  const std::size_t handles_before = Scripting::live_host_function_handles();
  ScriptResults first;
  std::thread a([&] { first = results_of(call(host, kit, ScriptKind::WHENEVER, "scripts/g.lua")); });
  ASSERT_EQ(gate.entered.take_for(10s), -1); // A's setup is held in the hook
  // B sets up, caches and runs its own instance meanwhile.
  EXPECT_EQ(results_of(call(host, kit, ScriptKind::WHENEVER, "scripts/g.lua")), texts({"2"}));
  gate.open.put(true);
  a.join();
  // A found B's entry: it ran in B's instance, and its own instance was closed.
  EXPECT_EQ(first, texts({"2"}));
  EXPECT_EQ(gate.setups.load(), 2);
  EXPECT_EQ(kit.cache_size(), 1u);
  EXPECT_EQ(Scripting::live_host_function_handles(), handles_before + 2); // B's two functions
}

TEST(ScriptCacheThreads, ResetDuringACallClosesTheInstanceWhenTheCallEnds) {
  ScriptKit kit;
  kit.write("scripts/g.lua", gated_script);
  Gate gate;
  const Scripting::ScriptHost host = gate.host();
  const std::size_t handles_before = Scripting::live_host_function_handles();
  EXPECT_EQ(results_of(call(host, kit, ScriptKind::PROCESS, "scripts/g.lua")), texts({"1"}));
  std::weak_ptr<Scripting::LuaInstance> old =
      *kit.cache->get().at({"scripts/g.lua", ScriptKind::PROCESS})->try_read();
  std::thread a([&] { EXPECT_EQ(results_of(call(host, kit, ScriptKind::PROCESS, "scripts/g.lua", "gate")), texts({"1"})); });
  ASSERT_EQ(gate.entered.take_for(10s), 1);
  kit.cache->set({}); // the reset does not wait for the running call
  EXPECT_FALSE(old.expired());
  gate.open.put(true);
  a.join();
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(Scripting::live_host_function_handles(), handles_before);
  // The next call sets up a new instance.
  EXPECT_EQ(results_of(call(host, kit, ScriptKind::PROCESS, "scripts/g.lua")), texts({"2"}));
}

// ---------------------------------------------------------------------------------------
// Closing fresh instances

// The timing-log lines without their clocks (" :>] label"), closing figures left out.
std::vector<std::string> timing_lines(ScriptKit& kit) {
  std::vector<std::string> lines;
  for (const std::string& line : kit.log_lines("timing-log.txt")) {
    std::string rest = line.size() > 38 ? line.substr(38) : line;
    if (const auto figure = rest.rfind(" ("); figure != std::string::npos && rest.find("<] ") != std::string::npos)
      rest.resize(figure);
    lines.push_back(rest);
  }
  return lines;
}

// A fresh instance is closed inside "close lua" right after its call, on the calling thread:
// inside the request's own section, before the call answers, also when the call fails; a
// cached instance is not closed. One row per path, with the whole timing log of the request.
TEST(ScriptCacheClosing, FreshInstanceClosesInsideTheRequestRightAfterItsCall) {
  struct Case {
    const char* name;
    bool state_valid;
    const char* script;
    std::vector<std::string> lines;
  };
  const std::vector<std::string> setup = {
      " :>] setup lua instance: scripts/c.lua|PROCESS", " ::>] setup lua: scripts/c.lua",
      " ::<] setup lua: scripts/c.lua", " ::>] do lua loading code: scripts/c.lua",
      " ::<] do lua loading code: scripts/c.lua", " :<] setup lua instance: scripts/c.lua|PROCESS"};
  const std::vector<std::string> call_lines = {
      " :>] prepare for lua code", " :<] prepare for lua code", " :>] run lua code: scripts/c.lua",
      " :<] run lua code: scripts/c.lua", " :>] retrieving results", " :<] retrieving results"};
  const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const std::vector<std::string> open = {" >] creating response for: /x"};
  const std::vector<std::string> close = {" :>] close lua", " :<] close lua"};
  const std::vector<std::string> end = {" <] creating response for: /x"};
  const Case cases[] = {
      {"fresh", false, counter_script, join({open, setup, call_lines, close, end})},
      {"fresh, script error", false, "return function() error('no') end\n", join({open, setup, call_lines, close, end})},
      {"cached", true, counter_script, join({open, setup, call_lines, end})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptKit kit(c.state_valid);
    kit.write("scripts/c.lua", c.script);
    KoL::ConsoleCapture console;
    const Scripting::ScriptHost host = Scripting::make_script_host();
    const std::size_t handles_before = Scripting::live_host_function_handles();
    CharState::log_timed_action(kit.ref, "creating response for: /x",
                                [&] { call(host, kit, ScriptKind::PROCESS, "scripts/c.lua"); });
    EXPECT_EQ(timing_lines(kit), c.lines);
    // The fresh instance's host functions are gone before the call answered.
    if (!c.state_valid) EXPECT_EQ(Scripting::live_host_function_handles(), handles_before);
    kit.cache->set({});
  }
}

// ---------------------------------------------------------------------------------------
// Failing actions

TEST(ScriptCache, FailingActionPutsTheCachedInstanceBackAndClosesAFreshOne) {
  for (bool state_valid : {true, false}) {
    SCOPED_TRACE(state_valid ? "cached" : "fresh");
    ScriptKit kit(state_valid);
    kit.write("scripts/c.lua", counter_script);
    Gate gate;
    const Scripting::ScriptHost host = gate.host();
    const std::size_t handles_before = Scripting::live_host_function_handles();
    KoL::ConsoleCapture console;
    EXPECT_THROW(Scripting::get_lua_instance(host, ScriptKind::PROCESS, "scripts/c.lua", kit.ref,
                                             [](Scripting::LuaInstance&) -> Scripting::ScriptOutcome<ScriptResults> {
                                               throw KoL::QuillaneException::internal("action failed");
                                             }),
                 KoL::QuillaneException);
    if (state_valid) {
      EXPECT_TRUE(kit.cache->get().at({"scripts/c.lua", ScriptKind::PROCESS})->try_read().has_value());
      EXPECT_EQ(results_of(call(host, kit, ScriptKind::PROCESS, "scripts/c.lua")), texts({"1"}));
    } else {
      EXPECT_EQ(kit.count_sections("close lua"), 1u);
      EXPECT_EQ(Scripting::live_host_function_handles(), handles_before);
    }
  }
}

} // namespace
