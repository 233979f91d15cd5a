// throw_lua_error: LuaError as an exception of the calling thread.
#include "Scripting/ArgChecks.hpp"

#include "KoL/QuillaneException.hpp"

namespace Scripting {

void throw_lua_error(const std::string& text) { throw KoL::QuillaneException::lua(text); }

} // namespace Scripting
