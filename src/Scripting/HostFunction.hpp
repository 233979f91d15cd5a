// Host functions as Lua values.
//
// A host function stands in Lua as a full userdata whose block holds one handle (a 64-bit
// id) and whose metatable "VestralImportedFunction" has "__call" and "__gc". The id names a
// shared host-function object in a process-wide handle store, so:
// - "__gc" (even called by hand, or twice) releases the id once and zeroes the block;
// - "__call" copies the object's shared pointer out of the store before running it, so the
//   object stays alive for its whole call even when the script drops its last reference
//   and a collection runs "__gc" meanwhile;
// - "__call" and "__gc" first check that their argument really is a host-function userdata
//   (metatable and block size), so a script that reaches the metatable cannot crash us.
// Raw host functions never raise: they leave a message on the stack and answer -1. Only the
// "__call" entry turns that into a Lua error.
#pragma once

#include "Scripting/LuaModded.hpp"
#include "Scripting/StackValue.hpp"

#include "KoL/QuillaneException.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace Scripting {

// Takes the calling state, answers the number of results it pushed, or -1 with the error
// message on the stack top. Never lets a failure escape (wrap it with guard_host_function).
using RawHostFunction = std::function<int(lua_State*)>;

// [..] -> [.., userdata]. Every push makes a new userdata and a new handle.
void push_host_function(lua_State* L, RawHostFunction function);

// One global of a set of host functions defined together.
struct HostGlobal {
  const char* name;
  RawHostFunction function;
};

// Defines each entry of `globals` as the global of its name, in order, all in one protected
// call: the same userdata as push_host_function, stored as setfield stores it. Nothing is
// copied: the handle of each entry shares the ownership of `owner`, which must own the
// entries, so they live until the last handle is released. A failure part-way (raised as
// by setfield) leaves the globals defined so far; their handles go with the state.
// Stack unchanged.
void define_host_globals(lua_State* L, const std::shared_ptr<const void>& owner,
                         std::span<const HostGlobal> globals);

// The C entries of the metatable.
int hsmethod__call_checked(lua_State* L);
int hsmethod__call(lua_State* L);
int hsmethod__gc(lua_State* L);

// Number of handles alive in the whole process (for leak checks).
std::size_t live_host_function_handles();

// Pushes "bad argument #<index> to '?' (<message>)" and answers -1.
int import_arg_error(lua_State* L, int index, const std::string& message);

namespace detail {

// `function` is any callable taking Args... and answering R.
template <class R, class... Args, class F, std::size_t... I>
int import_call(lua_State* L, const F& function, std::index_sequence<I...>) {
  std::tuple<std::optional<std::decay_t<Args>>...> values;
  int bad = 0;
  LuaType expected = LuaType::TNONE;
  // Arguments are read one at a time from index 1; reading stops at the first bad one.
  auto read_one = [&]<std::size_t J>() {
    using T = std::tuple_element_t<J, std::tuple<std::decay_t<Args>...>>;
    if (bad != 0) return;
    std::get<J>(values) = StackValue<T>::peek(L, int(J) + 1);
    if (!std::get<J>(values)) {
      bad = int(J) + 1;
      expected = StackValue<T>::value_type;
    }
  };
  (read_one.template operator()<I>(), ...);
  (void)read_one; // a function without arguments reads none
  if (bad != 0)
    return import_arg_error(L, bad, gettypename(L, expected) + " expected, got " +
                                        gettypename(L, gettype(L, bad)));
  try {
    if constexpr (std::is_void_v<R>) {
      function(std::move(*std::get<I>(values))...);
      pushnil(L);
    } else {
      StackValue<std::decay_t<R>>::push(L, function(std::move(*std::get<I>(values))...));
    }
    return 1;
  } catch (const std::exception& failure) {
    // Every failure of the program becomes its display text; Lua's own errors pass on.
    pushstring(L, KoL::exception_text(failure));
    return -1;
  }
}

} // namespace detail

// One call of a typed function (any callable taking Args... and answering R): arguments are
// read with their StackValue instances, a wrong or missing one gives Lua's argument error,
// the result is pushed (a function returning void gives one nil); a failure answers -1 with
// its display text.
template <class R, class... Args, class F>
int call_typed(lua_State* L, const F& function) {
  return detail::import_call<R, Args...>(L, function, std::index_sequence_for<Args...>{});
}

// Makes a typed function callable from Lua (see call_typed).
template <class R, class... Args>
RawHostFunction make_typed_function(std::function<R(Args...)> function) {
  return [function = std::move(function)](lua_State* L) { return call_typed<R, Args...>(L, function); };
}

// Pushes the typed function and stores it as the global `name`.
template <class R, class... Args>
void register_typed_function(lua_State* L, const std::string& name, std::function<R(Args...)> function) {
  push_host_function(L, make_typed_function(std::move(function)));
  setfield(L, name);
}

} // namespace Scripting
