// The typed host functions get_state and set_state.
#include "Scripting/ScriptStateAccess.hpp"

#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"
#include "Scripting/ArgChecks.hpp"
#include "Scripting/HostFunction.hpp"
#include "charstate/StateTables.hpp"
#include "charstate/StateWriting.hpp"

#include <array>
#include <optional>

namespace Scripting {

namespace {

constexpr std::array<std::string_view, 5> script_state_sets = {"session", "fight", "day", "ascension",
                                                               "character"};

// The validity check comes before the state set check, whatever the state set is.
void require_readable_state(const KoL::RefType& context, const char* verb, const std::string& name) {
  // A script that names an unknown state set before the state is valid is therefore told about the
  // unavailable state, not about the bad name.
  if (!KoL::state_is_valid(context))
    throw_lua_error(std::string("Error: Trying to ") + verb + " state \"" + name +
                    "\" before state is available.");
}

} // namespace

// Compares whole strings, so "day" matches while "Day", "days" and the empty string give false.
bool is_script_state_set(std::string_view stateset) {
  for (std::string_view admitted : script_state_sets)
    if (admitted == stateset) return true;
  return false;
}

std::string get_state(const KoL::RefType& context, const std::string& stateset, const std::string& name) {
  require_readable_state(context, "get", name);
  if (!is_script_state_set(stateset)) throw_lua_error("cannot read stateset " + KoL::to_notation(stateset));
  // The fallback makes a variable that is not set look the same to the script as one holding an
  // empty string.
  return CharState::get_state_value(context, stateset, name).value_or("");
}

void set_state(const KoL::RefType& context, const StateValueWriter& writer, const std::string& stateset,
               const std::string& name, const std::string& value) {
  require_readable_state(context, "set", name);
  // Must stay ahead of the writer call: the writer gets the name as given, and nothing after this
  // point limits which state sets a script can change.
  if (!is_script_state_set(stateset)) throw_lua_error("cannot write to stateset " + KoL::to_notation(stateset));
  // An empty value is passed on like any other, so deletion is the writer's job and a replacement
  // writer has to handle it.
  writer(context, stateset, name, value);
}

void register_get_state(lua_State* L, const KoL::RefType& context) {
  // The closure holds its own copy of the context because the script calls it after this function
  // has returned, when the reference parameter may no longer be valid.
  register_typed_function(L, "get_state",
                          std::function<std::string(std::string, std::string)>(
                              [context](const std::string& stateset, const std::string& name) {
                                return get_state(context, stateset, name);
                              }));
}

void register_set_state(lua_State* L, const KoL::RefType& context) {
  // The third argument selects the overload below, so this call does not recurse.
  register_set_state(L, context, CharState::set_state_value);
}

// The writer is taken by value and moved into the closure, which keeps it for later calls. An
// empty one is not noticed here: it raises std::bad_function_call at the first set_state that
// passes both checks.
void register_set_state(lua_State* L, const KoL::RefType& context, StateValueWriter writer) {
  register_typed_function(L, "set_state",
                          std::function<void(std::string, std::string, std::string)>(
                              [context, writer = std::move(writer)](const std::string& stateset,
                                                                    const std::string& name,
                                                                    const std::string& value) {
                                set_state(context, writer, stateset, name, value);
                              }));
}

} // namespace Scripting
