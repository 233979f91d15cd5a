// Script instance setup: the ready instance (handler at index 1, stored function, hook run
// with the kind and context before the handler), the failures of each step with their
// console lines and error pairs, the chunk's result count, and raw host-function
// registration (timing line, guard, captured context).
#include "Scripting/ScriptInstance.hpp"

#include "Scripting/ScriptTestKit.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "support/LuaChunks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Scripting::ScriptError;
using Scripting::setup_lua_instance;
using scripttest::ScriptKit;

// Unwraps the outcome of a setup that is expected to succeed. A ScriptError is recorded as a
// non-fatal failure and turned into null, so the test goes on running and each caller must check
// the pointer with ASSERT_TRUE before using it. The outcome is taken by value, which lets the
// instance be moved out.
std::unique_ptr<Scripting::LuaInstance> instance_of(Scripting::ScriptOutcome<std::unique_ptr<Scripting::LuaInstance>> made) {
  if (auto* failure = std::get_if<ScriptError>(&made)) {
    ADD_FAILURE() << "setup failed: " << failure->message;
    return nullptr;
  }
  return std::move(std::get<0>(made));
}

// A hook that records its calls and registers one raw function, `probe`, which answers the
// secret key of the captured context.
struct RecordingHook {
  // One entry per hook call, in step with `tops`; an empty vector therefore proves that setup
  // never reached the hook.
  std::vector<KoL::ScriptKind> kinds;
  std::vector<int> tops;

  // The returned callable holds `this`, so the recorder must outlive every setup call that uses
  // it. The inner `probe` function captures nothing and reads the key from the context it is
  // given.
  Scripting::HostRegistration hook() {
    return [this](lua_State* L, KoL::ScriptKind kind, const KoL::RefType& context) {
      kinds.push_back(kind);
      // Read before anything is pushed, so it shows the stack exactly as setup handed it over.
      tops.push_back(Scripting::gettop(L));
      Scripting::register_raw_function(L, context, "probe", [](const KoL::RefType& ref, lua_State* S) {
        Scripting::pushstring(S, ref.globalstuff.secret_key);
        return 1;
      });
      // This value stays on the stack when the hook returns. Setup has to discard it, or the
      // handler would not end up at index 1.
      Scripting::pushstring(L, "left behind by the hook");
    };
  }
};

TEST(ScriptInstanceSetup, ReadyInstanceHoldsTheHandlerAndTheStoredFunction) {
  ScriptKit kit;
  RecordingHook recorder;
  // `n` is an upvalue that is raised before it is appended, so the first call answers the key
  // followed by 1 and a second would end in 2. The check below expects the ending 1, which also
  // proves that setup stored the function without calling it.
  kit.write("scripts/ok.lua", "local n = 0\nreturn function(t) n = n + 1 return probe() .. n end\n");
  auto instance = instance_of(
      setup_lua_instance(recorder.hook(), KoL::ScriptKind::PRINTER, "scripts/ok.lua", kit.ref));
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->path(), "scripts/ok.lua");
  EXPECT_EQ(instance->kind(), KoL::ScriptKind::PRINTER);
  lua_State* L = instance->state();
  EXPECT_EQ(recorder.kinds, std::vector<KoL::ScriptKind>{KoL::ScriptKind::PRINTER});
  // The hook sees an empty stack, so the handler is pushed only after it has run.
  EXPECT_EQ(recorder.tops, std::vector<int>{0});
  // Only the handler is left on the stack, whatever the hook pushed.
  ASSERT_EQ(Scripting::gettop(L), 1);
  EXPECT_EQ(Scripting::gettype(L, 1), Scripting::LuaType::TFUNCTION);
  // The handler stores the traceback and gives the error value back unchanged.
  EXPECT_EQ(testsupport::run_chunk(L, "assert(type(quillane_stored_wrapped_function) == 'function')\n"
                                      "assert(quillane_stored_wrapped_function({}) == "
                                      "'0123456789abcdef0123456789abcdef1')\n"
                                      "assert(type(debug) == 'table' and type(string.rep) == 'function')"),
            "");
  // Works on a copy, because pcall consumes the function and its argument. After the one result is
  // popped, the stack again holds just the handler.
  lua_pushvalue(L, 1);
  Scripting::pushstring(L, "err");
  ASSERT_EQ(Scripting::pcall(L, 1, 1, 0), 0);
  EXPECT_EQ(Scripting::tostring(L, -1), "err");
  Scripting::pop(L, 1);
  // Must follow the direct handler call above, which is what fills this global.
  EXPECT_EQ(testsupport::run_chunk(L, "assert(quillane_debug_traceback:find('stack traceback:', 1, true))"), "");
  // The vectors are compared in order: the setup section opens first, then the one for loading the
  // code.
  EXPECT_EQ(kit.opened_sections(),
            (std::vector<std::string>{"setup lua: scripts/ok.lua", "do lua loading code: scripts/ok.lua"}));
}

struct FailureCase {
  const char* name;
  std::string script;
  std::string message_start;     // the error pair's message begins with this
  std::string message_part;      // ... and contains this
  // False demands an empty traceback, not merely one without the usual heading.
  bool has_traceback;
  std::vector<std::string> console_starts; // each console line begins with its entry
};

TEST(ScriptInstanceSetup, FailuresGiveTheirErrorPairConsoleLinesAndCloseTheState) {
  const std::string path = "scripts/bad.lua";
  const FailureCase cases[] = {
      {"syntax error", "return function(", "error 3 loading code (scripts/bad.lua):\n[string \"return function(\"]:1:",
       "expected near '<eof>'", false,
       {"luaload error!", "luaload error, top = 2", "luaload error: [string \"return function(\"]:1:"}},
      {"runtime error in the chunk", "local x = 1\nerror('boom')",
       "error running loading code (scripts/bad.lua):\n[string \"local x = 1...\"]:2: boom", "boom", true,
       {"lualoadcall error!", "lualoadcall error, top = 2", "lualoadcall error: [string \"local x = 1...\"]:2: boom",
        "traceback: \nstack traceback:"}},
      {"number as error value", "error(42, 0)", "error running loading code (scripts/bad.lua):\n42", "42", true,
       {"lualoadcall error!", "lualoadcall error, top = 2", "lualoadcall error: 42", "traceback: \nstack traceback:"}},
      {"error inside the error handler",
       "setmetatable(_G, {__newindex = function() error('no globals') end})\nerror('boom')",
       "error running loading code (scripts/bad.lua):\nerror in error handling", "", false,
       {"lualoadcall error!", "lualoadcall error, top = 2", "lualoadcall error: error in error handling",
        "traceback: "}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptKit kit;
    RecordingHook recorder;
    kit.write(path, c.script);
    // Taken before setup because the hook registers `probe`, which adds a handle. Comparing with
    // this count, not with zero, keeps the check independent of handles held elsewhere.
    const std::size_t handles_before = Scripting::live_host_function_handles();
    KoL::ConsoleCapture console;
    auto made = setup_lua_instance(recorder.hook(), KoL::ScriptKind::PROCESS, path, kit.ref);
    const ScriptError failure = scripttest::error_of(made);
    // Compares only the beginning, since the rest is wording from Lua. A message that is too short
    // gives a shorter substring and a plain mismatch, not an exception.
    EXPECT_EQ(failure.message.substr(0, c.message_start.size()), c.message_start) << failure.message;
    EXPECT_NE(failure.message.find(c.message_part), std::string::npos) << failure.message;
    EXPECT_EQ(failure.traceback.empty(), !c.has_traceback) << failure.traceback;
    if (c.has_traceback) {
      EXPECT_NE(failure.traceback.find("stack traceback:"), std::string::npos);
    }
    const auto lines = console.lines();
    // Has to be fatal: the loop below indexes the expected entries by the position of the captured
    // ones. One entry can hold a line feed, as the traceback entry does.
    ASSERT_EQ(lines.size(), c.console_starts.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].substr(0, c.console_starts[i].size()), c.console_starts[i]) << lines[i];
    // The state was closed: its host function is released.
    EXPECT_EQ(Scripting::live_host_function_handles(), handles_before);
  }
}

TEST(ScriptInstanceSetup, UnreadableScriptRaisesBeforeAnyStateExists) {
  ScriptKit kit;
  RecordingHook recorder;
  KoL::ConsoleCapture console;
  // The exception is caught by hand so that its kind and text can be checked. A script that can't
  // be read is raised, unlike compile and run errors, which come back as a ScriptError.
  try {
    setup_lua_instance(recorder.hook(), KoL::ScriptKind::PROCESS, "scripts/missing.lua", kit.ref);
    FAIL() << "expected an exception";
  } catch (const KoL::QuillaneException& failure) {
    EXPECT_EQ(failure.kind(), KoL::QuillaneException::Kind::InternalError);
    // The field has no "Internal error: " prefix; that appears only in the console line checked
    // further down.
    EXPECT_EQ(failure.field(), "cannot read script scripts/missing.lua: No such file or directory");
  }
  EXPECT_TRUE(recorder.kinds.empty());
  // The timed section reports the failure.
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"log:setup lua: scripts/missing.lua exception: Internal error: cannot read "
                                     "script scripts/missing.lua: No such file or directory"});
}

TEST(ScriptInstanceSetup, TableErrorValueRaisesAndClosesTheState) {
  ScriptKit kit;
  RecordingHook recorder;
  kit.write("scripts/t.lua", "error({})");
  const std::size_t handles_before = Scripting::live_host_function_handles();
  KoL::ConsoleCapture console;
  // Unlike the number 42, a table can't be reported as text, so setup throws instead of returning
  // an error pair. The first two console lines are already out by then, and the one with the error
  // text never follows.
  EXPECT_THROW(setup_lua_instance(recorder.hook(), KoL::ScriptKind::PROCESS, "scripts/t.lua", kit.ref),
               Scripting::UserError);
  EXPECT_EQ(Scripting::live_host_function_handles(), handles_before);
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"lualoadcall error!", "lualoadcall error, top = 2"}));
}

TEST(ScriptInstanceSetup, ChunkResultCountDecidesWhatIsStored) {
  ScriptKit kit;
  kit.write("scripts/two.lua", "return 'extra', function() return 'last' end");
  kit.write("scripts/none.lua", "x = 1");
  // An empty hook is accepted. The chunk leaves handler, 'extra' and the function on the stack;
  // storing takes the top one, which leaves two.
  auto two = instance_of(setup_lua_instance({}, KoL::ScriptKind::PROCESS, "scripts/two.lua", kit.ref));
  ASSERT_TRUE(two);
  // The last result is stored; the other stays above the handler.
  EXPECT_EQ(Scripting::gettop(two->state()), 2);
  EXPECT_EQ(Scripting::tostring(two->state(), 2), "extra");
  EXPECT_EQ(testsupport::run_chunk(two->state(), "assert(quillane_stored_wrapped_function() == 'last')"), "");

  // Here the handler is the only value, so storing takes it and leaves an empty stack.
  auto none = instance_of(setup_lua_instance({}, KoL::ScriptKind::PROCESS, "scripts/none.lua", kit.ref));
  ASSERT_TRUE(none);
  // No result: the handler itself became the stored function.
  EXPECT_EQ(Scripting::gettop(none->state()), 0);
  EXPECT_EQ(testsupport::run_chunk(none->state(), "assert(quillane_stored_wrapped_function('e') == 'e')"), "");
}

TEST(ScriptInstanceSetup, ZeroByteEndsTheScriptText) {
  ScriptKit kit;
  // The explicit length is needed because building from the bare literal would stop at the zero.
  // It counts 37 bytes of Lua, the zero, 8 bytes of trailing text and the literal's own
  // terminator: 47. The trailing text is not valid Lua, so setup would fail if it were compiled.
  kit.write("scripts/z.lua", std::string("return function() return 'before' end\0garbage(", 47));
  auto instance = instance_of(setup_lua_instance({}, KoL::ScriptKind::PROCESS, "scripts/z.lua", kit.ref));
  ASSERT_TRUE(instance);
}

TEST(RawHostFunctions, EachNormalReturnWritesOneLuaLogLineAndFailuresAreGuarded) {
  ScriptKit kit;
  auto state = Scripting::newstate();
  lua_State* L = state.get();
  Scripting::openlibs(L);
  // The return value tells Lua how many of the pushed values are results. They arrive in push
  // order: the key's first four characters in `a`, then 2 in `b`.
  Scripting::register_raw_function(L, kit.ref, "answer", [](const KoL::RefType& ref, lua_State* S) {
    Scripting::pushstring(S, ref.globalstuff.secret_key.substr(0, 4));
    Scripting::pushinteger(S, 2);
    return 2;
  });
  // The return type must be spelled out, as a body that only throws would be deduced as void.
  Scripting::register_raw_function(L, kit.ref, "fails", [](const KoL::RefType&, lua_State*) -> int {
    throw KoL::QuillaneException::lua("bad");
  });
  KoL::ConsoleCapture console;
  EXPECT_EQ(testsupport::run_chunk(L, "local a, b = answer() assert(a == '0123' and b == 2)\n"
                                      "answer()"),
            "");
  // The guard turns the C++ exception into a Lua error that names the function, and also writes
  // the console line checked next.
  EXPECT_EQ(testsupport::run_chunk(L, "fails()"), "Vestral exception in fails: Lua error: bad");
  EXPECT_EQ(console.lines(), std::vector<std::string>{"ERROR: Lua error in fails: Lua error: bad"});
  const auto lines = kit.log_lines("lua-log.txt");
  // Both calls of `answer` are logged and the throwing call is not.
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.front(), '[');
    // The opening bracket and the time fill the first nine characters, so the name starts at a
    // fixed place after "ms] ".
    EXPECT_EQ(line.substr(9), "ms] answer");
  }
}

} // namespace
