// XML elements as nested Lua tables.
//
// parse_xml_document reads a document with expat into an element tree that keeps, per
// element, only what scripts see: the qualified name as written ("p:item"), the element's
// own character data (text and CDATA, entity and character references resolved) and its
// child elements. Safety: no external entities are ever loaded, entity declarations are
// refused (no expansion attacks), and nesting is limited to xml_max_depth, which also bounds
// the recursion of the table conversion and of the tree's destructor.
#pragma once

#include "Scripting/ArgChecks.hpp"
#include "Scripting/StackValue.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace Scripting {

struct XmlElement {
  std::string name;                // prefix ":" local name, or the local name alone
  std::string text;                // own character data in document order
  std::vector<XmlElement> children;
};

constexpr int xml_max_depth = 256;

// The document's root element; LuaError "Invalid XML: <expat's message> at line <n>" when
// the text is not a well-formed document (or breaks the limits above).
XmlElement parse_xml_document(std::string_view text);

// [..] -> [.., {name=, text=, children={...}}]
void xml_to_lua_table(lua_State* L, const XmlElement& element);

// XML elements go out only: peek always raises.
template <>
struct StackValue<XmlElement> {
  static constexpr LuaType value_type = LuaType::TTABLE;
  static void push(lua_State* L, const XmlElement& e) { xml_to_lua_table(L, e); }
  [[noreturn]] static std::optional<XmlElement> peek(lua_State*, int) {
    throw_lua_error("ERROR: Attempting to peek an Element from Lua");
  }
};

} // namespace Scripting
