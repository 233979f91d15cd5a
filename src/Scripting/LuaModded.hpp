// LuaModded: the program's thin binding to the Lua 5.1 C API (C++ build).
//
// Indices and counts are plain ints, type codes become LuaType, strings are byte strings in
// both directions (no re-encoding). Invariants kept here:
// - Operations that can meet a script's metamethods or raise a memory error outside any
//   protected call (global reads and writes, registry references, building values) run
//   inside lua_cpcall, so no script can reach Lua's panic handler. A Lua error there comes
//   back as a LuaError exception of the calling thread.
// - Tables are filled with raw access: the program fills only tables it has just made.
// - No C++ exception is thrown into Lua's C frames and Lua's own errors (C++ exceptions that
//   are not std::exception) are never swallowed: code here catches std::exception only.
// A lua_State is used by one thread at a time; nothing here holds a lock.
#pragma once

#include <lua.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Scripting {

using LuaState = lua_State*;

// One constructor per Lua 5.1 type code, in code order; T_ENUMERROR for anything else.
enum class LuaType {
  TNONE,
  TNIL,
  TBOOLEAN,
  TLIGHTUSERDATA,
  TNUMBER,
  TSTRING,
  TTABLE,
  TFUNCTION,
  TUSERDATA,
  TTHREAD,
  T_ENUMERROR,
};

// "TNONE" ... "T_ENUMERROR".
const char* type_display(LuaType type);

constexpr int multret = LUA_MULTRET;

// A failure with only a description, raised where sequential code refuses a value (the
// string readers below). The host-function guard reports it apart from other failures.
class UserError : public std::runtime_error {
public:
  explicit UserError(std::string description);
  const std::string& description() const noexcept { return description_; }

private:
  std::string description_;
};

// ---- state ------------------------------------------------------------------------------

// Stops the collector of a state for the scope (while a state is being set up, when every
// object made is kept anyway), and starts it again after.
class GcPause {
public:
  explicit GcPause(lua_State* L) : L_(L) { lua_gc(L_, LUA_GCSTOP, 0); }
  ~GcPause() { lua_gc(L_, LUA_GCRESTART, 0); }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

private:
  lua_State* L_;
};

struct LuaStateCloser {
  void operator()(lua_State* L) const noexcept;
};
// Owner of one Lua state; closing runs every pending "__gc" first.
using OwnedLuaState = std::unique_ptr<lua_State, LuaStateCloser>;

// A fresh state with Lua's default allocator (throws InternalError when out of memory).
OwnedLuaState newstate();
// All standard libraries, opened under protection.
void openlibs(lua_State* L);
void closestate(OwnedLuaState& state) noexcept;

// Status 0 pushes the compiled chunk, any other status pushes the message.
int loadstring(lua_State* L, const std::string& chunk);
// lua_pcall; the status as Lua gives it.
int pcall(lua_State* L, int nargs, int nresults, int handler_index);

// Text of an error value: a string's bytes, a number's text, otherwise
// "(error object is a <type> value)". Never raises, never changes the stack.
std::string error_text(lua_State* L, int index);

// ---- stack and globals -------------------------------------------------------------------

inline int gettop(lua_State* L) { return lua_gettop(L); }
// [.., v1..vn] -> [..]
inline void pop(lua_State* L, int n) { lua_settop(L, -n - 1); }
inline void remove(lua_State* L, int index) { lua_remove(L, index); }
// [..] -> [.., {}]
void newtable(lua_State* L);
// [..] -> [.., {}] with room made for `fields` named fields, so that filling it never
// grows it step by step.
void newtable(lua_State* L, int fields);
// [.., t, k, v] -> [.., t] with t at `index` (normally -3); raw, t must be a table.
inline void settable(lua_State* L, int index) { lua_rawset(L, index); }
// [.., k] -> [.., t[k]] raw, t at `index`.
inline void rawget(lua_State* L, int index) { lua_rawget(L, index); }
// [.., k] -> [.., k', v'] (true) or [..] (false).
inline bool next(lua_State* L, int index) { return lua_next(L, index) != 0; }
// [..] -> [.., _G[name]], protected: a raising metamethod on _G becomes LuaError.
void getfield(lua_State* L, const std::string& name);
// [.., v] -> [..] and _G[name] = v, protected likewise.
void setfield(lua_State* L, const std::string& name);

// Makes room for `n` more values or throws LuaError (nesting too deep).
void ensure_stack(lua_State* L, int n);

// Runs `action` inside lua_cpcall; what it leaves on the stack there is dropped, so the
// caller's stack is unchanged. A Lua error inside becomes LuaError; a C++ exception thrown by
// `action` is passed on unchanged after the protected call has ended.
void protected_run(lua_State* L, const std::function<void(lua_State*)>& action);

// Runs `build` inside lua_cpcall; it must push exactly one value, which is then moved onto
// the caller's stack: [..] -> [.., v]. A Lua error inside becomes LuaError; a C++ exception
// thrown by `build` is passed on unchanged after the protected call has ended.
void protected_push(lua_State* L, const std::function<void(lua_State*)>& build);

// ---- type tests --------------------------------------------------------------------------

LuaType gettype(lua_State* L, int index);
// Lua's own name: "nil", "number", ..., "no value" for TNONE.
std::string gettypename(lua_State* L, LuaType type);
inline bool istable(lua_State* L, int i) { return gettype(L, i) == LuaType::TTABLE; }
inline bool isboolean(lua_State* L, int i) { return gettype(L, i) == LuaType::TBOOLEAN; }
inline bool isnoneornil(lua_State* L, int i) { return gettype(L, i) <= LuaType::TNIL; }
inline bool isnumber(lua_State* L, int i) { return lua_isnumber(L, i) != 0; }
inline bool isstring(lua_State* L, int i) { return lua_isstring(L, i) != 0; }

// ---- readers -----------------------------------------------------------------------------

// Bytes of a string or number slot up to the first zero byte; otherwise UserError
// "bad argument #1 to 'tostring' (string expected)". A number slot becomes a string.
std::string tostring(lua_State* L, int index);
// Every byte, zero bytes included; otherwise UserError naming 'tobytestring'.
std::string tobytestring(lua_State* L, int index);
inline bool toboolean(lua_State* L, int i) { return lua_toboolean(L, i) != 0; }
inline lua_Integer tointeger(lua_State* L, int i) { return lua_tointeger(L, i); }
inline double tonumber(lua_State* L, int i) { return lua_tonumber(L, i); }

// ---- pushers -----------------------------------------------------------------------------

inline void pushnil(lua_State* L) { lua_pushnil(L); }
inline void pushnumber(lua_State* L, double d) { lua_pushnumber(L, d); }
inline void pushinteger(lua_State* L, lua_Integer i) { lua_pushinteger(L, i); }
inline void pushboolean(lua_State* L, bool b) { lua_pushboolean(L, b ? 1 : 0); }
inline void pushstring(lua_State* L, std::string_view s) { lua_pushlstring(L, s.data(), s.size()); }
inline void pushbytestring(lua_State* L, std::string_view s) { pushstring(L, s); }

// ---- RAII helpers ------------------------------------------------------------------------

// Restores the stack top when the scope ends normally. While an exception unwinds it leaves
// the stack alone: a Lua error keeps its message on the top until its pcall takes it, and
// whoever catches any failure discards the call's stack anyway.
class StackGuard {
public:
  explicit StackGuard(lua_State* L) : L_(L), top_(lua_gettop(L)), unwinding_(std::uncaught_exceptions()) {}
  ~StackGuard() {
    if (std::uncaught_exceptions() == unwinding_) lua_settop(L_, top_);
  }
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;
  int saved_top() const noexcept { return top_; }

private:
  lua_State* L_;
  int top_;
  int unwinding_;
};

// A value kept alive in the state's registry. Owned by the thread that uses the state; must
// be destroyed before the state is closed.
class RegistryRef {
public:
  // [.., v] -> [..]: takes the top value (protected).
  explicit RegistryRef(lua_State* L);
  ~RegistryRef();
  RegistryRef(const RegistryRef&) = delete;
  RegistryRef& operator=(const RegistryRef&) = delete;
  // [..] -> [.., v]
  void push() const;

private:
  lua_State* L_;
  int ref_;
};

} // namespace Scripting
