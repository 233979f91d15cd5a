// Element trees from expat, and their conversion to Lua tables.
//
// expat runs with namespace processing and name triplets, so an element's name arrives as
// "uri SEP local SEP prefix"; the name kept is "prefix:local" (or "local"). Elements are
// built on an explicit stack: the open element is the last one, and an ended element moves
// into its parent's children.
#include "Scripting/XmlElements.hpp"

#include "Scripting/Guard.hpp"
#include "Scripting/ScriptValues.hpp"

#include <expat.h>

#include <climits>
#include <memory>

namespace Scripting {

namespace {

constexpr char ns_separator = '\x01'; // cannot occur in an XML name or namespace URI

struct ParserFree {
  void operator()(XML_Parser p) const noexcept { XML_ParserFree(p); }
};
using OwnedParser = std::unique_ptr<XML_ParserStruct, ParserFree>;

struct TreeBuilder {
  XML_Parser parser = nullptr;
  std::vector<XmlElement> open; // open[0] is the root
  std::optional<XmlElement> root;
  std::string refusal;          // set when we stopped the parser ourselves

  void stop(std::string why) {
    if (refusal.empty()) refusal = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
};

std::string element_name(const XML_Char* raw) {
  std::string_view s(raw);
  auto first = s.find(ns_separator);
  if (first == std::string_view::npos) return std::string(s); // no namespace
  std::string_view rest = s.substr(first + 1);
  auto second = rest.find(ns_separator);
  if (second == std::string_view::npos) return std::string(rest); // default namespace
  return std::string(rest.substr(second + 1)) + ":" + std::string(rest.substr(0, second));
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
  auto* b = static_cast<TreeBuilder*>(data);
  if (b->open.size() >= static_cast<std::size_t>(xml_max_depth)) {
    b->stop("nesting deeper than " + std::to_string(xml_max_depth) + " levels");
    return;
  }
  b->open.push_back(XmlElement{element_name(name), {}, {}});
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto* b = static_cast<TreeBuilder*>(data);
  // expat may still report the end of an empty element after we stopped it in its start
  // handler; that element was never opened.
  if (!b->refusal.empty()) return;
  XmlElement done = std::move(b->open.back());
  b->open.pop_back();
  if (b->open.empty()) {
    b->root = std::move(done);
  } else {
    b->open.back().children.push_back(std::move(done));
  }
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  auto* b = static_cast<TreeBuilder*>(data);
  if (!b->open.empty()) b->open.back().text.append(s, static_cast<std::size_t>(len));
}

void XMLCALL on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                            const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<TreeBuilder*>(data)->stop("entity declarations are not allowed");
}

} // namespace

XmlElement parse_xml_document(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) throw_lua_error("Invalid XML: document too large");
  const XML_Char separator[2] = {ns_separator, 0};
  OwnedParser parser(XML_ParserCreateNS(nullptr, separator[0]));
  if (!parser) throw_lua_error("Invalid XML: cannot create the parser");
  TreeBuilder builder;
  builder.parser = parser.get();
  XML_SetUserData(parser.get(), &builder);
  XML_SetReturnNSTriplet(parser.get(), 1);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetEntityDeclHandler(parser.get(), on_entity_decl);
  // No external entity handler is installed and parameter entities stay off: nothing
  // outside the text is ever read.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  XML_Status status = XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
  if (status != XML_STATUS_OK || !builder.root) {
    std::string why = !builder.refusal.empty() ? builder.refusal
                                               : XML_ErrorString(XML_GetErrorCode(parser.get()));
    throw_lua_error("Invalid XML: " + why + " at line " +
                    std::to_string(XML_GetCurrentLineNumber(parser.get())));
  }
  return std::move(*builder.root);
}

void xml_to_lua_table(lua_State* L, const XmlElement& element) {
  ensure_stack(L, 5);
  newtable(L);                            // [.., e]
  pushstring(L, "name");
  pushstring(L, element.name);
  settable(L, -3);
  pushstring(L, "text");
  pushstring(L, element.text);
  settable(L, -3);
  pushstring(L, "children");              // [.., e, "children"]
  newtable(L);                            // [.., e, "children", c]
  std::int64_t i = 0;
  for (const XmlElement& child : element.children) {
    ensure_stack(L, 2);
    StackValue<std::int64_t>::push(L, ++i); // [.., e, "children", c, i]
    xml_to_lua_table(L, child);             // [.., e, "children", c, i, child]
    settable(L, -3);                        // [.., e, "children", c]
  }
  settable(L, -3);                        // [.., e]
}

} // namespace Scripting
