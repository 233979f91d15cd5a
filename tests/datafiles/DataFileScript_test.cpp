// Data-file script host: clean runs, runtime and syntax errors with their console lines and
// raised texts, error values that are not text, the three host functions and their
// failures, the traceback global, the standard libraries, and reading the script file.
#include "datafiles/DataFileScript.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"

#include "support/Files.hpp"
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

// A temporary working directory for the scripts and the files they write.
class DataFileScriptTest : public ::testing::Test {
protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "datafilescript-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  static std::string get(const fs::path& path) { return testsupport::read_file_or_empty(path); }
  // Runs the code; the raised InternalError's field, or "" when it ran cleanly.
  static std::string run(const std::string& code) {
    try {
      DataFiles::run_update_datafiles_code(code);
      return "";
    } catch (const KoL::QuillaneException& e) {
      EXPECT_EQ(e.kind(), KoL::QuillaneException::Kind::InternalError);
      return e.field();
    }
  }

  fs::path dir_;
  fs::path old_cwd_;
};

TEST_F(DataFileScriptTest, CleanRunsPrintNothing) {
  for (const char* code : {"", "return 1, 'two', {}", "local x = tojson({a = 1})"}) {
    SCOPED_TRACE(code);
    KoL::ConsoleCapture console;
    EXPECT_EQ(run(code), "");
    EXPECT_TRUE(console.lines().empty());
  }
}

TEST_F(DataFileScriptTest, RuntimeErrorPrintsFourLinesAndRaises) {
  KoL::ConsoleCapture console;
  const std::string message = "[string \"local function f() error('boom') end f()\"]:1: boom";
  EXPECT_EQ(run("local function f() error('boom') end f()"), message);
  const Lines lines = console.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "luadatafile error!");
  EXPECT_EQ(lines[1], "luadatafile error, top = 2");
  EXPECT_EQ(lines[2], "luadatafile error: " + message);
  EXPECT_EQ(lines[3].rfind("traceback: \nstack traceback:", 0), 0u) << lines[3];
  EXPECT_NE(lines[3].find("in function 'f'"), std::string::npos) << lines[3];
}

TEST_F(DataFileScriptTest, SyntaxErrorRunsTheMessageAndRaisesTheCallError) {
  KoL::ConsoleCapture console;
  EXPECT_EQ(run("x = = 1"), "attempt to call a string value");
  const Lines lines = console.lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "luadatafileload error!");
  EXPECT_EQ(lines[1], "luadatafileload error, top = 2");
  EXPECT_EQ(lines[2], "luadatafileload error: [string \"x = = 1\"]:1: unexpected symbol near '='");
  EXPECT_EQ(lines[3], "luadatafile error!");
  EXPECT_EQ(lines[4], "luadatafile error, top = 2");
  EXPECT_EQ(lines[5], "luadatafile error: attempt to call a string value");
  EXPECT_EQ(lines[6].rfind("traceback: ", 0), 0u);
}

TEST_F(DataFileScriptTest, ErrorValuesThatAreNotText) {
  KoL::ConsoleCapture console;
  EXPECT_EQ(run("error(42, 0)"), "42");
  // A table cannot be read as text: the reader's failure, not InternalError.
  EXPECT_THROW(DataFiles::run_update_datafiles_code("error({})"), Scripting::UserError);
}

TEST_F(DataFileScriptTest, HostFunctionsAndStandardLibraries) {
  KoL::ConsoleCapture console;
  EXPECT_EQ(run(R"(
    local v = fromjson('{"a": [1, 2, {"b": "c"}]}')
    assert(v.a[3].b == 'c')
    assert(tojson({1, 2}) == '[1,2]')
    local e = simplexmldata_to_table('<list><bot name="x">one</bot><bot>two</bot></list>')
    assert(e.name == 'list' and #e.children == 2 and e.children[2].text == 'two')
    local f = assert(io.open('cache-out.txt', 'w'))
    f:write(os.date('!%Y', 0), string.rep('-', 2), table.concat({'a', 'b'}), math.floor(2.5))
    f:close()
  )"), "");
  EXPECT_EQ(get("cache-out.txt"), "1970--ab2");
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(DataFileScriptTest, HostFunctionFailuresAreLuaErrorsTheScriptCanCatch) {
  KoL::ConsoleCapture console;
  EXPECT_EQ(run(R"(
    local ok, e = pcall(simplexmldata_to_table, {})
    assert(not ok and e == 'Vestral exception in simplexmldata_to_table: Lua error: Wrong paramater 1', e)
    ok, e = pcall(fromjson, 'not json')
    assert(not ok and e:find('^Vestral exception in fromjson: '), e)
    ok, e = pcall(simplexmldata_to_table, 'text only')
    assert(not ok and e:find('^Vestral exception in simplexmldata_to_table: Lua error: Invalid XML'), e)
    -- errors caught by the script's own pcall do not pass through the run's handler
    assert(quillane_debug_traceback == nil)
  )"), "");
  const Lines lines = console.lines();
  ASSERT_EQ(lines.size(), 4u); // three guard lines and fromjson's own debug line
  EXPECT_EQ(lines[0], "ERROR: Lua error in simplexmldata_to_table: Lua error: Wrong paramater 1");

  // An uncaught host-function failure ends the run.
  const std::string message = run("simplexmldata_to_table({})");
  EXPECT_EQ(message, "Vestral exception in simplexmldata_to_table: Lua error: Wrong paramater 1");
}

TEST_F(DataFileScriptTest, TracebackGlobalHoldsTheLastHandledError) {
  KoL::ConsoleCapture console;
  // The handler records the traceback of the error that ends the run, which the host then
  // prints from the global.
  run("local function inner() error('deep') end inner()");
  const Lines lines = console.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find("inner"), std::string::npos);
}

TEST_F(DataFileScriptTest, ScriptFile) {
  KoL::ConsoleCapture console;
  // Missing: the file-open failure itself.
  EXPECT_THROW(DataFiles::run_update_datafiles_script(), std::system_error);
  fs::create_directories("scripts");
  std::ofstream("scripts/update-datafiles.lua") << "local f = io.open('made.txt', 'w') f:write('ok') f:close()";
  DataFiles::run_update_datafiles_script();
  EXPECT_EQ(get("made.txt"), "ok");
}

} // namespace
