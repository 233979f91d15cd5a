// StackValue: how one program-side value type crosses the Lua stack.
//
// StackValue<T> has three static members: push (exactly one value pushed), peek (the value
// at an index when the slot holds the accepted Lua type, absent otherwise; never pops) and
// value_type (a constant, asked when no value exists). Generic code (typed host functions,
// table filling) is written once against this interface. Instances here: nothing, byte/text
// strings, booleans, doubles, native C functions, pointers, and optional results. Integers
// and JSON values live in ScriptValues.hpp, XML elements in XmlElements.hpp.
// Strings are bytes both ways: text and byte strings are the same instance.
#pragma once

#include "Scripting/LuaModded.hpp"

#include <optional>
#include <string>

namespace Scripting {

// The empty result of an action that returns nothing: pushed as nil.
struct Nothing {
  friend bool operator==(Nothing, Nothing) = default;
};

template <class T>
struct StackValue; // one specialization per crossing type

template <>
struct StackValue<Nothing> {
  static constexpr LuaType value_type = LuaType::TNIL;
  static void push(lua_State* L, Nothing) { pushnil(L); }
  // Only a real nil: an index above the top (TNONE) is absent.
  static std::optional<Nothing> peek(lua_State* L, int i) {
    if (gettype(L, i) == LuaType::TNIL) return Nothing{};
    return std::nullopt;
  }
};

// Text and byte strings: Lua strings and numbers (a number slot becomes its string form).
template <>
struct StackValue<std::string> {
  static constexpr LuaType value_type = LuaType::TSTRING;
  static void push(lua_State* L, const std::string& s) { pushstring(L, s); }
  static std::optional<std::string> peek(lua_State* L, int i) {
    if (!isstring(L, i)) return std::nullopt;
    return tobytestring(L, i);
  }
};

template <>
struct StackValue<bool> {
  static constexpr LuaType value_type = LuaType::TBOOLEAN;
  static void push(lua_State* L, bool b) { pushboolean(L, b); }
  // Only a Lua boolean: nil is absent, not false.
  static std::optional<bool> peek(lua_State* L, int i) {
    if (!isboolean(L, i)) return std::nullopt;
    return toboolean(L, i);
  }
};

template <>
struct StackValue<double> {
  static constexpr LuaType value_type = LuaType::TNUMBER;
  static void push(lua_State* L, double d) { pushnumber(L, d); }
  // Numbers and numeric strings.
  static std::optional<double> peek(lua_State* L, int i) {
    if (!isnumber(L, i)) return std::nullopt;
    return tonumber(L, i);
  }
};

template <>
struct StackValue<lua_CFunction> {
  static constexpr LuaType value_type = LuaType::TFUNCTION;
  static void push(lua_State* L, lua_CFunction f) { lua_pushcclosure(L, f, 0); }
  static std::optional<lua_CFunction> peek(lua_State* L, int i) {
    if (lua_iscfunction(L, i) == 0) return std::nullopt;
    return lua_tocfunction(L, i);
  }
};

// Pointer: pushed as light userdata; peek gives the block address of any userdata.
template <>
struct StackValue<void*> {
  static constexpr LuaType value_type = LuaType::TUSERDATA;
  static void push(lua_State* L, void* p) { lua_pushlightuserdata(L, p); }
  static std::optional<void*> peek(lua_State* L, int i) {
    if (lua_isuserdata(L, i) == 0) return std::nullopt;
    return lua_touserdata(L, i);
  }
};

// An optional result: nil when absent. Push only (used for typed functions' results).
template <class T>
struct StackValue<std::optional<T>> {
  static constexpr LuaType value_type = StackValue<T>::value_type;
  static void push(lua_State* L, const std::optional<T>& v) {
    if (v) {
      StackValue<T>::push(L, *v);
    } else {
      pushnil(L);
    }
  }
};

} // namespace Scripting
