// Tests of XML documents as nested Lua tables: names with prefixes, own text with CDATA,
// nesting, and documents that must be refused.
#include "Scripting/Guard.hpp"
#include "Scripting/ScriptValues.hpp"
#include "Scripting/XmlElements.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"

#include <gtest/gtest.h>

namespace Scripting {
namespace {

// The element as a compact text: name[text](children...).
std::string shape(const XmlElement& e) {
  // Own text is written before the children, so the position of a child within the text is not
  // visible: <a>x<b>y</b>z</a> gives a[xz](b[y]()).
  std::string out = e.name + "[" + e.text + "](";
  for (std::size_t i = 0; i < e.children.size(); ++i) out += (i ? "," : "") + shape(e.children[i]);
  return out + ")";
}

TEST(XmlElementsTest, DocumentsBecomeElementTrees) {
  // Text pieces are joined across children, comments and CDATA, and whitespace is kept: two pieces
  // around <b/> give "\n \n". Names keep a prefix but not the namespace address. The latin-1 row's
  // single byte E9 must come out as the UTF-8 pair C3 A9.
  struct Row {
    const char* name;
    const char* xml;
    const char* shape;
  } rows[] = {
      {"text around a child", "<a>x<b>y</b>z</a>", "a[xz](b[y]())"},
      {"prefix kept, attributes dropped", "<p:item xmlns:p='urn:x' id='1'/>", "p:item[]()"},
      {"default namespace gives the local name", "<r xmlns='urn:y'><c/></r>", "r[](c[]())"},
      {"CDATA is text", "<a><![CDATA[<not> & markup]]></a>", "a[<not> & markup]()"},
      {"references resolved", "<a>&lt;&amp;&#65;&#x3bb;</a>", "a[<&A\xCE\xBB]()"},
      {"whitespace between children", "<a>\n <b/>\n</a>", "a[\n \n](b[]())"},
      {"empty element", "<e></e>", "e[]()"},
      {"declaration and comment", "<?xml version='1.0'?><!-- c --><a>t<!-- c2 -->u</a>", "a[tu]()"},
      {"latin-1 document becomes UTF-8", "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>", "a[\xC3\xA9]()"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(shape(parse_xml_document(r.xml)), r.shape);
  }
}

TEST(XmlElementsTest, MalformedOrHostileDocumentsAreRefused) {
  // A thousand start tags and no end tag. The expected error is the depth one, so the limit has to
  // act while elements open and not after the whole document has been read.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<a>";
  // Entity declarations are refused as such, whether the entity is internal or names a file, so no
  // declared entity is ever expanded. The five predefined ones and numeric references still work,
  // as the test above shows.
  const char* rows[] = {
      "",
      "<a><b></a>",
      "<a>",
      "text only",
      "<a/><b/>",
      "<u:a/>",                                                           // undeclared prefix
      "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",                         // entity declaration
      "<!DOCTYPE a [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><a>&e;</a>", // external entity
      "<a>&undefined;</a>",
  };
  for (const char* xml : rows) {
    SCOPED_TRACE(xml);
    EXPECT_THROW(parse_xml_document(xml), KoL::QuillaneException);
  }
  try {
    parse_xml_document(deep);
    FAIL();
  } catch (const KoL::QuillaneException& e) {
    EXPECT_NE(e.field().find("nesting deeper"), std::string::npos) << e.field();
  }
  // An empty element one level too deep: stopped in its start handler, its end is reported
  // anyway and must not close its parent.
  std::string at_limit;
  // Opens exactly as many elements as are allowed, so the <b/> appended below is the first one
  // over the limit.
  for (int i = 0; i < xml_max_depth; ++i) at_limit += "<a>";
  try {
    parse_xml_document(at_limit + "<b/>");
    FAIL();
  } catch (const KoL::QuillaneException& e) {
    EXPECT_NE(e.field().find("nesting deeper"), std::string::npos) << e.field();
  }
  try {
    parse_xml_document("<a>\n<b></a>");
    FAIL();
  } catch (const KoL::QuillaneException& e) {
    EXPECT_EQ(e.field(), "Invalid XML: mismatched tag at line 2");
  }
}

TEST(XmlElementsTest, ElementTablesInLua) {
  OwnedLuaState state = newstate();
  lua_State* L = state.get();
  openlibs(L);
  register_guarded_function(L, "tojson", tojson);
  StackValue<XmlElement>::push(L, parse_xml_document("<a>x<p:b xmlns:p='u'>y</p:b>z<c/></a>"));
  // Takes the table off the stack and stores it as the global that the chunk reads.
  setfield(L, "doc");
  ASSERT_EQ(loadstring(L, "r = tojson(doc)"), 0);
  ASSERT_EQ(pcall(L, 0, 0, 0), 0) << error_text(L, -1);
  getfield(L, "r");
  // An element without children still has a children field, an empty table, and tojson writes that
  // as {} and not []. Scripts can therefore loop over children without testing for nil.
  EXPECT_EQ(tostring(L, -1),
            R"({"children":[{"children":{},"name":"p:b","text":"y"},{"children":{},"name":"c","text":""}],)"
            R"("name":"a","text":"xz"})");
  pushnil(L);
  try {
    StackValue<XmlElement>::peek(L, -1);
    FAIL();
  } catch (const KoL::QuillaneException& e) {
    EXPECT_STREQ(e.what(), "Lua error: ERROR: Attempting to peek an Element from Lua");
  }
}

} // namespace
} // namespace Scripting
