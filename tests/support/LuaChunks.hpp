// Running a Lua chunk in a test: "" on success, else the error text (the value is popped).
#pragma once

#include "Scripting/LuaModded.hpp"

#include <string>

namespace testsupport {

std::string run_chunk(lua_State* L, const std::string& code);

} // namespace testsupport
