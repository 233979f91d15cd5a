// Script values: integers and JSON values on the Lua stack, the Lua-to-JSON conversion,
// the script functions tojson and fromjson, and the parameter-list reader.
//
// Invariants:
// - Conversions from Lua never call a script's metamethods (raw access only) and never write
//   into a table the script can see; json_to_lua builds new tables only.
// - Both conversions are bounded: nesting beyond KoL::json_max_depth, a table that contains
//   itself, NaN and infinity end in a LuaError, never in unbounded recursion.
// - Strings are bytes: every byte of a Lua string or key reaches JSON and back.
#pragma once

#include "KoL/Json.hpp"
#include "Scripting/ArgChecks.hpp"
#include "Scripting/StackValue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Scripting {

// Integers: pushed with lua_pushinteger; read from numbers and numeric strings, truncated
// toward zero.
template <>
struct StackValue<std::int64_t> {
  static constexpr LuaType value_type = LuaType::TNUMBER;
  static void push(lua_State* L, std::int64_t i) { pushinteger(L, static_cast<lua_Integer>(i)); }
  static std::optional<std::int64_t> peek(lua_State* L, int index) {
    if (!isnumber(L, index)) return std::nullopt;
    return static_cast<std::int64_t>(tointeger(L, index));
  }
};

// [..] -> [.., v]: exactly one Lua value for the JSON value (nil for null; null members and
// elements leave no entry; of repeated member names the last wins).
void json_to_lua(lua_State* L, const KoL::JsonValue& value);

// JSON values go out only: peek always raises.
template <>
struct StackValue<KoL::JsonValue> {
  static constexpr LuaType value_type = LuaType::TTABLE;
  static void push(lua_State* L, const KoL::JsonValue& v) { json_to_lua(L, v); }
  [[noreturn]] static std::optional<KoL::JsonValue> peek(lua_State*, int) {
    throw_lua_error("ERROR: Attempting to peek a jsvalue from Lua");
  }
};

// [.., v] -> [..]: converts the top value and pops it. A table is an array exactly when its
// key 1 holds a value; object members come out in ascending byte order of their names.
KoL::JsonValue lua_to_jsvalue(lua_State* L);

// Raw host functions (run them under the guard with their Lua names as labels).
// tojson(value) -> string: the last argument written as compact JSON.
int tojson(lua_State* L);
// fromjson(text) -> value.
int fromjson(lua_State* L);

// Parameter list: (name, value) byte-string pairs in order, names may repeat.
using ParamList = std::vector<std::pair<std::string, std::string>>;

struct ParamListReading {
  ParamList pairs;
  std::string_view rest; // the text after the list
};

// Reads a parameter list in the system's text notation from the start of `text`.
std::optional<ParamListReading> param_list_reader(std::string_view text);

// The list when `text` holds exactly one, followed by nothing or a single line feed.
std::optional<ParamList> read_param_list(std::string_view text);

} // namespace Scripting
