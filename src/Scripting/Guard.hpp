// The host-function guard and table filling.
//
// guard_host_function is the only way a raw host function reaches Lua: every failure of the
// function becomes one "ERROR: " console line and a Lua error naming the function's label.
// A UserError is reported by its description, any other std::exception by its display text.
// Lua's own errors (not std::exception) are never caught here: they belong to the pcall of
// the script run.
//
// set_table_pairs fills the table on the stack top from (key, value) pairs through two
// StackValue instances, with raw sets (the program fills only tables it has just made).
#pragma once

#include "Scripting/HostFunction.hpp"
#include "Scripting/StackValue.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace Scripting {

// The two answers of the guard: the console line, the message pushed, -1.
int answer_user_error(lua_State* L, std::string_view label, const UserError& failure);
int answer_failure(lua_State* L, std::string_view label, const std::exception& failure);

// Runs `body(L)` under the guard labelled `label` (see above). A failure while reporting a
// user error still reaches the general handler.
template <class Body>
int run_guarded(std::string_view label, lua_State* L, const Body& body) {
  try {
    try {
      return body(L);
    } catch (const UserError& failure) {
      return answer_user_error(L, label, failure);
    }
  } catch (const std::exception& failure) {
    return answer_failure(L, label, failure);
  }
}

// Wraps `function` so that no failure escapes (see above).
RawHostFunction guarded(RawHostFunction function, std::string label);

// [..] -> [.., userdata]: the guarded function as a callable value.
void guard_host_function(lua_State* L, RawHostFunction function, std::string label);

// Guards `function` under the label `name` and stores it as the global `name`.
void register_guarded_function(lua_State* L, const std::string& name, RawHostFunction function);

// [.., t] -> [.., t] with t[k] = v for each pair in order; a later equal key overwrites.
// A failing push ends the filling and propagates.
template <class K, class V, class Pairs>
void set_table_pairs(lua_State* L, const Pairs& pairs) {
  for (const auto& [k, v] : pairs) {
    ensure_stack(L, 2);
    StackValue<K>::push(L, k); // [.., t, k]
    StackValue<V>::push(L, v); // [.., t, k, v]
    settable(L, -3);           // [.., t]
  }
}

// [..] -> [.., {texts[1], texts[2], ...}]
void push_text_array(lua_State* L, const std::vector<std::string>& texts);

} // namespace Scripting
