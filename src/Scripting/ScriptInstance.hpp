// Script instance setup: one Lua state prepared to run one script file for one ScriptKind.
//
// setup_lua_instance reads the script, opens a fresh state with the standard libraries,
// lets the caller's registration hook define the host functions of the kind, installs the
// traceback handler, compiles the script and runs its top-level chunk once; the chunk's last
// result is kept in the global `quillane_stored_wrapped_function`, which every later call of
// the script runs (ScriptCache.hpp).
//
// Invariants:
// - A ready instance holds exactly one value on its stack between calls: the traceback
//   handler at index 1 (unless the chunk returned nothing or several values; the calls
//   report and repair that).
// - Every host function registered in an instance captures the RefType given to the setup
//   and acts on it for the instance's whole life, also when a cached instance later serves
//   other requests.
// - A setup that does not hand out an instance closes its state before it returns or
//   raises. Messages and tracebacks are read without letting Lua allocate outside a
//   protected call, so no script (not even one with a failing "__gc") can reach the panic
//   handler from here.
#pragma once

#include "KoL/UtilTypes.hpp"
#include "Scripting/CompiledScripts.hpp"
#include "Scripting/HostFunction.hpp"
#include "Scripting/LuaModded.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace Scripting {

// The failure value of a setup, of every script call and of the runners. The traceback is
// empty for a compile error, a result of the wrong shape, and a failure during which the
// traceback handler could not run.
struct ScriptError {
  std::string message;
  std::string traceback;
  friend bool operator==(const ScriptError&, const ScriptError&) = default;
};

// Either the expected value or a script error.
template <class T>
using ScriptOutcome = std::variant<T, ScriptError>;

// Defines the host functions of `kind` as globals of a fresh state, acting on `context`: the
// functions common to every kind, then the kind's group, then `quillane_debug_print`. It
// must leave the stack as it found it (the setup clears it anyway). Failures propagate.
using HostRegistration =
    std::function<void(lua_State* L, KoL::ScriptKind kind, const KoL::RefType& context)>;

// One prepared Lua state, with the key it was made for.
// Used by one thread at a time: a cached instance is lent through its one-slot mailbox, a
// fresh one belongs to the call that made it. Owns its state and closes it on destruction
// (on whichever thread drops the last reference).
class LuaInstance {
public:
  LuaInstance(OwnedLuaState state, std::string path, KoL::ScriptKind kind);
  LuaInstance(const LuaInstance&) = delete;
  LuaInstance& operator=(const LuaInstance&) = delete;

  lua_State* state() const noexcept { return state_.get(); }
  const std::string& path() const noexcept { return path_; }
  KoL::ScriptKind kind() const noexcept { return kind_; }

private:
  // Constant after construction.
  std::string path_;
  KoL::ScriptKind kind_;
  OwnedLuaState state_;
};

// The chunk whose result is the traceback handler kept at stack index 1.
extern const char* const traceback_handler;

// Global names the program sets in every instance.
inline constexpr const char* stored_function_global = "quillane_stored_wrapped_function";
inline constexpr const char* traceback_global = "quillane_debug_traceback";

// Builds the instance of (kind, path) for `context`, or the setup's script error.
// Timed sections "setup lua: " + path and "do lua loading code: " + path. The script's chunk
// comes from the compiled chunks of the context's session script cache when the file is
// unchanged (CompiledScripts.hpp). A script that cannot be read (missing, unreadable, too
// large) raises InternalError before any state exists; an error value that is not a string
// or number raises UserError (state closed).
ScriptOutcome<std::unique_ptr<LuaInstance>> setup_lua_instance(const HostRegistration& registration,
                                                               KoL::ScriptKind kind,
                                                               const std::string& path,
                                                               const KoL::RefType& context);

// A raw host function as the registration hook supplies it: the captured context, the
// calling state; answers the number of results it pushed. Failures are raised as exceptions.
using ContextHostFunction = std::function<int(const KoL::RefType& context, lua_State* L)>;

// Registers `function` as the global `name`: each call runs it with `context` inside
// log_time_line (one "lua-log.txt" line with `name` per call that returns normally), under
// the host-function guard labelled `name`.
void register_raw_function(lua_State* L, const KoL::RefType& context, const std::string& name,
                           ContextHostFunction function);

// Reading of error values and results without Lua allocations (so without a GC step that
// could run a script's "__gc" outside protection).
// A string's bytes up to its first zero byte, or a number's text; absent for other values.
std::optional<std::string> peek_text(lua_State* L, int index);
// A string's bytes (all of them), or a number's text; absent for other values.
std::optional<std::string> peek_bytes(lua_State* L, int index);
// peek_text, raising UserError "bad argument #1 to 'tostring' (string expected)" when absent.
std::string read_text(lua_State* L, int index);

// The traceback the handler stored for the failure that just ended a pcall with `status`,
// read as text (UserError when it is not one) when the handler ran, i.e. on a runtime
// error. Empty for a memory error or an error inside the handler itself: the handler did
// not finish, and the global still holds an earlier failure's traceback. Stack unchanged.
std::string stored_traceback(lua_State* L, int status);

} // namespace Scripting
