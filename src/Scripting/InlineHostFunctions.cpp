// The small host functions of the script instances (see InlineHostFunctions.hpp).
#include "Scripting/InlineHostFunctions.hpp"

#include "KoL/Api.hpp"
#include "KoL/Json.hpp"
#include "KoL/Util.hpp"
#include "Scripting/ArgChecks.hpp"
#include "Scripting/Guard.hpp"
#include "Scripting/HostFunction.hpp"
#include "Scripting/ScriptValues.hpp"
#include "charstate/Logging.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>

namespace Scripting {

// These functions turn a script call into one piece of work on the instance context, the URL given
// or the calling thread, and convert the outcome to Lua values. A raw one leaves its results on
// top of the stack and returns their number, 0 when it has nothing to answer. Failures leave as
// C++ exceptions, so each must run under a guard that turns them into script errors. The sleep and
// debug functions keep their real work in plain C++ helpers that take no Lua state.
int get_inventory_counts(const KoL::RefType& context, lua_State* L) {
  newtable(L); // [..] -> [.., t]
  set_table_pairs<std::int64_t, std::int64_t>(L, KoL::get_inventory_counts(context));
  return 1;
}

int get_status_info(const KoL::RefType& context, lua_State* L) {
  const KoL::JsonValue status = KoL::api_status(context);
  json_to_lua(L, status); // [..] -> [.., status]
  return 1;
}

int quillanecore_decode_uri_query(const KoL::RefType&, lua_State* L) {
  const std::string url = check_param<std::string>(L, 1);
  newtable(L); // [..] -> [.., t]
  const std::optional<KoL::FormParams> params = KoL::get_uri_params(KoL::mkuri(url));
  if (params) set_table_pairs<std::string, std::string>(L, *params);
  return 1;
}

int get_shutdown_secret_key(const KoL::RefType& context, lua_State* L) {
  pushstring(L, context.globalstuff.secret_key);
  return 1;
}

int get_slow_http_setting(const KoL::RefType& context, lua_State* L) {
  const KoL::FlagRef& flag = context.globalstuff.slow_http_flag;
  // An empty flag reference reads as false and is not dereferenced.
  pushboolean(L, flag && flag->load());
  return 1;
}

int quillane_log_time_interval(const KoL::RefType& context, lua_State* L) {
  const std::string label = tostring(L, 1);
  // The label must leave the stack because the final gettop counts everything there as a result:
  // if f returns three values, exactly three remain.
  remove(L, 1); // [label, f, ..] -> [f, ..]
  // Nothing left to call: calling nil gives Lua's own error, as for any missing function.
  if (gettop(L) == 0) pushnil(L);
  // The protected call makes a Lua error come back as a status, so it does not jump out through
  // the timing code around it.
  const int status = CharState::log_timed_action(context, "lua:" + label, [L] {
    return pcall(L, 0, LUA_MULTRET, 0); // [.., g] -> [.., results of g()] or [.., message]
  });
  if (status != 0) throw_lua_error(tostring(L, -1));
  return gettop(L);
}

int can_read_state(const KoL::RefType& context, lua_State* L) {
  pushboolean(L, KoL::state_is_valid(context));
  return 1;
}

int list_custom_autoload_script_files(const KoL::RefType&, lua_State* L) {
  push_text_array(L, KoL::custom_autoload_script_files()); // [..] -> [.., {names}]
  return 1;
}

int block_lua_scripting(const KoL::RefType& context, lua_State*) {
  const KoL::FlagRef& blocked = KoL::ref_lua_blocked(context);
  // Without a flag the block could not take effect, so the script gets an error instead of a
  // silent success.
  if (!blocked) throw KoL::QuillaneException::internal("No Lua-blocked flag in this context");
  blocked->store(true);
  return 0;
}

int get_character_name(const KoL::RefType& context, lua_State* L) {
  pushstring(L, KoL::get_api_info(context).name());
  return 1;
}

// Checking the product rather than the argument also catches finite input that overflows: 1e305
// seconds becomes infinity.
std::int64_t sleep_microseconds(double seconds) {
  const double micros = seconds * 1000000.0;
  // 2^63 is the first double beyond the range of the count.
  if (!std::isfinite(micros) || micros >= 9223372036854775808.0)
    throw_lua_error("quillanecore_sleep: invalid number of seconds");
  if (micros <= 0) return 0;
  double whole = std::floor(micros);
  const double rest = micros - whole;
  // A count of 2.5 has an even whole part and stays 2, while 3.5 goes up to 4.
  if (rest > 0.5 || (rest == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
  if (whole >= 9223372036854775808.0) throw_lua_error("quillanecore_sleep: invalid number of seconds");
  // The value is whole and in range here, so the cast is exact; out of range it would be undefined
  // behaviour.
  return static_cast<std::int64_t>(whole);
}

int quillanecore_sleep(const KoL::RefType&, lua_State* L) {
  const std::int64_t micros = sleep_microseconds(check_param<double>(L, 1));
  std::this_thread::sleep_for(std::chrono::microseconds(micros));
  return 0;
}

int quillanecore_splituri(const KoL::RefType&, lua_State* L) {
  const KoL::Uri uri = KoL::mkuri(check_param<std::string>(L, 1));
  // Lua's push calls do not grow the stack themselves, so room for both results is secured first.
  ensure_stack(L, 2);
  pushstring(L, uri.path());       // [..] -> [.., path]
  pushstring(L, uri.query_text()); // [.., path] -> [.., path, query]
  return 2;
}

void quillane_debug_print(const KoL::RefType& context, const std::string& text) {
  CharState::log_time_line(context, "quillane_debug_print: " + text, [] {});
}

void register_quillane_debug_print(lua_State* L, const KoL::RefType& context) {
  // The context is captured by copy because the callable lives in a Lua userdata and can outlast
  // this call's reference.
  register_typed_function(L, "quillane_debug_print", std::function<void(std::string)>(
                                                         [context](const std::string& text) {
                                                           quillane_debug_print(context, text);
                                                         }));
}

} // namespace Scripting
