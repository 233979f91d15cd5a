// The host functions of each script kind: which globals a new script instance gets, in
// which order, and the ScriptHost that the request road and bot mode hand to the runners.
//
// Every instance gets the common functions first, then the group of its kind, then
// `quillane_debug_print`. A function a kind does not get is simply an undefined global in
// that kind's scripts. Every function acts on the context given to the instance's setup.
#pragma once

#include "KoL/UtilTypes.hpp"
#include "Scripting/LuaModded.hpp"
#include "Scripting/ScriptCache.hpp"

#include <string>
#include <vector>

namespace Scripting {

// Defines the host functions of `kind` as globals of `L`, acting on `context`, in their
// fixed order. Leaves the stack as it found it.
void register_host_functions(lua_State* L, KoL::ScriptKind kind, const KoL::RefType& context);

// The names register_host_functions defines for `kind`, in registration order.
std::vector<std::string> host_function_names(KoL::ScriptKind kind);

// The ScriptHost whose registration hook is register_host_functions.
ScriptHost make_script_host();

} // namespace Scripting
