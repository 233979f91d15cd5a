// The small host functions of the script instances that belong to no larger module:
// accessors of the instance context and of the global record, the inventory and status
// converters, two URL functions, the timing wrapper, the autoload list, the scripting
// block, sleeping for bot scripts and the debug line.
//
// Every raw function here takes the instance context (the RefType captured when the
// instance was set up) and the calling state, reads its arguments with check_param from
// index 1, and answers the number of results it pushed. Failures are raised as exceptions;
// the registration (register_raw_function) runs each one under the host-function guard
// with its Lua name, so no failure crosses into Lua except as that guard's error.
#pragma once

#include "KoL/UtilTypes.hpp"
#include "Scripting/LuaModded.hpp"

#include <cstdint>
#include <string>

namespace Scripting {

// get_inventory_counts() -> {[item id] = count, ...}, both numbers.
int get_inventory_counts(const KoL::RefType& context, lua_State* L);
// get_status_info() -> the "status" member of the game's api.php answer as Lua values.
int get_status_info(const KoL::RefType& context, lua_State* L);
// quillanecore_decode_uri_query(url) -> {[name] = value, ...}; a repeated name keeps its
// last value, a URL without a query gives an empty table.
int quillanecore_decode_uri_query(const KoL::RefType& context, lua_State* L);
// get_shutdown_secret_key() -> the per-run control-page key.
int get_shutdown_secret_key(const KoL::RefType& context, lua_State* L);
// get_slow_http_setting() -> the slow-HTTP flag.
int get_slow_http_setting(const KoL::RefType& context, lua_State* L);
// quillane_log_time_interval(label, f) -> the results of f(), run as the timed section
// "lua:" + label. Calls the value on the stack top with no arguments and answers every
// value left on the call's stack. A failure of the call raises LuaError with its message.
int quillane_log_time_interval(const KoL::RefType& context, lua_State* L);
// can_read_state() -> whether the context's character state may be read.
int can_read_state(const KoL::RefType& context, lua_State* L);
// list_custom_autoload_script_files() -> {name, ...} of "scripts/custom-autoload/*.lua".
int list_custom_autoload_script_files(const KoL::RefType& context, lua_State* L);
// block_lua_scripting(): sets the global Lua-blocked flag; answers nothing.
int block_lua_scripting(const KoL::RefType& context, lua_State* L);
// get_character_name() -> the logged-in character's name.
int get_character_name(const KoL::RefType& context, lua_State* L);
// quillanecore_sleep(seconds): the calling thread waits; answers nothing.
int quillanecore_sleep(const KoL::RefType& context, lua_State* L);
// quillanecore_splituri(url) -> path, query ("?" + query, or "" when there is none).
int quillanecore_splituri(const KoL::RefType& context, lua_State* L);

// The wait of quillanecore_sleep: seconds × 1000000 rounded to the nearest whole number,
// halves to the even neighbour; a negative duration waits 0. LuaError
// "quillanecore_sleep: invalid number of seconds" for NaN, infinities and durations beyond
// the range of the microsecond count.
std::int64_t sleep_microseconds(double seconds);

// The typed quillane_debug_print(text): one "lua-log.txt" line
// "quillane_debug_print: " + text with the (near zero) time of an empty action.
void quillane_debug_print(const KoL::RefType& context, const std::string& text);
void register_quillane_debug_print(lua_State* L, const KoL::RefType& context);

} // namespace Scripting
