// JSON crossing the Lua stack in both directions, tojson/fromjson, and the parameter-list
// reader (the system's value notation, read by KoL's NotationReader).
//
// lua_to_jsvalue keeps the tables on the path from the top value in `path_`, so a table met
// again on its own path is reported as cyclic; a table reached twice through different
// branches (a shared, acyclic reference) converts twice, as its content is the same.
#include "Scripting/ScriptValues.hpp"

#include "KoL/Console.hpp"
#include "KoL/ValueNotation.hpp"
#include "Scripting/Guard.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace Scripting {

namespace {

void push_json(lua_State* L, const KoL::JsonValue& value, int depth);

void push_json_array(lua_State* L, const KoL::JsonValue::Array& elements, int depth) {
  lua_createtable(L, static_cast<int>(std::min<std::size_t>(elements.size(), 1 << 20)), 0);
  lua_Integer index = 0;
  for (const KoL::JsonValue& element : elements) {
    ensure_stack(L, 3);
    pushinteger(L, ++index);             // [.., t, i]
    push_json(L, element, depth + 1);    // [.., t, i, v]
    settable(L, -3);                     // [.., t]
  }
}

void push_json_object(lua_State* L, const KoL::JsonValue::Object& members, int depth) {
  newtable(L);
  for (const auto& [name, member] : members) {
    ensure_stack(L, 3);
    pushstring(L, name);              // [.., t, k]
    push_json(L, member, depth + 1);  // [.., t, k, v]
    settable(L, -3);                  // [.., t]; a nil value removes an earlier entry
  }
}

void push_json(lua_State* L, const KoL::JsonValue& value, int depth) {
  if (depth > KoL::json_max_depth)
    throw_lua_error("JSON value nested deeper than " + std::to_string(KoL::json_max_depth) + " levels");
  using Kind = KoL::JsonValue::Kind;
  switch (value.kind()) {
  case Kind::Null: pushnil(L); break;
  case Kind::Boolean: pushboolean(L, value.as_boolean()); break;
  case Kind::Number: pushnumber(L, value.as_double()); break;
  case Kind::String: pushstring(L, value.as_string()); break;
  case Kind::Array: push_json_array(L, value.as_array(), depth); break;
  case Kind::Object: push_json_object(L, value.as_object(), depth); break;
  }
}

// A truncated numeric key in decimal: "-3", "9223372036854775808", "inf".
std::string key_text(double truncated) {
  if (std::fabs(truncated) < 9223372036854775808.0)
    return std::to_string(static_cast<std::int64_t>(truncated));
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.0f", truncated);
  return std::string(buf, static_cast<std::size_t>(n));
}

// The conversion of one top value, with its path of open tables.
class LuaToJson {
public:
  explicit LuaToJson(lua_State* L) : L_(L) {}

  // [.., v] -> [..]
  KoL::JsonValue convert() {
    LuaType t = lua_gettop(L_) == 0 ? LuaType::TNONE : gettype(L_, -1);
    KoL::JsonValue result = convert_typed(t);
    pop(L_, 1);
    return result;
  }

private:
  KoL::JsonValue convert_typed(LuaType t) {
    switch (t) {
    case LuaType::TNIL: return KoL::JsonValue::null();
    case LuaType::TBOOLEAN: return KoL::JsonValue::boolean(toboolean(L_, -1));
    case LuaType::TNUMBER: {
      double d = tonumber(L_, -1);
      if (!std::isfinite(d)) throw_lua_error("Cannot convert NaN or infinity to JSON");
      return KoL::JsonValue::number(d);
    }
    case LuaType::TSTRING: return KoL::JsonValue::string(tobytestring(L_, -1));
    case LuaType::TTABLE: return convert_table();
    default: throw_lua_error(std::string("Unhandled type for lua_to_jsvalue: ") + type_display(t));
    }
  }

  // The table on the top stays there.
  KoL::JsonValue convert_table() {
    const void* table = lua_topointer(L_, -1);
    if (std::find(path_.begin(), path_.end(), table) != path_.end())
      throw_lua_error("Cannot convert a table that contains itself to JSON");
    if (static_cast<int>(path_.size()) >= KoL::json_max_depth)
      throw_lua_error("Table nested deeper than " + std::to_string(KoL::json_max_depth) + " levels");
    path_.push_back(table);
    ensure_stack(L_, 4);
    pushinteger(L_, 1); // [.., t, 1]
    rawget(L_, -2);     // [.., t, t[1]]
    bool is_object = isnoneornil(L_, -1);
    pop(L_, 1);         // [.., t]
    KoL::JsonValue result = is_object ? convert_object() : convert_array();
    path_.pop_back();
    return result;
  }

  KoL::JsonValue convert_object() {
    std::map<std::string, KoL::JsonValue> members; // std::string orders by unsigned bytes
    pushnil(L_);                                   // [.., t, nil]
    while (next(L_, -2)) {                         // [.., t, k, v]
      LuaType kt = gettype(L_, -2);
      if (kt != LuaType::TSTRING)
        throw_lua_error(std::string("JSON object keys must be strings, got type: ") + type_display(kt));
      std::string name = tobytestring(L_, -2);
      members.insert_or_assign(std::move(name), convert()); // [.., t, k]
    }
    KoL::JsonValue::Object out;
    out.reserve(members.size());
    for (auto& [name, value] : members) out.emplace_back(name, std::move(value));
    return KoL::JsonValue::object(std::move(out));
  }

  KoL::JsonValue convert_array() {
    KoL::JsonValue::Array values;
    for (lua_Integer n = 1;; ++n) {
      lua_rawgeti(L_, -1, static_cast<int>(n)); // [.., t, t[n]]
      if (isnoneornil(L_, -1)) {
        pop(L_, 1);
        break;
      }
      values.push_back(convert()); // [.., t]
    }
    const auto count = static_cast<lua_Integer>(values.size());
    pushnil(L_);           // [.., t, nil]
    while (next(L_, -2)) { // [.., t, k, v]
      LuaType kt = gettype(L_, -2);
      if (kt != LuaType::TNUMBER)
        throw_lua_error(std::string("JSON array keys must be integers, got type: ") + type_display(kt));
      // Truncated here rather than by lua_tointeger, whose cast of a key beyond the integer
      // range (2^63, 1/0) has no defined result.
      double k = std::trunc(tonumber(L_, -2));
      pop(L_, 1); // [.., t, k]
      if (!(k >= 1 && k <= static_cast<double>(count)))
        throw_lua_error("Non-sequential JSON array key: " + key_text(k));
    }
    return KoL::JsonValue::array(std::move(values));
  }

  lua_State* L_;
  std::vector<const void*> path_;
};

} // namespace

void json_to_lua(lua_State* L, const KoL::JsonValue& value) {
  ensure_stack(L, 3);
  push_json(L, value, 0);
}

KoL::JsonValue lua_to_jsvalue(lua_State* L) { return LuaToJson(L).convert(); }

int tojson(lua_State* L) {
  KoL::JsonValue value = lua_to_jsvalue(L);
  pushstring(L, KoL::write_json(value));
  return 1;
}

int fromjson(lua_State* L) {
  std::string text = check_param<std::string>(L, 1);
  KoL::JsonParseResult parsed = KoL::parse_json(text);
  if (!parsed.ok()) {
    KoL::console_line("DEBUG invalid JSON: " + text);
    throw_lua_error("Invalid JSON");
  }
  json_to_lua(L, parsed.value());
  return 1;
}

std::optional<ParamListReading> param_list_reader(std::string_view text) {
  KoL::NotationReader in(text);
  ParamList pairs;
  if (!in.value(KoL::kTopPrec, pairs)) return std::nullopt;
  return ParamListReading{std::move(pairs), in.rest()};
}

std::optional<ParamList> read_param_list(std::string_view text) {
  return KoL::read_maybe<ParamList>(text);
}

} // namespace Scripting
