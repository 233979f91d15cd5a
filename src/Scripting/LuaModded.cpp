// LuaModded: state creation, protected global access and the stack readers.
//
// Values cross into and out of a lua_cpcall through one registry slot keyed by a light
// userdata. The slot is created when the state is made and always holds a value (false when
// idle), so storing into it never allocates and never raises.
#include "Scripting/LuaModded.hpp"

#include "KoL/QuillaneException.hpp"

#include <cmath>
#include <cstdio>
#include <exception>

namespace Scripting {

namespace {

// Address used as the registry key of the transfer slot.
const char transfer_slot_key = 0;

// [.., v] -> [..], v into the transfer slot. Never allocates: the slot exists.
void store_transfer(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&transfer_slot_key));
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// [..] -> [.., v] and the slot back to false.
void fetch_transfer(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&transfer_slot_key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_pushlightuserdata(L, const_cast<char*>(&transfer_slot_key));
  lua_pushboolean(L, 0);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

struct ProtectedCall {
  const std::function<void(lua_State*)>* action;
  std::exception_ptr failure;
};

// Runs inside lua_cpcall. Lua's own errors pass through untouched; the program's failures
// are kept and raised again once the protected call is over.
int protected_trampoline(lua_State* L) {
  auto* call = static_cast<ProtectedCall*>(lua_touserdata(L, 1));
  try {
    (*call->action)(L);
  } catch (const std::exception&) {
    call->failure = std::current_exception();
  }
  return 0;
}

// Runs `action` under lua_cpcall; Lua errors become LuaError.
void run_protected(lua_State* L, const std::function<void(lua_State*)>& action) {
  ProtectedCall call{&action, nullptr};
  int status = lua_cpcall(L, protected_trampoline, &call);
  if (status != 0) {
    std::string message = error_text(L, -1);
    lua_pop(L, 1);
    throw KoL::QuillaneException::lua(message);
  }
  if (call.failure) std::rethrow_exception(call.failure);
}

// Globals room for the standard libraries and a kind's host functions, so that defining
// them never grows the table step by step (each step moves every entry).
constexpr int globals_room = 256;

int open_state(lua_State* L) {
  lua_createtable(L, 0, globals_room);
  lua_replace(L, LUA_GLOBALSINDEX);
  lua_pushlightuserdata(L, const_cast<char*>(&transfer_slot_key));
  lua_pushboolean(L, 0);
  lua_rawset(L, LUA_REGISTRYINDEX);
  // The head of luaL_ref's free list, 0 meaning empty, made now so that luaL_unref (run by
  // RegistryRef's destructor, where a memory error could not be raised) only ever
  // overwrites existing entries.
  lua_pushinteger(L, 0);
  lua_rawseti(L, LUA_REGISTRYINDEX, 0);
  return 0;
}

} // namespace

const char* type_display(LuaType type) {
  static constexpr const char* names[] = {"TNONE",   "TNIL",       "TBOOLEAN",  "TLIGHTUSERDATA",
                                          "TNUMBER", "TSTRING",    "TTABLE",    "TFUNCTION",
                                          "TUSERDATA", "TTHREAD", "T_ENUMERROR"};
  return names[static_cast<int>(type)];
}

UserError::UserError(std::string description)
    : std::runtime_error("user error (" + description + ")"), description_(std::move(description)) {}

void LuaStateCloser::operator()(lua_State* L) const noexcept { lua_close(L); }

OwnedLuaState newstate() {
  OwnedLuaState state(luaL_newstate());
  if (!state) throw KoL::QuillaneException::internal("cannot create a Lua state (out of memory)");
  if (lua_cpcall(state.get(), open_state, nullptr) != 0)
    throw KoL::QuillaneException::internal("cannot create a Lua state (out of memory)");
  return state;
}

void openlibs(lua_State* L) {
  // No collection while the libraries are opened, as the stand-alone interpreter does it:
  // every step would only walk the tables being built, and took most of the opening.
  const GcPause pause(L);
  run_protected(L, [](lua_State* S) { luaL_openlibs(S); });
}

void closestate(OwnedLuaState& state) noexcept { state.reset(); }

int loadstring(lua_State* L, const std::string& chunk) {
  // luaL_loadstring is protected inside; it stops at a zero byte like the C string it reads.
  return luaL_loadstring(L, chunk.c_str());
}

int pcall(lua_State* L, int nargs, int nresults, int handler_index) {
  return lua_pcall(L, nargs, nresults, handler_index);
}

std::string error_text(lua_State* L, int index) {
  switch (lua_type(L, index)) {
  case LUA_TSTRING: {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, index, &n);
    return std::string(s, n);
  }
  case LUA_TNUMBER: {
    // Formatted here so the slot is not converted (that could allocate).
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, lua_tonumber(L, index));
    return std::string(buf, static_cast<std::size_t>(n));
  }
  default:
    return std::string("(error object is a ") + lua_typename(L, lua_type(L, index)) + " value)";
  }
}

void newtable(lua_State* L) { lua_createtable(L, 0, 0); }

void newtable(lua_State* L, int fields) { lua_createtable(L, 0, fields); }

void getfield(lua_State* L, const std::string& name) {
  run_protected(L, [&name](lua_State* S) {
    lua_getfield(S, LUA_GLOBALSINDEX, name.c_str()); // [] -> [v]
    store_transfer(S);                               // [v] -> []
  });
  fetch_transfer(L); // [..] -> [.., v]
}

void setfield(lua_State* L, const std::string& name) {
  store_transfer(L); // [.., v] -> [..]
  try {
    run_protected(L, [&name](lua_State* S) {
      fetch_transfer(S);                               // [] -> [v]
      lua_setfield(S, LUA_GLOBALSINDEX, name.c_str()); // [v] -> []
    });
  } catch (const std::exception&) {
    fetch_transfer(L); // empty the slot so it does not keep the value alive
    lua_pop(L, 1);
    throw;
  }
}

void ensure_stack(lua_State* L, int n) {
  if (lua_checkstack(L, n) == 0)
    throw KoL::QuillaneException::lua("Lua stack overflow: value nested too deeply");
}

void protected_run(lua_State* L, const std::function<void(lua_State*)>& action) { run_protected(L, action); }

void protected_push(lua_State* L, const std::function<void(lua_State*)>& build) {
  run_protected(L, [&build](lua_State* S) {
    int top = lua_gettop(S);
    build(S);
    // build's contract is one pushed value.
    lua_settop(S, top + 1);
    store_transfer(S);
  });
  fetch_transfer(L);
}

LuaType gettype(lua_State* L, int index) {
  int code = lua_type(L, index);
  if (code < LUA_TNONE || code > LUA_TTHREAD) return LuaType::T_ENUMERROR;
  return static_cast<LuaType>(code + 1);
}

std::string gettypename(lua_State* L, LuaType type) {
  return lua_typename(L, static_cast<int>(type) - 1);
}

std::string tostring(lua_State* L, int index) {
  if (!isstring(L, index)) throw UserError("bad argument #1 to 'tostring' (string expected)");
  return std::string(lua_tolstring(L, index, nullptr));
}

std::string tobytestring(lua_State* L, int index) {
  if (!isstring(L, index)) throw UserError("bad argument #1 to 'tobytestring' (string expected)");
  std::size_t n = 0;
  const char* s = lua_tolstring(L, index, &n);
  return std::string(s, n);
}

RegistryRef::RegistryRef(lua_State* L) : L_(L), ref_(LUA_NOREF) {
  store_transfer(L); // [.., v] -> [..]
  int ref = LUA_NOREF;
  try {
    run_protected(L, [&ref](lua_State* S) {
      fetch_transfer(S);                    // [] -> [v]
      ref = luaL_ref(S, LUA_REGISTRYINDEX); // [v] -> []
    });
  } catch (const std::exception&) {
    fetch_transfer(L);
    lua_pop(L, 1);
    throw;
  }
  ref_ = ref;
}

RegistryRef::~RegistryRef() {
  // Freeing a reference reuses existing registry entries: nothing is allocated.
  luaL_unref(L_, LUA_REGISTRYINDEX, ref_);
}

void RegistryRef::push() const { lua_rawgeti(L_, LUA_REGISTRYINDEX, ref_); }

} // namespace Scripting
