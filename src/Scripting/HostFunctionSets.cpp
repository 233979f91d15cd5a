// The host functions of each script kind (see HostFunctionSets.hpp).
//
// The three tables below are the whole interface that scripts see: the functions every
// instance gets, the group of each kind, and the debug line that closes every
// registration. Each row names the global and how it is called; the registration list of
// each kind is built once from them, in row order, which is the order of registration.
//
// A fresh instance is set up on every logged-out request, so registration is kept cheap: the
// instance copies the setup's context once, each of its functions holds only the addresses
// of its row and of that copy, and all of them are defined in one protected call. Nothing
// mutable is shared between instances.
#include "Scripting/HostFunctionSets.hpp"

#include "Scripting/ChatStateAndDataFiles.hpp"
#include "Scripting/Guard.hpp"
#include "Scripting/HostFunction.hpp"
#include "Scripting/InlineHostFunctions.hpp"
#include "Scripting/LinkBuilder.hpp"
#include "Scripting/PageSubmission.hpp"
#include "Scripting/ScriptInstance.hpp"
#include "Scripting/ScriptPageRequests.hpp"
#include "Scripting/ScriptStateAccess.hpp"
#include "Scripting/ScriptValues.hpp"
#include "Scripting/StateEnumeration.hpp"
#include "charstate/Logging.hpp"
#include "charstate/StateWriting.hpp"

#include <array>
#include <functional>
#include <iterator>
#include <span>

namespace Scripting {

namespace {

// How a row's entry is called: a raw entry is timed into "lua-log.txt" and guarded under the
// row's name; a typed entry reads its own arguments and answers a failure's display text,
// without a timing line or a console line.
enum class Form { raw, typed };

// The body of a host function: the instance's context and the calling state.
using HostEntry = int (*)(const KoL::RefType& context, lua_State* L);

struct HostFunctionRow {
  const char* name;
  Form form;
  HostEntry entry;
};

template <int (*F)(lua_State*)>
int plain(const KoL::RefType&, lua_State* L) {
  return F(L);
}

// Raw rows.
template <int (*F)(const KoL::RefType&, lua_State*)>
constexpr HostFunctionRow raw(const char* name) {
  return {name, Form::raw, F};
}

template <int (*F)(lua_State*)>
constexpr HostFunctionRow raw_plain(const char* name) {
  return {name, Form::raw, plain<F>};
}

// Typed entries.
const StateValueWriter state_writer = CharState::set_state_value;

int typed_get_state(const KoL::RefType& context, lua_State* L) {
  return call_typed<std::string, std::string, std::string>(
      L, [&](const std::string& stateset, const std::string& name) { return get_state(context, stateset, name); });
}

int typed_set_state(const KoL::RefType& context, lua_State* L) {
  return call_typed<void, std::string, std::string, std::string>(
      L, [&](const std::string& stateset, const std::string& name, const std::string& value) {
        set_state(context, state_writer, stateset, name, value);
      });
}

int typed_reset_fight_state(const KoL::RefType& context, lua_State* L) {
  return call_typed<void>(L, [&] { CharState::reset_fight_state(context); });
}

int typed_get_chat_state(const KoL::RefType& context, lua_State* L) {
  return call_typed<std::string, std::string>(L, [&](const std::string& key) { return get_chat_state(context, key); });
}

int typed_set_chat_state(const KoL::RefType& context, lua_State* L) {
  return call_typed<void, std::string, std::string>(
      L, [&](const std::string& key, const std::string& value) { set_chat_state(context, key, value); });
}

int typed_debug_print(const KoL::RefType& context, lua_State* L) {
  return call_typed<void, std::string>(L, [&](const std::string& text) { quillane_debug_print(context, text); });
}

constexpr HostFunctionRow typed(const char* name, HostEntry entry) { return {name, Form::typed, entry}; }

// Every instance, before the kind's group.
constexpr HostFunctionRow common_functions[] = {
    raw_plain<raw_make_href>("raw_make_href"),
    raw<get_inventory_counts>("get_inventory_counts"),
    raw<get_status_info>("get_status_info"),
    raw_plain<fromjson>("fromjson"),
    raw_plain<tojson>("tojson"),
    raw<quillanecore_decode_uri_query>("quillanecore_decode_uri_query"),
    raw_plain<simplexmldata_to_table>("simplexmldata_to_table"),
    raw_plain<get_fallback_choicespoilers>("get_fallback_choicespoilers"),
    raw_plain<get_pulverize_groups>("get_pulverize_groups"),
    raw_plain<get_current_quillane_version>("get_current_quillane_version"),
    raw_plain<get_latest_quillane_version>("get_latest_quillane_version"),
    raw<get_shutdown_secret_key>("get_shutdown_secret_key"),
    raw<get_slow_http_setting>("get_slow_http_setting"),
    raw<quillane_log_time_interval>("quillane_log_time_interval"),
    raw<can_read_state>("can_read_state"),
    raw<list_custom_autoload_script_files>("list_custom_autoload_script_files"),
    raw<block_lua_scripting>("block_lua_scripting"),
    raw_plain<parse_request_param_string>("parse_request_param_string"),
    raw_plain<get_recipes>("get_recipes"),
};

constexpr HostFunctionRow whenever_group[] = {
    raw<get_character_name>("get_character_name"),
    raw<get_player_id>("get_player_id"),
    typed("set_chat_state", typed_set_chat_state),
    typed("get_chat_state", typed_get_chat_state),
};

constexpr HostFunctionRow process_group[] = {
    typed("set_state", typed_set_state),
    typed("get_state", typed_get_state),
    typed("reset_fight_state", typed_reset_fight_state),
    raw<get_api_itemid_info>("get_api_itemid_info"),
};

constexpr HostFunctionRow printer_group[] = {
    typed("get_state", typed_get_state),
    typed("reset_fight_state", typed_reset_fight_state),
    raw<get_api_itemid_info>("get_api_itemid_info"),
};

// AUTOMATE and INTERCEPT get the same group.
constexpr HostFunctionRow automate_group[] = {
    typed("set_state", typed_set_state),
    typed("get_state", typed_get_state),
    raw<get_api_itemid_info>("get_api_itemid_info"),
    raw<quillanecore_async_submit_page>("quillanecore_async_submit_page"),
};

constexpr HostFunctionRow botscript_group[] = {
    raw<get_api_itemid_info>("get_api_itemid_info"),
    raw<quillanecore_enumerate_state>("quillanecore_enumerate_state"),
    raw<quillanecore_async_submit_page>("quillanecore_async_submit_page"),
    raw<quillanecore_sleep>("quillanecore_sleep"),
};

constexpr HostFunctionRow browserrequest_group[] = {
    typed("set_state", typed_set_state),
    typed("get_state", typed_get_state),
    typed("reset_fight_state", typed_reset_fight_state),
    raw<get_api_itemid_info>("get_api_itemid_info"),
    raw<quillanecore_enumerate_state>("quillanecore_enumerate_state"),
    raw<quillanecore_async_submit_page>("quillanecore_async_submit_page"),
    raw<quillanecore_splituri>("quillanecore_splituri"),
};

// Every instance, after the kind's group.
constexpr HostFunctionRow closing_functions[] = {
    typed("quillane_debug_print", typed_debug_print),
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

using RowList = std::vector<const HostFunctionRow*>;

constexpr KoL::ScriptKind all_kinds[] = {KoL::ScriptKind::WHENEVER,  KoL::ScriptKind::PROCESS,
                                         KoL::ScriptKind::PRINTER,   KoL::ScriptKind::AUTOMATE,
                                         KoL::ScriptKind::INTERCEPT, KoL::ScriptKind::BOTSCRIPT,
                                         KoL::ScriptKind::BROWSERREQUEST};

// The registration list of `kind`, built once for all kinds.
const RowList& rows_of(KoL::ScriptKind kind) {
  static const std::array<RowList, std::size(all_kinds)> lists = [] {
    std::array<RowList, std::size(all_kinds)> built;
    for (std::size_t i = 0; i < built.size(); ++i)
      for_each_row(all_kinds[i], [&](const HostFunctionRow& row) { built[i].push_back(&row); });
    return built;
  }();
  for (std::size_t i = 0; i < std::size(all_kinds); ++i)
    if (all_kinds[i] == kind) return lists[i];
  throw KoL::QuillaneException::internal("Unknown script kind");
}

int run_row(const HostFunctionRow& row, const KoL::RefType& context, lua_State* L) {
  if (row.form == Form::typed) return row.entry(context, L);
  return run_guarded(row.name, L, [&](lua_State* S) {
    return CharState::log_time_line(context, row.name, [&] { return row.entry(context, S); });
  });
}

// The host functions of one instance: its own copy of the setup's context and one callable
// per row of its kind, each holding only the addresses of its row and of that context (so
// making one allocates nothing). Constant after construction. The handles of the instance's
// userdata share its ownership: it lives until the last of them is released, which is when
// the state closes, or later when a call still runs in one of them.
class InstanceHostFunctions {
public:
  InstanceHostFunctions(const KoL::RefType& context, const RowList& rows) : context_(context) {
    globals_.reserve(rows.size());
    for (const HostFunctionRow* row : rows)
      globals_.push_back({row->name, [row, context = &context_](lua_State* L) { return run_row(*row, *context, L); }});
  }
  InstanceHostFunctions(const InstanceHostFunctions&) = delete;
  InstanceHostFunctions& operator=(const InstanceHostFunctions&) = delete;

  std::span<const HostGlobal> globals() const { return globals_; }

private:
  KoL::RefType context_;
  std::vector<HostGlobal> globals_;
};

} // namespace

void register_host_functions(lua_State* L, KoL::ScriptKind kind, const KoL::RefType& context) {
  auto functions = std::make_shared<const InstanceHostFunctions>(context, rows_of(kind));
  define_host_globals(L, functions, functions->globals());
}

std::vector<std::string> host_function_names(KoL::ScriptKind kind) {
  std::vector<std::string> names;
  for (const HostFunctionRow* row : rows_of(kind)) names.emplace_back(row->name);
  return names;
}

ScriptHost make_script_host() {
  ScriptHost host;
  host.register_host_functions = register_host_functions;
  return host;
}

} // namespace Scripting
