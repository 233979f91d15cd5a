// The printer step: skipped script, rewritten page, script failure with the red box and the
// footer, caller's headers before the builder's own, the red error box itself.
#include "server/Printer.hpp"

#include "datafiles/RedErrorBox.hpp"

#include "Scripting/ScriptTestKit.hpp"

#include <gtest/gtest.h>

namespace {

// The registration callback does nothing, so the scripts run without functions from the host;
// those below need just their argument and Lua's own error().
const Scripting::ScriptHost no_functions{[](lua_State*, KoL::ScriptKind, const KoL::RefType&) {}};
const Server::HeaderPairs caller_headers = {{"Set-Cookie", "a=1"}, {"Location", "/main.php"}};

// Sends the same request and form for each row, so the expected texts follow from these values and
// the script alone.
KoL::HttpResponse print(scripttest::ScriptKit& kit, const std::string& page) {
  return Server::run_printer_with(no_functions, kit.ref, KoL::Uri::parse("/login.php?x=1"),
                                  KoL::Uri::parse("/main.php"), caller_headers, KoL::FormParams{{"f", "2"}}, page);
}

TEST(Printer, Cases) {
  struct Row {
    const char* name;
    bool skip;
    const char* script; // nullptr: no script file at all
    std::string body_start;
    bool footer;
  };
  // In the rewritten row, requestpath gives "/login.php", path gives "/main.php", and
  // raw_input_params lists the query's x=1 before the form's f=2. The wrong-shape script returns a
  // table where text is expected, which is reported like an error.
  const Row rows[] = {
      {"skipped", true, nullptr, "<html>page</html>", false},
      {"rewritten", false, "return function(i) return i.requestpath .. i.path .. i.raw_input_params end\n",
       "/login.php/main.php[(\"x\",\"1\"),(\"f\",\"2\")]", false},
      {"script error", false, "return function() error('bad') end\n",
       "<pre style=\"color: red\">printer.lua error: error running code (scripts/printer.lua):", true},
      {"wrong shape", false, "return function() return {} end\n",
       "<pre style=\"color: red\">printer.lua error: Lua printer call error, return values = [Nothing]", true},
  };
  for (const Row& row : rows) {
    scripttest::ScriptKit kit;
    kit.ref.skip_printer = row.skip;
    // The skipped row has no script file and still succeeds, so skipping must come before the
    // script is looked up; MissingScriptIsRaised shows what happens otherwise.
    if (row.script) kit.write("scripts/printer.lua", row.script);
    const KoL::HttpResponse answer = print(kit, "<html>page</html>");
    EXPECT_EQ(answer.code.number(), 200) << row.name;
    EXPECT_EQ(answer.body.substr(0, row.body_start.size()), row.body_start) << row.name << ": " << answer.body;
    // The original page survives when the script is skipped or fails, but a successful script
    // replaces it.
    EXPECT_EQ(answer.body.find("<html>page</html>") != std::string::npos, row.skip || row.footer) << row.name;
    EXPECT_EQ(answer.body.find("quillane-troubleshooting") != std::string::npos, row.footer) << row.name;
    // The comparison covers order as well. Location stays in the list although the status is 200.
    const KoL::HeaderList expected = {{"Set-Cookie", "a=1"},
                                      {"Location", "/main.php"},
                                      {"Content-Type", "text/html; charset=UTF-8"},
                                      {"Cache-Control", "no-cache"}};
    EXPECT_EQ(answer.headers, expected) << row.name;
    if (!row.skip) {
      EXPECT_EQ(kit.count_sections("printing: /login.php?x=1"), 1u) << row.name;
    }
    EXPECT_EQ(kit.count_sections("making response"), 1u) << row.name;
  }
}

TEST(Printer, MissingScriptIsRaised) {
  scripttest::ScriptKit kit;
  // Unlike an error inside the script, an absent script isn't turned into a red box: the exception
  // reaches the caller.
  EXPECT_ANY_THROW(print(kit, "page"));
}

TEST(RedErrorBox, Placement) {
  const std::string game = "<html><body>x<div style='overflow: auto'><center><table>y</table></body></html>\n";
  EXPECT_EQ(DataFiles::add_error_to_page("m", ""), "<pre style=\"color: red\">m</pre>");
  // In this page the box goes directly before the overflow div, wrapped in a centred table; the
  // empty page above gets the bare pre element.
  const std::string boxed = DataFiles::add_error_to_page("m", game);
  EXPECT_EQ(boxed, "<html><body>x<center><table width=95%><tr><td><pre style=\"color: red\">m</pre></td></tr>"
                   "</table></center><br><div style='overflow: auto'><center><table>y</table></body></html>\n");
  // Bytes outside ASCII pass through unchanged.
  const std::string bytes = std::string("\x80\xff\0z", 4);
  // The explicit length of 4 keeps the zero byte and the z behind it, which construction from a
  // plain C string would cut off. With no game markup to place it by, the box goes in front.
  EXPECT_EQ(DataFiles::add_error_to_page("m", bytes), "<pre style=\"color: red\">m</pre>" + bytes);
}

} // namespace
