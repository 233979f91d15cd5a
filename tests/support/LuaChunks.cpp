/*
 * Compiles and runs a chunk, leaving the stack at its former height on either outcome.
 */
#include "support/LuaChunks.hpp"

namespace testsupport {

std::string run_chunk(lua_State* L, const std::string& code) {
  using namespace Scripting;
  if (loadstring(L, code) != 0 || pcall(L, 0, 0, 0) != 0) {
    std::string message = error_text(L, -1);
    pop(L, 1);
    return message;
  }
  return "";
}

} // namespace testsupport
