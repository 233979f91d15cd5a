// The link builder through its script function: addresses kept or reduced to their path,
// the query encoding, and each refused address or argument with its script error.
#include "Scripting/LinkBuilder.hpp"

#include "Scripting/ScriptTestKit.hpp"

#include "Scripting/Guard.hpp"
#include "support/LuaChunks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The script's result of raw_make_href(args), or "error: " + the error message.
std::string href_of(lua_State* L, const std::string& args) {
  // The arguments are pasted in as Lua source, so a row can pass several values, nil or a table.
  // The pcall turns a refusal into text instead of ending the chunk. A call that succeeded with
  // nil or false would fall through to the "or" side.
  const std::string code = "local ok, r = pcall(raw_make_href, " + args + ")\n"
                           "result = ok and r or ('error: ' .. r)";
  const std::string failure = testsupport::run_chunk(L, code);
  // This prefix differs from "error: ", so a row whose Lua source is itself broken cannot pass for
  // a refusal that the test expects.
  if (!failure.empty()) return "chunk failed: " + failure;
  Scripting::getfield(L, "result");
  std::string result = Scripting::tobytestring(L, -1);
  // Balances the getfield above, so the rows that share one state do not pile results on its
  // stack.
  Scripting::pop(L, 1);
  return result;
}

TEST(MakeHref, BuildsTheLinkOrNamesTheRefusedAddress) {
  Scripting::OwnedLuaState owned = Scripting::newstate();
  lua_State* L = owned.get();
  Scripting::openlibs(L);
  Scripting::register_guarded_function(L, "raw_make_href", Scripting::raw_make_href);
  // Put in front of the expected text of the refusals: the guard names the function and the kind
  // of error before the message itself.
  const std::string failed = "error: Vestral exception in raw_make_href: Lua error: ";
  struct Row {
    const char* name;
    const char* args;
    // A std::string, unlike the other fields, because the refusal rows build their text from
    // `failed`.
    std::string expected;
  };
  // Without a table, or with nil, the address comes back whole. With a table, even an empty one,
  // just the path is kept and "?" is added, so {} gives "/a.php?". Lua reads "\233" as decimal,
  // which is byte E9. The number 5 is taken as the text "5" and fails as an address, while a table
  // already fails the type check.
  const Row rows[] = {
      {"address alone", R"("/inventory.php")", "/inventory.php"},
      {"nil parameters", R"("/inventory.php", nil)", "/inventory.php"},
      {"one pair", R"("/inv_use.php", {{key="whichitem", value="1"}})", "/inv_use.php?whichitem=1"},
      {"pairs in order", R"("/a.php", {{key="b", value="2"}, {key="a", value="1"}})", "/a.php?b=2&a=1"},
      {"blank and ampersand", R"("/a.php", {{key="v", value="a b&c"}})", "/a.php?v=a+b%26c"},
      {"brackets in a name", R"("/a.php", {{key="x[]", value="1"}})", "/a.php?x%5B%5D=1"},
      {"percent sign", R"("/a.php", {{key="p", value="50%"}})", "/a.php?p=50%25"},
      {"high byte and quote", R"("/a.php", {{key="q", value="\233\""}})", "/a.php?q=%E9%22"},
      {"hash in a value", R"("/a.php", {{key="m", value="x#y#z"}})", "/a.php?m=x%23y%23z"},
      {"empty table", R"("/a.php", {})", "/a.php?"},
      {"absolute address kept whole", R"("http://g.example:8080/b.php")", "http://g.example:8080/b.php"},
      {"absolute address with parameters", R"("http://g.example/b.php", {{key="a", value="1"}})", "/b.php?a=1"},
      {"fragment kept", R"("/c.php#top")", "/c.php#top"},
      {"fragment dropped with parameters", R"("/c.php#top", {{key="a", value="1"}})", "/c.php?a=1"},
      {"query in the address", R"("http://g.example/b.php?x=1")",
       failed + "make_href error: unknown url http://g.example/b.php?x=1"},
      {"lone question mark", R"("/b.php?", {})", failed + "make_href error: unknown url /b.php?"},
      {"relative path", R"("inventory.php")", failed + "make_href error: unknown url inventory.php"},
      {"number address", "5", failed + "make_href error: unknown url 5"},
      {"not a URI", R"("a b")", failed + R"(make_href error: unknown url "a b")"},
      {"address of a wrong type", "{}", failed + "Wrong paramater 1"},
      {"parameters of a wrong type", R"("/a.php", "x")",
       failed + "ERROR: param 2 not a table parameter (TSTRING)"},
      {"bad parameter element", R"("/a.php", {{key="a", value=1}})",
       failed + "Table keys/values are not strings: (TSTRING,TNUMBER)"},
  };
  for (const Row& row : rows) EXPECT_EQ(href_of(L, row.args), row.expected) << row.name;
}

TEST(MakeHref, RegisteredForAnInstanceIsTimedUnderItsName) {
  scripttest::ScriptKit kit;
  Scripting::OwnedLuaState owned = Scripting::newstate();
  lua_State* L = owned.get();
  Scripting::openlibs(L);
  // This registration takes the context, which is where the timing line goes; the test above
  // registers the function without one and so checks no log.
  Scripting::register_raw_make_href(L, kit.ref);
  EXPECT_EQ(href_of(L, R"("/a.php", {{key="k", value="v"}})"), "/a.php?k=v");
  const auto lines = kit.log_lines("lua-log.txt");
  // ASSERT stops the test here if the log is empty, since the next line reads lines[0].
  ASSERT_EQ(lines.size(), 1u);
  // The measured time changes from run to run, so just the end of the line is compared.
  EXPECT_TRUE(lines[0].ends_with("ms] raw_make_href")) << lines[0];
}

} // namespace
