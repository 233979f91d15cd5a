// The host-function guard: two nested handlers around the function, the user-error one
// inside, so a failure while reporting a user error still reaches the general handler.
#include "Scripting/Guard.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "Scripting/ScriptValues.hpp"

namespace Scripting {

// Runs inside run_guarded's inner handler, so an exception thrown while building or pushing this
// message is caught by the outer one and goes to answer_failure.
int answer_user_error(lua_State* L, std::string_view label, const UserError& failure) {
  const std::string& description = failure.description();
  KoL::console_line("ERROR: Lua IOerror in " + std::string(label) + ": " + description);
  pushstring(L, "Vestral exception in " + std::string(label) + " (" + description + ")");
  // A negative count means the message is on the stack top; hsmethod__call_checked raises it with
  // lua_error once the C++ objects are gone.
  return -1;
}

int answer_failure(lua_State* L, std::string_view label, const std::exception& failure) {
  const std::string text = KoL::exception_text(failure);
  KoL::console_line("ERROR: Lua error in " + std::string(label) + ": " + text);
  pushstring(L, "Vestral exception in " + std::string(label) + ": " + text);
  return -1;
}

RawHostFunction guarded(RawHostFunction function, std::string label) {
  // The closure owns the label because run_guarded takes only a view of it.
  return [function = std::move(function), label = std::move(label)](lua_State* L) {
    return run_guarded(label, L, function);
  };
}

void guard_host_function(lua_State* L, RawHostFunction function, std::string label) {
  push_host_function(L, guarded(std::move(function), std::move(label)));
}

void register_guarded_function(lua_State* L, const std::string& name, RawHostFunction function) {
  guard_host_function(L, std::move(function), name);
  // Takes the userdata that guard_host_function left on the stack top.
  setfield(L, name);
}

void push_text_array(lua_State* L, const std::vector<std::string>& texts) {
  newtable(L);
  std::int64_t i = 0;
  for (const std::string& text : texts) {
    ensure_stack(L, 2);
    // Pre-increment makes keys start at 1: {"a", "b"} gives t[1] = "a", t[2] = "b"; an empty list
    // leaves an empty table.
    StackValue<std::int64_t>::push(L, ++i);
    StackValue<std::string>::push(L, text);
    settable(L, -3);
  }
}

} // namespace Scripting
