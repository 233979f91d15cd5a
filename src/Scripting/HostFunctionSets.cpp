// The host functions of each script kind (see HostFunctionSets.hpp).
#include "Scripting/HostFunctionSets.hpp"

namespace Scripting {

void register_host_functions(lua_State*, KoL::ScriptKind, const KoL::RefType&) {}

std::vector<std::string> host_function_names(KoL::ScriptKind) { return {}; }

ScriptHost make_script_host() {
  ScriptHost host;
  host.register_host_functions = register_host_functions;
  return host;
}

} // namespace Scripting
