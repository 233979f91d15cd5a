// Tests of the log-parser host and the functions it gives the parsing script: the readers
// of "pageloads" (results, absent results, refused column names, row shapes, statements
// never left open), set_log_info, get_url_path, the strict JSON result and the console
// lines of a run, script failures, and the reading of scripts/parselog.lua.
//
// Scripts are inline; each one reports what it saw by returning it, so a case is one row
// (script, expected JSON text).
#include "datafiles/LogParser.hpp"

#include "KoL/Console.hpp"
#include "KoL/Json.hpp"
#include "KoL/Util.hpp"
#include "Scripting/HostFunction.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using DataFiles::AscensionLogInfo;
using DataFiles::ParseResult;

// Apart from idx, time, sessionid and requestedurl the columns may be NULL, so a row can lack its
// retrieved URL, parameters or page text, and the reader tests depend on such gaps. SQLite stores
// an INTEGER PRIMARY KEY as an integer even when it is bound as text, so idx is an integer column
// although Row carries it as a string.
constexpr const char* create_pageloads =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT "
    "NOT NULL, statusbefore TEXT, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid "
    "TEXT NOT NULL, requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

// An empty optional is stored as NULL, which the readers treat differently from text: asking for a
// NULL column gives the script no result at all.
struct Row {
  std::string idx;
  std::string requestedurl;
  std::optional<std::string> retrievedurl;
  std::optional<std::string> parameters;
  std::optional<std::string> pagetext;
};

// An in-memory log database with the rows given.
Database::Database log_database(const std::vector<Row>& rows) {
  // Opening ":memory:" makes a new, separate database each time, so no rows pass from one test to
  // another, and the rows last just as long as this connection.
  Database::Database db = Database::open(":memory:");
  KoL::do_db_exec(db, create_pageloads);
  for (const Row& row : rows)
    KoL::do_db_exec(db,
                    "INSERT INTO pageloads(idx, time, sessionid, requestedurl, retrievedurl, parameters, "
                    "pagetext) VALUES(?, 't', 's', ?, ?, ?, ?);",
                    {row.idx, row.requestedurl, row.retrievedurl, row.parameters, row.pagetext});
  return db;
}

// Rows 1, 2 and 5, plus two rows of shapes the readers refuse (7 and 8).
Database::Database sample_log() {
  // Numbers 3, 4 and 6 are left out on purpose: the missing-row cases ask for rows 3 and 4. Row 1
  // has a parameter in each source so that precedence shows, row 5 has a parameters text that
  // cannot be read, row 7 has a blank in its requested URL, and row 8 has a NULL retrieved URL.
  return log_database({
      {"1", "/fight.php?a=1&b=2", "/fight.php?a=3", "[(\"b\",\"4\")]", "page one"},
      {"2", "/main.php", "/main.php", std::nullopt, "two"},
      {"5", "http://www.example.test/x.php?q=a+b%21", "/x.php", "not a list", std::nullopt},
      {"7", "/a b.php", "/b.php", std::nullopt, std::nullopt},
      {"8", "/c.php", std::nullopt, std::nullopt, std::nullopt},
  });
}

// With a null second argument sqlite3_next_stmt gives the first prepared statement of the
// connection, so a null answer means that each one has been finalized. A reader that left one
// open, for example when leaving through an error, would be caught here.
bool no_statement_open(Database::Database& db) { return sqlite3_next_stmt(db.raw(), nullptr) == nullptr; }

// The json member may be null in tests that expect the run to throw and so have no result to
// compare.
struct ScriptCase {
  const char* name;
  const char* script;
  const char* json;
};

TEST(LogParserFunctions, ReadersAnswerWhatTheTableHolds) {
  // The select('#', f()) form counts the values f returned, so a function with no result gives 0
  // where an explicit nil would give 1. For row 1 the requested URL gives a=1 and b=2, the
  // retrieved URL replaces a with 3, and the stored parameters replace b with 4, hence
  // {"a":"3","b":"4"}.
  const ScriptCase cases[] = {
      {"all row numbers, ascending", "return get_log_lines()", "[1,2,5,7,8]"},
      {"text column", "return {get_line_text(1, 'pagetext')}", "[\"page one\"]"},
      {"column name in other letter case", "return {get_line_text(2, 'PageText')}", "[\"two\"]"},
      {"missing row gives no result", "return {select('#', get_line_text(3, 'pagetext'))}", "[0]"},
      {"NULL gives no result", "return {select('#', get_line_text(2, 'parameters'))}", "[0]"},
      {"integer column gives no result", "return {select('#', get_line_text(1, 'idx'))}", "[0]"},
      {"numeric text is a row number", "return {get_line_text('2', 'requestedurl')}", "[\"/main.php\"]"},
      {"stored parameters win over retrieved, retrieved over requested",
       "return get_line_allparams(1)", "{\"a\":\"3\",\"b\":\"4\"}"},
      {"no queries, no parameters: empty table", "return {n = next(get_line_allparams(2)) == nil}",
       "{\"n\":true}"},
      {"absolute URL query decoded; unreadable parameters ignored", "return get_line_allparams(5)",
       "{\"q\":\"a b!\"}"},
      {"missing row: no table", "return {select('#', get_line_allparams(4))}", "[0]"},
      {"relative URL path", "return {get_url_path('/main.php?x=1')}", "[\"/main.php\"]"},
      {"bare file name", "return {get_url_path('main.php')}", "[\"main.php\"]"},
      {"empty text", "return {get_url_path('')}", "[\"\"]"},
      {"absolute URL", "return {get_url_path('http://h.test:80/a/b?c#d')}", "[\"/a/b\"]"},
      {"not a URI: no result", "return {select('#', get_url_path('a b'))}", "[0]"},
  };
  Database::Database db = sample_log();
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps the lines of one run out of the next and out of the test
    // output.
    KoL::ConsoleCapture console;
    const ParseResult result = DataFiles::run_parselog_code(db, c.script);
    EXPECT_EQ(result.json, c.json);
    // None of these scripts calls set_log_info, so a record here would mean that a reader had set
    // one.
    EXPECT_FALSE(result.info.has_value());
    EXPECT_TRUE(no_statement_open(db));
  }
}

TEST(LogParserFunctions, EmptyLogGivesAnEmptyTable) {
  Database::Database db = log_database({});
  KoL::ConsoleCapture console;
  // The script returns the type and the length instead of the table itself, so that an empty table
  // is told apart from no result without depending on how an empty table is written as JSON.
  EXPECT_EQ(DataFiles::run_parselog_code(db, "local t = get_log_lines() return {type(t), #t}").json,
            "[\"table\",0]");
}

TEST(LogParserFunctions, FailuresBecomeLuaErrorsNamingTheFunction) {
  // Null error and console mark the case whose message ends in wording from the URL parser; there
  // the test compares the fixed start and leaves the rest open.
  struct Case {
    const char* name;
    const char* call;
    const char* error; // the Lua error the script sees
    const char* console;
  };
  // Two forms of message appear. A failure inside the function puts its text in parentheses and is
  // logged as "Lua IOerror", while a wrong argument follows a colon and is logged as "Lua error".
  // The unknown column holds SQL text, so the case also shows that the name is refused and quoted
  // back instead of being run.
  const Case cases[] = {
      {"unknown column", "get_line_text(1, 'pagetext; DROP TABLE pageloads')",
       "Vestral exception in get_line_text (get_line_text: no pageloads column named "
       "\"pagetext; DROP TABLE pageloads\")",
       "ERROR: Lua IOerror in get_line_text: get_line_text: no pageloads column named "
       "\"pagetext; DROP TABLE pageloads\""},
      {"row number not a number", "get_line_text('x', 'pagetext')",
       "Vestral exception in get_line_text: Lua error: Wrong paramater 1",
       "ERROR: Lua error in get_line_text: Lua error: Wrong paramater 1"},
      {"stored URL that does not parse", "get_line_allparams(7)", nullptr, nullptr},
      {"row without a retrieved URL", "get_line_allparams(8)",
       "Vestral exception in get_line_allparams (get_line_allparams: a pageloads row has no "
       "requested and retrieved URL texts)",
       "ERROR: Lua IOerror in get_line_allparams: get_line_allparams: a pageloads row has no "
       "requested and retrieved URL texts"},
      {"URL argument missing", "get_url_path()",
       "Vestral exception in get_url_path: Lua error: Wrong paramater 1",
       "ERROR: Lua error in get_url_path: Lua error: Wrong paramater 1"},
  };
  Database::Database db = sample_log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KoL::ConsoleCapture console;
    // The pcall catches the error inside the script, so the run itself succeeds and returns
    // {false, message}. Without it the run would end as a script failure with empty JSON, and the
    // message could not be compared.
    const std::string script =
        std::string("local ok, e = pcall(function() return ") + c.call + " end) return {ok, e}";
    const ParseResult result = DataFiles::run_parselog_code(db, script);
    // One line comes from the failing function and one is the "json length" line of the successful
    // run. The assertion also guards the indexing below.
    ASSERT_EQ(console.lines().size(), 2u) << result.json;
    if (c.error != nullptr) {
      EXPECT_EQ(result.json, "[false," + KoL::write_json(KoL::JsonValue::string(c.error)) + "]");
      EXPECT_EQ(console.lines()[0], c.console);
    } else {
      // Calling rfind with position 0 tests for a prefix: it can match at the very start or not at
      // all.
      EXPECT_EQ(result.json.rfind("[false,\"Vestral exception in get_line_allparams: ", 0), 0u) << result.json;
      EXPECT_EQ(console.lines()[0].rfind("ERROR: Lua error in get_line_allparams: ", 0), 0u);
    }
    EXPECT_TRUE(no_statement_open(db));
  }
  // Nothing was run against the table, and the database still closes cleanly.
  EXPECT_EQ(KoL::do_db_query(db, "SELECT count(*) FROM pageloads;").at(0).at(0), std::optional<std::string>("5"));
  EXPECT_NO_THROW(Database::close(db));
}

TEST(LogParserFunctions, SetLogInfoKeepsTheLastCallAndOnlyTheKeyDigest) {
  struct Case {
    const char* name;
    const char* script;
    std::optional<AscensionLogInfo> info;
  };
  // Three cases share this expected record: the second of two calls, the numbers given as text,
  // and the call followed by two bad ones.
  const AscensionLogInfo second{42, "Second", 7, KoL::get_md5("key2")};
  // In the last case the first pcall fails because 'x' is not a number and the second because the
  // key is missing. Both come after a good call, so a function that stored fields before checking
  // all arguments would leave 'Other' or 5 in the record.
  const Case cases[] = {
      {"never called", "return 1", std::nullopt},
      {"one call", "set_log_info(1234567, 'Bob', 12, 'abc') return 1",
       AscensionLogInfo{1234567, "Bob", 12, KoL::get_md5("abc")}},
      {"two calls: the second wins", "set_log_info(1, 'First', 3, 'key1') set_log_info(42, 'Second', 7, 'key2') return 1",
       second},
      {"numeric texts read as integers", "set_log_info('42', 'Second', '7', 'key2') return 1", second},
      {"a bad argument leaves the earlier record",
       "set_log_info(42, 'Second', 7, 'key2') pcall(set_log_info, 'x', 'Other', 9, 'k') "
       "pcall(set_log_info, 5, 'Other', 9) return 1",
       second},
  };
  Database::Database db = log_database({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KoL::ConsoleCapture console;
    const ParseResult result = DataFiles::run_parselog_code(db, c.script);
    EXPECT_EQ(result.json, "[1]");
    EXPECT_EQ(result.info, c.info);
  }
}

// ---------------------------------------------------------------------------------------
// The host

TEST(LogParserHost, LastResultBecomesStrictJson) {
  // The result must be an object or an array at the top, so scalars are wrapped: 'text' becomes
  // ["text"]. An explicit nil is a value and becomes [null], whereas a script that returns nothing
  // makes the call throw. Of several values the last one counts.
  const ScriptCase cases[] = {
      {"table of string keys: an object", "return {b = 2, a = 'x'}", "{\"a\":\"x\",\"b\":2}"},
      {"array", "return {1, 'two', true}", "[1,\"two\",true]"},
      {"string: wrapped in an array", "return 'text'", "[\"text\"]"},
      {"number: wrapped", "return 2.5", "[2.5]"},
      {"nil: wrapped", "return nil", "[null]"},
      {"two values: the second only", "return {1}, 'second'", "[\"second\"]"},
      {"tojson and fromjson are there", "return fromjson(tojson({k = {1, 2}}))", "{\"k\":[1,2]}"},
  };
  Database::Database db = log_database({});
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    KoL::ConsoleCapture console;
    const ParseResult result = DataFiles::run_parselog_code(db, c.script);
    EXPECT_EQ(result.json, c.json);
    // The whole list is compared, so a successful run prints this single line. The length is that
    // of the final JSON with its wrapping: 'text' gives ["text"], which is 8 characters.
    EXPECT_EQ(console.lines(), std::vector<std::string>{"json length: " + std::to_string(result.json.size())});
  }
}

TEST(LogParserHost, ScriptSeesOnlyTheParserFunctions) {
  Database::Database db = log_database({});
  KoL::ConsoleCapture console;
  // The seven host functions report the type "userdata" although scripts call them like functions.
  // The three names after them must be nil in this state, and string.format shows that the
  // standard string library is loaded.
  const ParseResult result = DataFiles::run_parselog_code(db, R"(
    local t = {}
    for _, name in ipairs({'fromjson', 'tojson', 'get_log_lines', 'get_line_text',
                           'get_line_allparams', 'set_log_info', 'get_url_path',
                           'get_state', 'quillane_debug_print', 'quillane_stored_wrapped_function'}) do
      t[#t + 1] = type(_G[name])
    end
    t[#t + 1] = type(string.format)
    return t
  )");
  EXPECT_EQ(result.json,
            "[\"userdata\",\"userdata\",\"userdata\",\"userdata\",\"userdata\",\"userdata\",\"userdata\","
            "\"nil\",\"nil\",\"nil\",\"function\"]");
}

TEST(LogParserHost, ScriptFailuresGiveEmptyJsonAndFourLines) {
  struct Case {
    const char* name;
    const char* script;
    const char* message_part; // in the third line
    std::optional<AscensionLogInfo> info;
  };
  const AscensionLogInfo recorded{9, "Al", 2, KoL::get_md5("k")};
  // The syntax error shows up as a call on a string, because Lua leaves the load message on the
  // stack where the compiled chunk would be. The value 42, raised at level 0, stays a number
  // without a position prefix; it can still be turned into text, unlike the table raised in the
  // test of unconvertible results.
  const Case cases[] = {
      {"syntax error", "return {", "attempt to call a string value", std::nullopt},
      {"run-time error after set_log_info", "set_log_info(9, 'Al', 2, 'k') error('boom')", "boom", recorded},
      {"error raised by a registered function",
       "set_log_info(9, 'Al', 2, 'k') get_line_text(1, 'nope')", "no pageloads column named", recorded},
      {"numeric error value", "error(42, 0)", "42", std::nullopt},
  };
  Database::Database db = log_database({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KoL::ConsoleCapture console;
    const ParseResult result = DataFiles::run_parselog_code(db, c.script);
    EXPECT_EQ(result.json, "");
    // A record made before the error outlives the failure, while the JSON is empty. The log page
    // relies on this pair when it decides whether to upload.
    EXPECT_EQ(result.info, c.info);
    std::vector<std::string> lines = console.lines();
    // A registered function's guard adds its own "ERROR: " line first.
    if (!lines.empty() && lines.front().rfind("ERROR: ", 0) == 0) lines.erase(lines.begin());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "lualog error!");
    // Two values are on the stack at this point: the error handler below and the error value above
    // it.
    EXPECT_EQ(lines[1], "lualog error, top = 2");
    EXPECT_EQ(lines[2].rfind("lualog error: ", 0), 0u);
    EXPECT_NE(lines[2].find(c.message_part), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3].rfind("traceback: ", 0), 0u);
  }
}

TEST(LogParserHost, UnconvertibleResultsFailTheCallAfterClosingTheState) {
  // With no return value the handler is what gets converted, and it is a function, so this case
  // fails like the one that returns print. A table holding itself has no finite JSON text. The
  // last case shows that a record set earlier does not save the call when the error value is not
  // text.
  const ScriptCase cases[] = {
      {"nothing returned (the handler is on top)", "local x = 1", nullptr},
      {"a function", "return print", nullptr},
      {"a table holding itself", "local t = {} t.t = t return t", nullptr},
      {"an error value that is no text", "set_log_info(1, 'x', 1, 'k') error({})", nullptr},
  };
  Database::Database db = log_database({});
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the run and compared with the count after it, so the check holds even if
    // handles from elsewhere are alive.
    const std::size_t handles_before = Scripting::live_host_function_handles();
    KoL::ConsoleCapture console;
    EXPECT_ANY_THROW(DataFiles::run_parselog_code(db, c.script));
    for (const std::string& line : console.lines()) EXPECT_EQ(line.rfind("json length", 0), std::string::npos);
    // The state was closed: its seven functions are gone.
    EXPECT_EQ(Scripting::live_host_function_handles(), handles_before);
  }
}

// parse_ascension_log reads scripts/parselog.lua from the working directory.
class ParselogScriptFile : public ::testing::Test {
protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "quillane-logparser-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and pattern
    // holds the real directory name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    fs::current_path(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The process leaves the directory before it is deleted. The error_code overloads keep a
    // failed cleanup from throwing out of TearDown.
    fs::current_path(old_cwd_, ec);
    fs::remove_all(dir_, ec);
  }
  void write_script(const std::string& text) {
    fs::create_directories("scripts");
    // Opening an ofstream this way empties an existing file, so a second call replaces the script
    // instead of adding to it.
    std::ofstream("scripts/parselog.lua", std::ios::binary) << text;
  }

  fs::path old_cwd_;
  fs::path dir_;
};

TEST_F(ParselogScriptFile, ParseReadsTheScriptAnewEachTime) {
  Database::Database db = log_database({{"3", "/main.php", "/main.php", std::nullopt, "x"}});
  KoL::ConsoleCapture console;
  write_script("set_log_info(1, 'Bob', 4, 'key') return {lines = get_log_lines()}");
  ParseResult first = DataFiles::parse_ascension_log(db);
  EXPECT_EQ(first.json, "{\"lines\":[3]}");
  EXPECT_EQ(first.info, (AscensionLogInfo{1, "Bob", 4, KoL::get_md5("key")}));
  // The same database and process are used again, so a script text kept from the first call would
  // give {"lines":[3]} here instead of ["changed"].
  write_script("return 'changed'");
  EXPECT_EQ(DataFiles::parse_ascension_log(db).json, "[\"changed\"]");
}

TEST_F(ParselogScriptFile, MissingScriptFailsBeforeAnyLuaRuns) {
  Database::Database db = log_database({});
  KoL::ConsoleCapture console;
  // No write_script call was made, so the fresh directory has no scripts folder. The empty console
  // afterwards shows that neither a result line nor the lualog error lines were printed.
  EXPECT_ANY_THROW(DataFiles::parse_ascension_log(db));
  EXPECT_TRUE(console.lines().empty());
}

} // namespace
