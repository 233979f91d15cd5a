// State access from scripts: the typed host functions get_state and set_state.
//
// Both act on the context of their script instance. They first check that the context's
// character state may be read, then admit only the state sets "session", "fight", "day",
// "ascension" and "character" (exact, case-sensitive; "request" is refused), and then hand
// the work to the character state: a read of the held tables, or a write or deletion that
// changes the held tables at once and queues the database work without waiting. An empty
// value means absent, both ways. Failures are QuillaneExceptions; as typed functions they
// reach the script as their display text, without a console line.
#pragma once

#include "KoL/UtilTypes.hpp"
#include "Scripting/LuaModded.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace Scripting {

// (context, state set, name, value): writes the value, or deletes the variable when the
// value is empty. The character state's own writer is the one registered by default.
using StateValueWriter =
    std::function<void(const KoL::RefType&, std::string_view, std::string_view, std::string_view)>;

// The state sets scripts may name.
bool is_script_state_set(std::string_view stateset);

// The variable's value, or "" when it is not set.
std::string get_state(const KoL::RefType& context, const std::string& stateset, const std::string& name);
// Writes (or, with "", deletes) the variable through `writer`.
void set_state(const KoL::RefType& context, const StateValueWriter& writer, const std::string& stateset,
               const std::string& name, const std::string& value);

// Define the globals get_state and set_state for a script instance acting on `context`.
void register_get_state(lua_State* L, const KoL::RefType& context);
void register_set_state(lua_State* L, const KoL::RefType& context);
// set_state writing through another writer (tests, or a state kept elsewhere).
void register_set_state(lua_State* L, const KoL::RefType& context, StateValueWriter writer);

} // namespace Scripting
