// The host of the data-file script "scripts/update-datafiles.lua": one run per update, in a
// fresh Lua state of its own with the standard libraries and three host functions
// (fromjson, tojson, simplexmldata_to_table), never cached and without a request context.
//
// Invariants: the state belongs to the run and is closed on every way out; the script's
// results are dropped unread; a failed run is reported on the console and raised as
// InternalError carrying the Lua error text. Runs entirely on the calling thread.
#pragma once

#include "Scripting/HostFunction.hpp"
#include "Scripting/LuaModded.hpp"

#include <string>

namespace DataFiles {

inline constexpr const char* update_datafiles_script_path = "scripts/update-datafiles.lua";

// Guards `function` under the label `name` and stores it as the global `name`. Calls are
// not timed and write nothing to the Lua log.
void register_datafile_function(lua_State* L, const std::string& name, Scripting::RawHostFunction function);

// Runs `code` as the data-file script. Returns after closing the state when it ran without
// error; otherwise prints the "luadatafile" lines and raises InternalError with the Lua
// error text (an error value that is neither a string nor a number raises the text
// reader's UserError instead).
void run_update_datafiles_code(const std::string& code);

// Reads "scripts/update-datafiles.lua" whole and runs it. A file that cannot be read
// raises std::system_error before any state exists.
void run_update_datafiles_script();

} // namespace DataFiles
