// The host functions of each script kind (see HostFunctionSets.hpp).
//
// The three tables below are the whole interface that scripts see: the functions every
// instance gets, the group of each kind, and the debug line that closes every
// registration. Each row names the global and how it is defined; registration walks the
// rows in order, so the order of the rows is the order of registration.
#include "Scripting/HostFunctionSets.hpp"

#include "Scripting/ChatStateAndDataFiles.hpp"
#include "Scripting/HostFunction.hpp"
#include "Scripting/InlineHostFunctions.hpp"
#include "Scripting/LinkBuilder.hpp"
#include "Scripting/PageSubmission.hpp"
#include "Scripting/ScriptInstance.hpp"
#include "Scripting/ScriptPageRequests.hpp"
#include "Scripting/ScriptStateAccess.hpp"
#include "Scripting/ScriptValues.hpp"
#include "Scripting/StateEnumeration.hpp"
#include "charstate/StateWriting.hpp"

#include <functional>
#include <span>

namespace Scripting {

namespace {

// Defines the global `name` in `L`, acting on `context`.
using Definer = void (*)(lua_State* L, const KoL::RefType& context, const std::string& name);

struct HostFunctionRow {
  const char* name;
  Definer define;
};

// Raw forms: timed into "lua-log.txt" and guarded under the row's name.
template <int (*F)(const KoL::RefType&, lua_State*)>
void raw(lua_State* L, const KoL::RefType& context, const std::string& name) {
  register_raw_function(L, context, name, F);
}

template <int (*F)(lua_State*)>
void raw_plain(lua_State* L, const KoL::RefType& context, const std::string& name) {
  register_raw_function(L, context, name, [](const KoL::RefType&, lua_State* S) { return F(S); });
}

// Typed forms.
void typed_get_state(lua_State* L, const KoL::RefType& context, const std::string&) {
  register_get_state(L, context);
}

void typed_set_state(lua_State* L, const KoL::RefType& context, const std::string&) {
  register_set_state(L, context);
}

void typed_reset_fight_state(lua_State* L, const KoL::RefType& context, const std::string& name) {
  register_typed_function(L, name, std::function<void()>([context] { CharState::reset_fight_state(context); }));
}

void typed_get_chat_state(lua_State* L, const KoL::RefType& context, const std::string& name) {
  register_typed_function(L, name, std::function<std::string(std::string)>([context](const std::string& key) {
                            return get_chat_state(context, key);
                          }));
}

void typed_set_chat_state(lua_State* L, const KoL::RefType& context, const std::string& name) {
  register_typed_function(L, name, std::function<void(std::string, std::string)>(
                                       [context](const std::string& key, const std::string& value) {
                                         set_chat_state(context, key, value);
                                       }));
}

void typed_debug_print(lua_State* L, const KoL::RefType& context, const std::string&) {
  register_quillane_debug_print(L, context);
}

// Every instance, before the kind's group.
constexpr HostFunctionRow common_functions[] = {
    {"raw_make_href", raw_plain<raw_make_href>},
    {"get_inventory_counts", raw<get_inventory_counts>},
    {"get_status_info", raw<get_status_info>},
    {"fromjson", raw_plain<fromjson>},
    {"tojson", raw_plain<tojson>},
    {"quillanecore_decode_uri_query", raw<quillanecore_decode_uri_query>},
    {"simplexmldata_to_table", raw_plain<simplexmldata_to_table>},
    {"get_fallback_choicespoilers", raw_plain<get_fallback_choicespoilers>},
    {"get_pulverize_groups", raw_plain<get_pulverize_groups>},
    {"get_current_quillane_version", raw_plain<get_current_quillane_version>},
    {"get_latest_quillane_version", raw_plain<get_latest_quillane_version>},
    {"get_shutdown_secret_key", raw<get_shutdown_secret_key>},
    {"get_slow_http_setting", raw<get_slow_http_setting>},
    {"quillane_log_time_interval", raw<quillane_log_time_interval>},
    {"can_read_state", raw<can_read_state>},
    {"list_custom_autoload_script_files", raw<list_custom_autoload_script_files>},
    {"block_lua_scripting", raw<block_lua_scripting>},
    {"parse_request_param_string", raw_plain<parse_request_param_string>},
    {"get_recipes", raw_plain<get_recipes>},
};

constexpr HostFunctionRow whenever_group[] = {
    {"get_character_name", raw<get_character_name>},
    {"get_player_id", raw<get_player_id>},
    {"set_chat_state", typed_set_chat_state},
    {"get_chat_state", typed_get_chat_state},
};

constexpr HostFunctionRow process_group[] = {
    {"set_state", typed_set_state},
    {"get_state", typed_get_state},
    {"reset_fight_state", typed_reset_fight_state},
    {"get_api_itemid_info", raw<get_api_itemid_info>},
};

constexpr HostFunctionRow printer_group[] = {
    {"get_state", typed_get_state},
    {"reset_fight_state", typed_reset_fight_state},
    {"get_api_itemid_info", raw<get_api_itemid_info>},
};

// AUTOMATE and INTERCEPT get the same group.
constexpr HostFunctionRow automate_group[] = {
    {"set_state", typed_set_state},
    {"get_state", typed_get_state},
    {"get_api_itemid_info", raw<get_api_itemid_info>},
    {"quillanecore_async_submit_page", raw<quillanecore_async_submit_page>},
};

constexpr HostFunctionRow botscript_group[] = {
    {"get_api_itemid_info", raw<get_api_itemid_info>},
    {"quillanecore_enumerate_state", raw<quillanecore_enumerate_state>},
    {"quillanecore_async_submit_page", raw<quillanecore_async_submit_page>},
    {"quillanecore_sleep", raw<quillanecore_sleep>},
};

constexpr HostFunctionRow browserrequest_group[] = {
    {"set_state", typed_set_state},
    {"get_state", typed_get_state},
    {"reset_fight_state", typed_reset_fight_state},
    {"get_api_itemid_info", raw<get_api_itemid_info>},
    {"quillanecore_enumerate_state", raw<quillanecore_enumerate_state>},
    {"quillanecore_async_submit_page", raw<quillanecore_async_submit_page>},
    {"quillanecore_splituri", raw<quillanecore_splituri>},
};

// Every instance, after the kind's group.
constexpr HostFunctionRow closing_functions[] = {
    {"quillane_debug_print", typed_debug_print},
};

std::span<const HostFunctionRow> kind_group(KoL::ScriptKind kind) {
  switch (kind) {
  case KoL::ScriptKind::WHENEVER: return whenever_group;
  case KoL::ScriptKind::PROCESS: return process_group;
  case KoL::ScriptKind::PRINTER: return printer_group;
  case KoL::ScriptKind::AUTOMATE: return automate_group;
  case KoL::ScriptKind::INTERCEPT: return automate_group;
  case KoL::ScriptKind::BOTSCRIPT: return botscript_group;
  case KoL::ScriptKind::BROWSERREQUEST: return browserrequest_group;
  }
  throw KoL::QuillaneException::internal("Unknown script kind");
}

// The three tables of `kind`, in registration order.
template <class Visit>
void for_each_row(KoL::ScriptKind kind, Visit&& visit) {
  for (const HostFunctionRow& row : common_functions) visit(row);
  for (const HostFunctionRow& row : kind_group(kind)) visit(row);
  for (const HostFunctionRow& row : closing_functions) visit(row);
}

} // namespace

void register_host_functions(lua_State* L, KoL::ScriptKind kind, const KoL::RefType& context) {
  for_each_row(kind, [&](const HostFunctionRow& row) { row.define(L, context, row.name); });
}

std::vector<std::string> host_function_names(KoL::ScriptKind kind) {
  std::vector<std::string> names;
  for_each_row(kind, [&](const HostFunctionRow& row) { names.emplace_back(row.name); });
  return names;
}

ScriptHost make_script_host() {
  ScriptHost host;
  host.register_host_functions = register_host_functions;
  return host;
}

} // namespace Scripting
