// Script instance setup and the registration form of raw host functions.
//
// The setup runs its steps in a fixed order (read, new state, libraries, host functions,
// traceback handler, compile, run the chunk, keep its function). Reading and compiling are
// skipped for an unchanged script whose chunk the session keeps, and the fixed handler chunk
// is compiled once per process. The state is held by an
// OwnedLuaState from the moment it exists, so every way out that is not a ready instance
// closes it.
#include "Scripting/ScriptInstance.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/ThreadPool.hpp"
#include "KoL/Util.hpp"
#include "Scripting/Guard.hpp"
#include "charstate/Logging.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Scripting {

const char* const traceback_handler =
    "local dtb = debug.traceback; return function(e) quillane_debug_traceback = dtb(\"\", 2) "
    "return e end";

LuaInstance::LuaInstance(OwnedLuaState state, std::string path, KoL::ScriptKind kind)
    : path_(std::move(path)), kind_(kind), state_(std::move(state)) {}

// ---------------------------------------------------------------------------------------
// Readers

std::optional<std::string> peek_bytes(lua_State* L, int index) {
  const int type = lua_type(L, index);
  if (type != LUA_TSTRING && type != LUA_TNUMBER) return std::nullopt;
  // error_text formats a number itself instead of converting the slot (which allocates).
  return error_text(L, index);
}

std::optional<std::string> peek_text(lua_State* L, int index) {
  std::optional<std::string> bytes = peek_bytes(L, index);
  if (bytes) {
    const std::size_t zero = bytes->find('\0');
    if (zero != std::string::npos) bytes->resize(zero);
  }
  return bytes;
}

std::string read_text(lua_State* L, int index) {
  std::optional<std::string> text = peek_text(L, index);
  if (!text) throw UserError("bad argument #1 to 'tostring' (string expected)");
  return std::move(*text);
}

std::string stored_traceback(lua_State* L, int status) {
  if (status != LUA_ERRRUN) return "";
  getfield(L, traceback_global); // [.., msg] -> [.., msg, tb]
  std::optional<std::string> traceback = peek_text(L, -1);
  pop(L, 1);
  if (!traceback) throw UserError("bad argument #1 to 'tostring' (string expected)");
  return std::move(*traceback);
}

namespace {

// The dump of the traceback handler's chunk, made once for the process; empty when it could
// not be made (the text is compiled then).
const std::string& traceback_handler_dump() {
  static const std::string dump = [] {
    OwnedLuaState state(luaL_newstate());
    if (!state || loadstring(state.get(), traceback_handler) != 0) return std::string();
    return dump_chunk(state.get()).value_or(std::string());
  }();
  return dump;
}

// [] -> [handler]. The chunk is fixed, so only a memory error can make it fail.
void install_traceback_handler(lua_State* L) {
  const std::string& dump = traceback_handler_dump();
  const int loaded = dump.empty() ? loadstring(L, traceback_handler) : load_dump(L, dump, "=traceback handler");
  if (loaded != 0 || pcall(L, 0, 1, 0) != 0) {
    const std::string why = error_text(L, -1);
    lua_settop(L, 0);
    throw KoL::QuillaneException::internal("cannot install the Lua traceback handler: " + why);
  }
}

// A new state with the standard libraries opened.
OwnedLuaState opened_state() {
  OwnedLuaState state = newstate();
  openlibs(state.get());
  return state;
}

// States with the standard libraries opened, made ahead on a pool thread ("lua:prepare"):
// every script run of a request without a session sets up a fresh instance, and opening
// the libraries was a large part of that on the request's own thread. A stocked state has
// been touched by nothing else, so it is the same as one made at the moment it is taken.
// When none is ready (a burst, or making one failed) the caller makes its own as before.
// Every take asks for a top-up; the lingering thread that does them stays while states are
// taken, so taking a state wakes nobody.
class OpenedStateStock {
public:
  static OpenedStateStock& shared() {
    // Never destroyed: a refill may still run while static destructors do at process end.
    alignas(OpenedStateStock) static std::byte storage[sizeof(OpenedStateStock)];
    static OpenedStateStock* const stock = std::construct_at(reinterpret_cast<OpenedStateStock*>(storage));
    return *stock;
  }

  OwnedLuaState take() {
    OwnedLuaState state;
    {
      std::lock_guard lock(mutex_);
      if (!states_.empty()) {
        state = std::move(states_.back());
        states_.pop_back();
      }
    }
    // One waiting top-up is enough: it fills the stock whatever was taken meanwhile.
    refills_.run([this] { top_up(); }, 1);
    return state ? std::move(state) : opened_state();
  }

private:
  // Two states per request, at a few thousand requests a second: enough for a linger.
  static constexpr std::size_t target = 16;

  void top_up() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (states_.size() >= target) return;
      }
      OwnedLuaState state;
      try {
        state = opened_state();
      } catch (...) {
        return; // out of memory: the next take makes its own state and reports the failure
      }
      std::lock_guard lock(mutex_);
      states_.push_back(std::move(state));
    }
  }

  std::mutex mutex_;
  std::vector<OwnedLuaState> states_; // guarded by mutex_
  KoL::LingeringRunner refills_{"lua:prepare", std::chrono::milliseconds(1)};
};

struct CompiledScript {
  OwnedLuaState state;
  int status; // of loading the script; its chunk or message is on the stack top
};

// The steps inside the timed section "setup lua: " + path.
CompiledScript prepare_state(const HostRegistration& registration, KoL::ScriptKind kind,
                             const std::string& path, const KoL::RefType& context) {
  const std::shared_ptr<CompiledScripts> compiled = compiled_scripts_of(context);
  const ScriptSource source =
      compiled ? compiled->source(path) : ScriptSource{nullptr, read_script_file(path), 0};
  OwnedLuaState state = OpenedStateStock::shared().take();
  lua_State* L = state.get();
  if (registration) {
    const GcPause pause(L); // the host functions are kept: collecting meanwhile finds nothing
    registration(L, kind, context);
  }
  // The handler must land at index 1 whatever the hook left behind.
  lua_settop(L, 0);
  install_traceback_handler(L); // [] -> [handler]
  // [handler] -> [handler, chunk or message]
  const int status = compiled ? compiled->load(L, path, source) : compile_text(L, source.file->text);
  return CompiledScript{std::move(state), status};
}

ScriptError compile_failure(lua_State* L, int status, const std::string& path) {
  KoL::console_line("luaload error!");
  KoL::console_line("luaload error, top = " + std::to_string(gettop(L)));
  const std::string message = read_text(L, -1);
  KoL::console_line("luaload error: " + message);
  return ScriptError{"error " + std::to_string(status) + " loading code (" + path + "):\n" + message, ""};
}

ScriptError chunk_failure(lua_State* L, int status, const std::string& path) {
  KoL::console_line("lualoadcall error!");
  KoL::console_line("lualoadcall error, top = " + std::to_string(gettop(L)));
  const std::string message = read_text(L, -1);
  KoL::console_line("lualoadcall error: " + message);
  const std::string traceback = stored_traceback(L, status);
  KoL::console_line("traceback: " + traceback);
  return ScriptError{"error running loading code (" + path + "):\n" + message, traceback};
}

} // namespace

ScriptOutcome<std::unique_ptr<LuaInstance>> setup_lua_instance(const HostRegistration& registration,
                                                               KoL::ScriptKind kind,
                                                               const std::string& path,
                                                               const KoL::RefType& context) {
  CompiledScript compiled = CharState::log_timed_action(
      context, "setup lua: " + path, [&] { return prepare_state(registration, kind, path, context); });
  lua_State* L = compiled.state.get();
  if (compiled.status != 0) return compile_failure(L, compiled.status, path);

  // [handler, chunk] -> [handler, results...]
  const int run_status = CharState::log_timed_action(context, "do lua loading code: " + path,
                                                     [&] { return pcall(L, 0, multret, 1); });
  if (run_status != 0) return chunk_failure(L, run_status, path);

  // [.., last result] -> [..]; with no result this takes the handler itself.
  setfield(L, stored_function_global);
  return std::make_unique<LuaInstance>(std::move(compiled.state), path, kind);
}

void register_raw_function(lua_State* L, const KoL::RefType& context, const std::string& name,
                           ContextHostFunction function) {
  RawHostFunction timed = [context, name, function = std::move(function)](lua_State* S) {
    return CharState::log_time_line(context, name, [&] { return function(context, S); });
  };
  register_guarded_function(L, name, std::move(timed));
}

} // namespace Scripting
