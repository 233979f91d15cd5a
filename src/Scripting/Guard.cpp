// The host-function guard: two nested handlers around the function, the user-error one
// inside, so a failure while reporting a user error still reaches the general handler.
#include "Scripting/Guard.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "Scripting/ScriptValues.hpp"

namespace Scripting {

namespace {

int run_guarded(const RawHostFunction& function, const std::string& label, lua_State* L) {
  try {
    try {
      return function(L);
    } catch (const UserError& failure) {
      const std::string& description = failure.description();
      KoL::console_line("ERROR: Lua IOerror in " + label + ": " + description);
      pushstring(L, "Vestral exception in " + label + " (" + description + ")");
      return -1;
    }
  } catch (const std::exception& failure) {
    std::string text = KoL::exception_text(failure);
    KoL::console_line("ERROR: Lua error in " + label + ": " + text);
    pushstring(L, "Vestral exception in " + label + ": " + text);
    return -1;
  }
}

} // namespace

RawHostFunction guarded(RawHostFunction function, std::string label) {
  return [function = std::move(function), label = std::move(label)](lua_State* L) {
    return run_guarded(function, label, L);
  };
}

void guard_host_function(lua_State* L, RawHostFunction function, std::string label) {
  push_host_function(L, guarded(std::move(function), std::move(label)));
}

void register_guarded_function(lua_State* L, const std::string& name, RawHostFunction function) {
  guard_host_function(L, std::move(function), name);
  setfield(L, name);
}

void push_text_array(lua_State* L, const std::vector<std::string>& texts) {
  newtable(L);
  std::int64_t i = 0;
  for (const std::string& text : texts) {
    ensure_stack(L, 2);
    StackValue<std::int64_t>::push(L, ++i);
    StackValue<std::string>::push(L, text);
    settable(L, -3);
  }
}

} // namespace Scripting
