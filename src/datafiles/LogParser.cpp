// The log-parser script host: one fresh Lua state per run, the seven functions registered
// in a fixed order, the traceback handler at slot 1, the script's chunk at slot 2, and the
// chunk's last result written as strict JSON.
//
// The state is held by an OwnedLuaState from the moment it exists, so every way out of a
// run closes it; the log info lives in a shared cell that the registered set_log_info
// writes and the host reads after the state is gone.
#include "datafiles/LogParser.hpp"

#include "KoL/Console.hpp"
#include "KoL/FileIO.hpp"
#include "KoL/Json.hpp"
#include "KoL/QuillaneException.hpp"
#include "Scripting/Guard.hpp"
#include "Scripting/ScriptInstance.hpp"
#include "Scripting/ScriptValues.hpp"

#include <memory>
#include <utility>

namespace DataFiles {

namespace {

using Scripting::LuaState;

// The whole script file; a file beyond the size limit is refused.
std::string read_parselog_script() {
  const std::string path(parselog_script_path);
  KoL::UniqueFd fd = KoL::open_for_reading(path);
  std::string text;
  char buffer[65536];
  for (;;) {
    const std::size_t n = KoL::read_some(fd.fd(), buffer, sizeof buffer, path);
    if (n == 0) break;
    text.append(buffer, n);
    if (text.size() > max_parselog_script_size)
      throw KoL::QuillaneException::internal("cannot read script " + path + ": larger than " +
                                             std::to_string(max_parselog_script_size) + " bytes");
  }
  return text;
}

using LogInfoRef = std::shared_ptr<std::optional<AscensionLogInfo>>;

// Step 2: the seven globals, in their fixed order.
void register_parser_functions(LuaState L, Database::Database& db, const LogInfoRef& log_info) {
  register_parser_function(L, "fromjson", Scripting::fromjson);
  register_parser_function(L, "tojson", Scripting::tojson);
  register_parser_function(L, "get_log_lines", [&db](LuaState S) { return get_log_lines(db, S); });
  register_parser_function(L, "get_line_text", [&db](LuaState S) { return get_line_text(db, S); });
  register_parser_function(L, "get_line_allparams", [&db](LuaState S) { return get_line_allparams(db, S); });
  register_parser_function(L, "set_log_info", [log_info](LuaState S) { return set_log_info(*log_info, S); });
  register_parser_function(L, "get_url_path", get_url_path);
}

// Step 6a: [handler, chunk results..] -> [handler, ..]: the last result as strict JSON.
std::string result_json(LuaState L) {
  const KoL::JsonValue value = Scripting::lua_to_jsvalue(L);
  std::string json = KoL::write_json_strict(value);
  KoL::console_line("json length: " + std::to_string(json.size()));
  return json;
}

// Step 6b: the report of a failed run; the error value is on the top.
void report_failure(LuaState L) {
  KoL::console_line("lualog error!");
  KoL::console_line("lualog error, top = " + std::to_string(Scripting::gettop(L)));
  KoL::console_line("lualog error: " + Scripting::read_text(L, -1));
  Scripting::getfield(L, Scripting::traceback_global); // [.., e] -> [.., e, tb]
  KoL::console_line("traceback: " + Scripting::read_text(L, -1));
}

} // namespace

void register_parser_function(lua_State* L, const std::string& name, Scripting::RawHostFunction function) {
  Scripting::register_guarded_function(L, name, std::move(function));
}

ParseResult run_parselog_code(Database::Database& db, const std::string& script_text) {
  const LogInfoRef log_info = std::make_shared<std::optional<AscensionLogInfo>>();
  std::string json;
  {
    Scripting::OwnedLuaState state = Scripting::newstate(); // step 1
    LuaState L = state.get();
    Scripting::openlibs(L);
    register_parser_functions(L, db, log_info); // step 2
    lua_settop(L, 0);

    // Step 3: [] -> [handler]. The handler chunk is fixed; only a memory error could make
    // it fail, and the run's pcall then simply fails too.
    Scripting::loadstring(L, Scripting::traceback_handler);
    Scripting::pcall(L, 0, 1, 0);
    // Step 4: [handler] -> [handler, chunk or compile message]. A compile message is
    // called like the chunk and fails as a call of a string value.
    Scripting::loadstring(L, script_text);
    // Step 5: [handler, chunk] -> [handler, results..] or [handler, error value].
    const int status = Scripting::pcall(L, 0, Scripting::multret, 1);
    if (status == 0) {
      json = result_json(L);
    } else {
      report_failure(L);
    }
  } // step 7: the state is closed here on every path
  return ParseResult{std::move(json), *log_info};
}

ParseResult parse_ascension_log(Database::Database& db) {
  return run_parselog_code(db, read_parselog_script());
}

} // namespace DataFiles
