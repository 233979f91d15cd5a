// State enumeration, item information and version texts for scripts.
#include "charstate/AccountCopyFetch.hpp"
#include "Scripting/StateEnumeration.hpp"

#include "KoL/Api.hpp"
#include "KoL/Login.hpp"
#include "KoL/Settings.hpp"
#include "KoL/Util.hpp"
#include "Scripting/ArgChecks.hpp"
#include "Scripting/Guard.hpp"
#include "Scripting/ScriptInstance.hpp"
#include "Scripting/ScriptValues.hpp"
#include "charstate/StateTables.hpp"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace Scripting {

namespace {

// Explicit ASCII ranges keep the answer independent of the locale and refuse bytes above 127,
// whether char is signed or not.
bool is_version_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
}

} // namespace

int quillanecore_enumerate_state(const KoL::RefType& context, lua_State* L) {
  if (!KoL::state_is_valid(context))
    throw_lua_error("Error: Trying to enumerate state before state is available.");
  // The names are gathered in full before the result table is created, so the loop below only
  // copies them to the stack.
  const auto kinds = CharState::enumerate_state(context);
  newtable(L); // [..] -> [.., result]
  for (const auto& [kind, names] : kinds) {
    ensure_stack(L, 2);
    pushstring(L, kind);          // [.., result, kind]
    push_text_array(L, names);    // [.., result, kind, {names}]
    // Takes the kind and its names off the stack, leaving the result table on top for the next
    // pass and, after the last one, as the single return value.
    settable(L, -3);              // [.., result]
  }
  return 1;
}

int get_api_itemid_info(const KoL::RefType& context, lua_State* L) {
  const std::int64_t id = check_param<std::int64_t>(L, 1);
  KoL::DeferredJson pending = KoL::load_api_item_info(id, context);
  guard_host_function(
      L,
      [pending = std::move(pending)](lua_State* S) {
        // The answer is taken inside the inner guard, so a failure here falls under the callback
        // label and not under the outer function's.
        const KoL::JsonValue answer = pending();
        json_to_lua(S, answer); // [..] -> [.., value]
        return 1;
      },
      "get_api_itemid_info_callback");
  // The inner guard's return value is not used. The count is 1 because json_to_lua leaves exactly
  // one value, nil for a JSON null.
  return 1;
}

std::string current_version_text() { return KoL::quillane_version_number(); }

std::string validate_version_text(const std::string& text) {
  // The limit counts a trailing line feed too, so a version of exactly the maximum length followed
  // by one is refused.
  if (text.size() > max_version_text_length) return unknown_version_text;
  std::string_view line(text);
  // Drops one line feed at most: "1.2\n" passes, while "1.2\n\n" and "1.2\r\n" still hold a
  // refused character and give the unknown text.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.empty()) return unknown_version_text;
  for (char c : line)
    if (!is_version_character(c)) return unknown_version_text;
  // Returns the text as received, so an accepted trailing line feed reaches the caller.
  return text;
}

// Only the content of an answer is judged here. An exception from the fetch passes through and
// does not become the unknown text.
std::string latest_version_text(const VersionFetch& fetch) {
  const KoL::Uri address = KoL::mkuri(KoL::latest_version_address());
  return validate_version_text(fetch(KoL::quillane_version_string(), address));
}

std::string latest_version_text() { return latest_version_text(KoL::simple_http_get); }

int get_current_quillane_version(lua_State* L) {
  pushstring(L, current_version_text());
  return 1;
}

int get_latest_quillane_version(lua_State* L) {
  // Nothing is cached, so every script call makes a new request.
  const std::string version = latest_version_text();
  pushstring(L, version);
  return 1;
}

void register_quillanecore_enumerate_state(lua_State* L, const KoL::RefType& context) {
  register_raw_function(L, context, "quillanecore_enumerate_state", quillanecore_enumerate_state);
}

void register_get_api_itemid_info(lua_State* L, const KoL::RefType& context) {
  register_raw_function(L, context, "get_api_itemid_info", get_api_itemid_info);
}

void register_get_current_quillane_version(lua_State* L, const KoL::RefType& context) {
  // The lambda only adapts the signature: registration expects a function that takes a context,
  // which the version text does not need.
  register_raw_function(L, context, "get_current_quillane_version",
                        [](const KoL::RefType&, lua_State* S) { return get_current_quillane_version(S); });
}

void register_get_latest_quillane_version(lua_State* L, const KoL::RefType& context) {
  register_raw_function(L, context, "get_latest_quillane_version",
                        [](const KoL::RefType&, lua_State* S) { return get_latest_quillane_version(S); });
}

} // namespace Scripting
