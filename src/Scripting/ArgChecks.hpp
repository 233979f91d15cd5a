// Script argument checks: the one way raw host functions read their arguments, and the one
// way the script host raises a failure of its own.
#pragma once

#include "Scripting/StackValue.hpp"

#include <string>

namespace Scripting {

// Raises LuaError carrying `text` (display "Lua error: " + text). No console output.
[[noreturn]] void throw_lua_error(const std::string& text);

// Argument `n` read with StackValue<T>; never pops. A missing argument or one of the wrong
// type raises LuaError "Wrong paramater <n>" (the system's own wording).
template <class T>
T check_param(lua_State* L, int n) {
  std::optional<T> value = StackValue<T>::peek(L, n);
  if (!value) throw_lua_error("Wrong paramater " + std::to_string(n));
  return std::move(*value);
}

} // namespace Scripting
