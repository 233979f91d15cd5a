// Page requests made by scripts and parameter lists in their Lua form: the table readers,
// the request check and the two host functions built on them.
#include "Scripting/ScriptPageRequests.hpp"

#include "KoL/Api.hpp"
#include "KoL/HttpMessage.hpp"
#include "KoL/PageRequest.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"
#include "Scripting/ArgChecks.hpp"
#include "Scripting/ScriptInstance.hpp"

#include <cstdint>

namespace Scripting {

namespace {

// The first value stored under `name` among the pairs of one element.
const std::string* first_value_of(const ParamList& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs)
    if (key == name) return &value;
  return nullptr;
}

// One element {key=, value=} of a parameter table, at the stack top.
std::pair<std::string, std::string> read_param_element(lua_State* L) {
  const ParamList pairs = param_table_to_list(L, gettop(L));
  const std::string* name = first_value_of(pairs, "key");
  const std::string* value = first_value_of(pairs, "value");
  if (name == nullptr || value == nullptr) throw_lua_error("key or value missing from param table");
  return {*name, *value};
}

// A path that a URI parser would read back as an authority ("//host/…") would send the
// request to another server; a path-absolute reference starts with exactly one "/".
bool is_game_server_path(const std::string& path) {
  return path.starts_with('/') && !path.starts_with("//");
}

[[noreturn]] void refuse_url(const std::string& shown) {
  throw_lua_error("submit page error: unknown url " + shown);
}

std::string checked_query_text(const std::string& path, const ParamList& params) {
  std::string text = query_request_text(path, params);
  if (!KoL::Uri::try_parse(text))
    throw_lua_error("submit page error: uri " + KoL::to_notation(text) + " not recognized.");
  return text;
}

} // namespace

std::optional<ParamList> read_request_params(lua_State* L, int n) {
  if (isnoneornil(L, n)) return std::nullopt;
  if (!istable(L, n))
    throw_lua_error("ERROR: param " + std::to_string(n) + " not a table parameter (" +
                    type_display(gettype(L, n)) + ")");
  ParamList list;
  for (lua_Integer i = 1;; ++i) {
    ensure_stack(L, 2);
    pushinteger(L, i); // [..] -> [.., i]
    rawget(L, n);      // [.., i] -> [.., t[i]]
    const LuaType type = gettype(L, -1);
    if (type == LuaType::TNIL || type == LuaType::TNONE) {
      pop(L, 1); // [.., nil] -> [..]
      break;
    }
    if (type != LuaType::TTABLE) throw_lua_error("Wrong types for params table");
    list.push_back(read_param_element(L));
    pop(L, 1); // [.., element] -> [..]
  }
  return list;
}

ParamList param_table_to_list(lua_State* L, int index) {
  ParamList pairs;
  ensure_stack(L, 3);
  pushnil(L); // [..] -> [.., nil]
  // [.., k] -> [.., k', v'] while entries remain; the last next pops the key.
  while (next(L, index)) {
    const LuaType key_type = gettype(L, -2);
    const LuaType value_type = gettype(L, -1);
    if (key_type != LuaType::TSTRING || value_type != LuaType::TSTRING)
      throw_lua_error(std::string("Table keys/values are not strings: (") + type_display(key_type) +
                      "," + type_display(value_type) + ")");
    // Both are strings, so reading them converts nothing and the traversal stays valid.
    pairs.emplace_back(tostring(L, -2), tobytestring(L, -1));
    pop(L, 1); // [.., k, v] -> [.., k]
  }
  return pairs;
}

std::string query_request_text(const std::string& path, const ParamList& params) {
  // The form encoding keeps "#"; inside a query it would start a fragment and cut the
  // value short, so it is percent-encoded here. The encoding writes "%" itself as %25,
  // so every "#" in its output came from a name or value.
  std::string query;
  for (char c : KoL::form_encode(params)) {
    if (c == '#') {
      query += "%23";
    } else {
      query += c;
    }
  }
  return escape_brackets(path + "?" + query);
}

CheckedPageRequest check_submit_page_request(const KoL::RefType&, const std::string& method,
                                             const std::string& url,
                                             const std::optional<ParamList>& params) {
  const std::optional<KoL::Uri> uri = KoL::Uri::try_parse(url);
  if (!uri) refuse_url(KoL::to_notation(url));
  if (!is_game_server_path(uri->path()) || uri->query()) refuse_url(uri->text());
  if (method == "GET") {
    if (!params) return {uri->path(), std::nullopt};
    return {checked_query_text(uri->path(), *params), std::nullopt};
  }
  if (method == "POST") {
    if (!params) throw_lua_error("submit page error: parameters Nothing not recognized.");
    return {uri->path(), *params};
  }
  throw_lua_error("submit page error: unknown method " + KoL::to_notation(method) +
                  ", should be GET or POST");
}

KoL::PageHandle submit_page_request(const KoL::RefType& context, const std::string& method,
                                    const std::string& url, const std::optional<ParamList>& params) {
  const CheckedPageRequest request = check_submit_page_request(context, method, url, params);
  return KoL::ref_processpage(context)(context, KoL::mkuri(request.request_text), request.form_fields);
}

int parse_request_param_string(lua_State* L) {
  const std::string text = check_param<std::string>(L, 1);
  const std::optional<ParamList> list = read_param_list(text);
  if (!list) return 0;
  newtable(L); // [..] -> [.., array]
  lua_Integer i = 0;
  for (const auto& [key, value] : *list) {
    ensure_stack(L, 4);
    pushinteger(L, ++i);   // [.., array, i]
    newtable(L);           // [.., array, i, {}]
    pushstring(L, "key");  // [.., array, i, {}, "key"]
    pushstring(L, key);    // [.., array, i, {}, "key", k]
    settable(L, -3);       // [.., array, i, {key=k}]
    pushstring(L, "value");
    pushstring(L, value);
    settable(L, -3);       // [.., array, i, {key=k, value=v}]
    settable(L, -3);       // [.., array]
  }
  return 1;
}

int get_player_id(const KoL::RefType& context, lua_State* L) {
  const std::string name = check_param<std::string>(L, 1);
  const std::optional<std::int64_t> id = KoL::whois_player_id(name, context);
  pushstring(L, id ? std::to_string(*id) : "-1");
  return 1;
}

void register_parse_request_param_string(lua_State* L, const KoL::RefType& context) {
  register_raw_function(L, context, "parse_request_param_string",
                        [](const KoL::RefType&, lua_State* S) { return parse_request_param_string(S); });
}

void register_get_player_id(lua_State* L, const KoL::RefType& context) {
  register_raw_function(L, context, "get_player_id", get_player_id);
}

} // namespace Scripting
