// The data-file script run, in its fixed steps: new state and libraries, host functions,
// the traceback handler at stack slot 1, the script's chunk at slot 2, one protected call.
// The state is an OwnedLuaState, so every way out closes it.
#include "datafiles/DataFileScript.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "Scripting/ChatStateAndDataFiles.hpp"
#include "Scripting/Guard.hpp"
#include "Scripting/ScriptInstance.hpp"
#include "Scripting/ScriptValues.hpp"

namespace DataFiles {

using namespace Scripting;

void register_datafile_function(lua_State* L, const std::string& name, RawHostFunction function) {
  register_guarded_function(L, name, std::move(function));
}

namespace {

void register_host_functions(lua_State* L) {
  register_datafile_function(L, "fromjson", fromjson);
  register_datafile_function(L, "tojson", tojson);
  register_datafile_function(L, "simplexmldata_to_table", simplexmldata_to_table);
}

// [] -> [handler]. Its status does not matter: only a memory error can make the fixed
// chunk fail, and the script's call then fails as well.
void install_handler(lua_State* L) {
  if (loadstring(L, traceback_handler) == 0) pcall(L, 0, 1, 0);
}

// [handler] -> [handler, chunk or message]
void load_script(lua_State* L, const std::string& code) {
  if (loadstring(L, code) == 0) return;
  KoL::console_line("luadatafileload error!");
  KoL::console_line("luadatafileload error, top = " + std::to_string(gettop(L)));
  KoL::console_line("luadatafileload error: " + error_text(L, -1));
}

// The four lines of a failed run; answers the error text.
std::string report_run_failure(lua_State* L) {
  KoL::console_line("luadatafile error!");
  KoL::console_line("luadatafile error, top = " + std::to_string(gettop(L)));
  std::string message = read_text(L, -1);
  KoL::console_line("luadatafile error: " + message);
  getfield(L, traceback_global); // [.., e] -> [.., e, tb]
  // The handler did not run after a memory error: no traceback then.
  const std::string traceback = peek_text(L, -1).value_or("");
  pop(L, 1);
  KoL::console_line("traceback: " + traceback);
  return message;
}

} // namespace

void run_update_datafiles_code(const std::string& code) {
  OwnedLuaState state = newstate();
  lua_State* L = state.get();
  openlibs(L);
  register_host_functions(L);
  lua_settop(L, 0);
  install_handler(L);      // [] -> [handler]
  load_script(L, code);    // [handler] -> [handler, chunk or message]
  const int status = pcall(L, 0, multret, 1);
  if (status == 0) return; // results dropped; the state closes here
  const std::string message = report_run_failure(L);
  closestate(state);
  throw KoL::QuillaneException::internal(message);
}

void run_update_datafiles_script() {
  run_update_datafiles_code(read_file_text(update_datafiles_script_path));
}

} // namespace DataFiles
