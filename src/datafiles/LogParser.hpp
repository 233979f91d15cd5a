// The log-parser script host: runs the outside script "scripts/parselog.lua" once over one
// open ascension-log database and hands back the JSON text it produced and, when the script
// declared it, who the log belongs to (AscensionLogInfo).
//
// Invariants:
// - Every run has a Lua state of its own, made for the run and closed at its end on every
//   path; it is never cached and sees only the standard libraries and the seven functions
//   fromjson, tojson, get_log_lines, get_line_text, get_line_allparams, set_log_info and
//   get_url_path, each under the host-function guard labelled with its Lua name.
// - The host neither opens nor closes the database; the caller may close it afterwards
//   (the functions finalize their statements on every path).
// - A script failure is no failure of the call: it gives an empty JSON text together with
//   the log info as far as the script had set it. Only a missing script, a last result that
//   does not convert to JSON, and an error value or traceback that is not text reach the
//   caller, after the state is closed.
// A run happens entirely on the calling thread; two runs never share anything.
#pragma once

#include "Scripting/HostFunction.hpp"
#include "datafiles/LogParserFunctions.hpp"
#include "sqlite/SQLite3Modded.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace DataFiles {

// The script, relative to the working directory; read anew on every parse.
inline constexpr std::string_view parselog_script_path = "scripts/parselog.lua";

// Largest script read (bytes); a larger file is refused with InternalError.
inline constexpr std::size_t max_parselog_script_size = 64u * 1024u * 1024u;

// What one parse gives: the JSON text (empty when the script failed) and the log's owner.
struct ParseResult {
  std::string json;
  std::optional<AscensionLogInfo> info;
};

// Reads parselog_script_path whole and runs it over `db`. A script that cannot be read
// raises InternalError before any Lua state exists.
ParseResult parse_ascension_log(Database::Database& db);

// The run itself, over `db`, with the script text given.
ParseResult run_parselog_code(Database::Database& db, const std::string& script_text);

// Guards `function` under the label `name` and stores it as the global `name`; the stack
// is left as it was.
void register_parser_function(lua_State* L, const std::string& name, Scripting::RawHostFunction function);

} // namespace DataFiles
