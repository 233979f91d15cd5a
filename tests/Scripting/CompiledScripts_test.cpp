// Compiled script chunks: fresh instances of an unchanged script compile it once, every kind
// of change to the file is seen by the next setup, a cache reset drops the chunks, a chunk
// loaded from its dump fails with the same texts as the text compile, precompiled chunks in
// script files stay refused, and setups, rewrites and resets on many threads at once.
#include "Scripting/CompiledScripts.hpp"

#include "Scripting/HostFunctionSets.hpp"
#include "Scripting/ScriptTestKit.hpp"

#include "KoL/QuillaneException.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using KoL::ScriptKind;
using Scripting::CompiledScripts;
using Scripting::ScriptError;
using Scripting::ScriptResults;
using scripttest::results_of;
using scripttest::ScriptKit;

const std::string path = "scripts/s.lua";

// A fresh PROCESS call (the state of a logged-out request is not readable).
Scripting::ScriptOutcome<ScriptResults> call(ScriptKit& kit, const std::string& text = "") {
  return Scripting::run_lua_code(Scripting::make_script_host(), ScriptKind::PROCESS, path, kit.ref,
                                 [&](lua_State* L) { Scripting::set_script_inputs({}, text, {}, L); });
}

ScriptResults one(const std::string& text) { return ScriptResults{text}; }

// The session's store, after a setup made it.
std::shared_ptr<CompiledScripts> store_of(ScriptKit& kit) { return kit.cache->get().compiled; }

// Gives the session a store that trusts a file's stamp at once (no settle time).
std::shared_ptr<CompiledScripts> trusting_store(ScriptKit& kit) {
  auto store = std::make_shared<CompiledScripts>(0ns);
  kit.cache->update([&](KoL::ScriptCache& cache) { cache.compiled = store; });
  return store;
}

TEST(CompiledScripts, FreshInstancesOfAnUnchangedScriptCompileItOnce) {
  {
    SCOPED_TRACE("stamp not yet trusted: read again, not compiled again");
    ScriptKit kit(false);
    kit.write(path, "return function() return 'a' end");
    EXPECT_EQ(results_of(call(kit)), one("a"));
    EXPECT_EQ(results_of(call(kit)), one("a"));
    EXPECT_EQ(results_of(call(kit)), one("a"));
    EXPECT_EQ(store_of(kit)->compiles(), 1u);
    EXPECT_EQ(store_of(kit)->reads(), 3u);
    EXPECT_EQ(kit.cache_size(), 0u); // the instances themselves were fresh
  }
  {
    SCOPED_TRACE("stamp trusted: neither read nor compiled again");
    ScriptKit kit(false);
    auto store = trusting_store(kit);
    kit.write(path, "return function() return 'a' end");
    EXPECT_EQ(results_of(call(kit)), one("a"));
    EXPECT_EQ(results_of(call(kit)), one("a"));
    EXPECT_EQ(store->compiles(), 1u);
    EXPECT_EQ(store->reads(), 1u);
  }
}

struct ChangeCase {
  const char* name;
  void (*change)(ScriptKit& kit);
};

TEST(CompiledScripts, TheNextSetupSeesEveryChangeOfTheFile) {
  const ChangeCase cases[] = {
      // Same size, within the same tick of the file clock: only the text tells.
      {"rewritten in place, same size", [](ScriptKit& kit) { kit.write(path, "return function() return 'b' end"); }},
      {"rewritten in place, other size", [](ScriptKit& kit) { kit.write(path, "return function() return 'bb' end"); }},
      {"replaced by another file",
       [](ScriptKit& kit) {
         kit.write("scripts/new.lua", "return function() return 'b' end");
         std::filesystem::rename("scripts/new.lua", path);
       }},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptKit kit(false);
    kit.write(path, "return function() return 'a' end");
    EXPECT_EQ(results_of(call(kit)), one("a"));
    c.change(kit);
    const auto changed = results_of(call(kit));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_NE(changed[0], "a");
    EXPECT_EQ(store_of(kit)->compiles(), 2u);
  }
}

// A rewrite within one tick of the file clock leaves every part of the stamp as it was
// (same inode, size, modification and change times): only the text can tell the store.
// This machine's file times are fine, so the store is given a one-second tick, as a file
// system with coarse times has; a rewrite that crosses into the next second is tried again.
TEST(CompiledScripts, ARewriteWithinOneTickOfTheFileClockIsStillSeen) {
  bool same_stamp_seen = false;
  for (int attempt = 0; attempt < 5 && !same_stamp_seen; ++attempt) {
    ScriptKit kit(false);
    auto store = std::make_shared<CompiledScripts>(2s, 1s);
    kit.cache->update([&](KoL::ScriptCache& cache) { cache.compiled = store; });
    kit.write(path, "return function() return 'a' end");
    const auto second_of = [](const Scripting::FileStamp& stamp) { return stamp.changed_ns / 1000000000; };
    const Scripting::FileStamp before = Scripting::read_script_file(path).stamp;
    EXPECT_EQ(results_of(call(kit)), one("a"));
    kit.write(path, "return function() return 'b' end");
    const Scripting::FileStamp after = Scripting::read_script_file(path).stamp;
    if (second_of(after) != second_of(before) || after.modified_ns / 1000000000 != before.modified_ns / 1000000000)
      continue; // the rewrite crossed a second: try again
    same_stamp_seen = true;
    EXPECT_EQ(results_of(call(kit)), one("b"));
    EXPECT_EQ(store->compiles(), 2u);
  }
  EXPECT_TRUE(same_stamp_seen);
}

TEST(CompiledScripts, ARemovedScriptFailsAsAMissingOne) {
  ScriptKit kit(false);
  trusting_store(kit);
  kit.write(path, "return function() return 'a' end");
  EXPECT_EQ(results_of(call(kit)), one("a"));
  std::filesystem::remove(path);
  try {
    call(kit);
    FAIL() << "expected an exception";
  } catch (const KoL::QuillaneException& failure) {
    EXPECT_EQ(failure.field(), "cannot read script scripts/s.lua: No such file or directory");
  }
}

TEST(CompiledScripts, ResettingTheScriptCacheDropsTheChunks) {
  ScriptKit kit(false);
  auto first = trusting_store(kit);
  kit.write(path, "return function() return 'a' end");
  EXPECT_EQ(results_of(call(kit)), one("a"));
  kit.cache->set({}); // as the reset page and a state reload do
  EXPECT_EQ(results_of(call(kit)), one("a"));
  auto second = store_of(kit);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->compiles(), 1u);
  EXPECT_EQ(first->compiles(), 1u);
}

TEST(CompiledScripts, AChunkFromItsDumpFailsWithTheTextsOfTheCompiledOne) {
  const char* const scripts[] = {
      // A runtime error in a nested function, with a host function on the way.
      "local function inner(t)\n  if can_read_state() == false then error('boom ' .. t.text) end\nend\n"
      "return function(t) inner(t) return 'never' end\n",
      // A host function's own failure.
      "return function(t) return get_state('request', 'x') end\n",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    ScriptKit kit(false);
    auto store = trusting_store(kit);
    kit.write(path, script);
    const ScriptError compiled = scripttest::error_of(call(kit, "x"));
    const ScriptError dumped = scripttest::error_of(call(kit, "x"));
    EXPECT_EQ(store->compiles(), 1u);
    EXPECT_EQ(dumped, compiled);
    EXPECT_EQ(compiled.message.substr(0, 33), "error running code (scripts/s.lua");
    EXPECT_NE(compiled.traceback.find("[string \""), std::string::npos) << compiled.traceback;
  }
}

// Lua's dump of a chunk, as a precompiled script file would hold it.
std::string precompiled(const std::string& source) {
  Scripting::OwnedLuaState state = Scripting::newstate();
  EXPECT_EQ(Scripting::loadstring(state.get(), source), 0);
  return Scripting::dump_chunk(state.get()).value_or("");
}

TEST(CompiledScripts, PrecompiledChunksAndBrokenScriptsAreNeverKept) {
  const std::string bytecode = precompiled("return function() return 'bytecode ran' end");
  ASSERT_EQ(bytecode.substr(0, 4), "\x1bLua");
  struct Case {
    std::string source;
    std::string message;
  } cases[] = {
      // Script text is read as text: the zero byte in the dump's header ends it.
      {bytecode, "error 3 loading code (scripts/s.lua):\nbinary string: unexpected end in precompiled chunk"},
      {"return function(",
       "error 3 loading code (scripts/s.lua):\n[string \"return function(\"]:1: <name> or '...' expected near "
       "'<eof>'"},
  };
  for (const Case& c : cases) {
    ScriptKit kit(false);
    auto store = trusting_store(kit);
    kit.write(path, c.source);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(scripttest::error_of(call(kit)), (ScriptError{c.message, ""}));
    EXPECT_EQ(store->compiles(), 2u);
  }
}

TEST(CompiledScripts, SetupsRewritesAndResetsOnManyThreads) {
  ScriptKit kit(false);
  kit.write(path, "return function() return 'v0' end");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        // A reader may meet a rewrite half-done: an empty script (no results) or a load
        // error then, never a crash nor a result that no version gives.
        const auto outcome = call(kit);
        if (const auto* results = std::get_if<ScriptResults>(&outcome)) {
          if (results->size() > 1 || (results->size() == 1 && (*results)[0]->substr(0, 1) != "v")) ++wrong;
        }
      }
    });
  std::thread changer([&] {
    for (int i = 1; !stop.load(); ++i) {
      kit.write(path, "return function() return 'v" + std::to_string(i % 10) + "' end");
      if (i % 3 == 0) kit.cache->set({});
      std::this_thread::sleep_for(1ms);
    }
  });
  for (std::thread& caller : callers) caller.join();
  stop = true;
  changer.join();
  EXPECT_EQ(wrong.load(), 0);
  // Once the writes stop, the last version is what runs.
  kit.write(path, "return function() return 'last' end");
  EXPECT_EQ(results_of(call(kit)), one("last"));
}

} // namespace
