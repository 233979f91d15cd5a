// Chat state and data-file readers: chat-state reads and writes (missing, stored, ordered,
// concurrent, refused files, no character), the whole-text rule of data files, the recipe
// text, the choice-spoiler and pulverize-group tables, and the XML text function.
#include "Scripting/ChatStateAndDataFiles.hpp"

#include "KoL/Console.hpp"
#include "KoL/Json.hpp"
#include "KoL/QuillaneException.hpp"
#include "Scripting/Guard.hpp"
#include "Scripting/HostFunction.hpp"
#include "support/LuaChunks.hpp"

#include "support/Files.hpp"
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

// A temporary working directory (data files) that is also the base directory (state).
class DataFilesTest : public ::testing::Test {
protected:
  // The working directory and QUILLANE_DIRECTORY belong to the whole process, so tests of this
  // fixture must not run side by side in one process. Both are set before the Lua state exists,
  // and TearDown undoes the steps.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "chatdata-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs the string's own writable buffer, and
    // pattern then holds the real path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
    fs::create_directories("cache/data");
    if (const char* old = std::getenv("QUILLANE_DIRECTORY")) old_env_ = old;
    ::setenv("QUILLANE_DIRECTORY", dir_.c_str(), 1);
    state_ = newstate();
    openlibs(L());
    // The guard turns a C++ exception into a Lua error that starts with "Vestral exception in" and
    // the name given here, so the expected texts in later tests depend on these names.
    Scripting::register_guarded_function(L(), "get_recipes", Scripting::get_recipes);
    Scripting::register_guarded_function(L(), "get_fallback_choicespoilers", Scripting::get_fallback_choicespoilers);
    Scripting::register_guarded_function(L(), "get_pulverize_groups", Scripting::get_pulverize_groups);
    Scripting::register_guarded_function(L(), "simplexmldata_to_table", Scripting::simplexmldata_to_table);
  }
  // The Lua state closes while its directory and variable still exist. The process leaves the
  // directory before removing it, since it would otherwise sit in a directory that is gone and
  // relative paths would fail.
  void TearDown() override {
    state_.reset();
    if (old_env_) ::setenv("QUILLANE_DIRECTORY", old_env_->c_str(), 1);
    else ::unsetenv("QUILLANE_DIRECTORY");
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  static Scripting::OwnedLuaState newstate() { return Scripting::newstate(); }
  static void openlibs(lua_State* L) { Scripting::openlibs(L); }
  lua_State* L() const { return state_.get(); }

  static void put(const fs::path& path, const std::string& text) { testsupport::write_file(path, text); }
  static std::string get(const fs::path& path) { return testsupport::read_file_or_empty(path); }
  // Runs `code`; "" or the Lua error text.
  std::string run(const std::string& code) { return testsupport::run_chunk(L(), code); }
  // Runs `code` that ends in "return <text>" and gives the text.
  std::string eval(const std::string& code) {
    // On failure pcall leaves the error and on success the one requested result; either way one
    // value is read from the top and popped, so the stack is as before. The ERROR prefix keeps a
    // failure apart from a returned text.
    EXPECT_EQ(Scripting::loadstring(L(), code), 0);
    if (Scripting::pcall(L(), 0, 1, 0) != 0) {
      std::string e = Scripting::error_text(L(), -1);
      Scripting::pop(L(), 1);
      return "ERROR: " + e;
    }
    std::string text = Scripting::error_text(L(), -1);
    Scripting::pop(L(), 1);
    return text;
  }

  fs::path dir_;
  fs::path old_cwd_;
  std::optional<std::string> old_env_;
  Scripting::OwnedLuaState state_;
};

// A context whose api.php status names the character `name`.
KoL::RefType character(const std::string& name) {
  KoL::RefType ref;
  // The name goes into the JSON unescaped, so callers must not pass quotes or backslashes.
  KoL::JsonParseResult parsed = KoL::parse_json(R"({"status": {"name": ")" + name + R"(", "pwd": "tok"}})");
  if (!parsed.ok()) throw std::runtime_error("bad JSON in test");
  // Copies of the context share this one parsed answer. It is const, so the threads in the
  // concurrency test can read it at once.
  auto answer = std::make_shared<const KoL::JsonValue>(std::move(parsed).value());
  ref.processingstuff.statusfunc = [answer](const KoL::RefType&) { return answer; };
  return ref;
}

// ---------------------------------------------------------------------------------------
// Chat state

TEST_F(DataFilesTest, ChatStateMissingFileAnswersEmptyAndCreatesNothing) {
  KoL::ConsoleCapture console;
  EXPECT_EQ(Scripting::get_chat_state(character("Quux"), "x"), "");
  EXPECT_EQ(console.lines(), Lines{"State file chat-Quux.state does not already exist."});
  EXPECT_FALSE(fs::exists(dir_ / "state/chat-Quux.state"));
}

// The file holds one map in value notation with a line feed after it, so its pairs are sorted by
// key and not by time: writing x, b, a and x again leaves a, b and x, with x replaced by 3. The
// first write also has to end up with a state directory, since SetUp creates cache/data alone.
TEST_F(DataFilesTest, ChatStateStoresReplacesAndKeepsOrder) {
  KoL::ConsoleCapture console;
  const KoL::RefType quux = character("Quux");
  Scripting::set_chat_state(quux, "x", "1");
  EXPECT_EQ(get(dir_ / "state/chat-Quux.state"), "fromList [(\"x\",\"1\")]\n");
  EXPECT_EQ(Scripting::get_chat_state(quux, "x"), "1");
  Scripting::set_chat_state(quux, "b", "2");
  Scripting::set_chat_state(quux, "a", "1");
  Scripting::set_chat_state(quux, "x", "3");
  EXPECT_EQ(get(dir_ / "state/chat-Quux.state"), "fromList [(\"a\",\"1\"),(\"b\",\"2\"),(\"x\",\"3\")]\n");
  // Another character has a file of its own.
  EXPECT_EQ(Scripting::get_chat_state(character("Other"), "x"), "");
}

TEST_F(DataFilesTest, ChatStateThroughTypedFunctions) {
  KoL::ConsoleCapture console;
  const KoL::RefType quux = character("Quux");
  Scripting::register_typed_function(L(), "set_chat_state", std::function<void(std::string, std::string)>(
      [quux](std::string key, std::string value) { Scripting::set_chat_state(quux, key, value); }));
  Scripting::register_typed_function(L(), "get_chat_state", std::function<std::string(std::string)>(
      [quux](std::string key) { return Scripting::get_chat_state(quux, key); }));
  // The doubled backslash hands Lua the escape \0, so the value is the three bytes v, zero, w. It
  // has to survive the call, the file and the way back. A void function gives the script nil.
  EXPECT_EQ(eval("local r = set_chat_state('k', 'v\\0w') return tostring(r == nil)"), "true");
  EXPECT_EQ(eval("return get_chat_state('k') == 'v\\0w' and 'same' or 'differs'"), "same");

  // A file that is not a map: the call fails with the display text, the file stays.
  put(dir_ / "state/chat-Quux.state", "garbage");
  const std::string error = run("set_chat_state('k', 'z')");
  EXPECT_NE(error.find("Internal error: "), std::string::npos) << error;
  // A write that cannot read the old map must fail before it touches the file, or the stored bytes
  // would be lost.
  EXPECT_EQ(get(dir_ / "state/chat-Quux.state"), "garbage");
}

TEST_F(DataFilesTest, ChatStateWithoutCharacterFails) {
  // The status function throws, so no name is known and both calls must pass the exception on
  // instead of choosing a file.
  KoL::RefType ref;
  ref.processingstuff.statusfunc = [](const KoL::RefType&) -> KoL::JsonRef {
    throw KoL::QuillaneException::not_logged_in();
  };
  EXPECT_THROW(Scripting::get_chat_state(ref, "x"), KoL::QuillaneException);
  EXPECT_THROW(Scripting::set_chat_state(ref, "x", "1"), KoL::QuillaneException);
  // A name that cannot be a file name is refused before any file is touched.
  EXPECT_THROW(Scripting::set_chat_state(character("../x"), "x", "1"), KoL::QuillaneException);
  EXPECT_FALSE(fs::exists(dir_ / "x.state"));
}

// A write changes one entry of a shared map file, so two unsynchronised writers could both read
// the old map, and the later one would drop the other's key. Four threads with ten keys of their
// own must leave all 40.
TEST_F(DataFilesTest, ConcurrentChatStateWritesLoseNothing) {
  KoL::ConsoleCapture console;
  const KoL::RefType quux = character("Quux");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while threads start; quux may be a reference since
    // it outlives the joins below.
    threads.emplace_back([&quux, t] {
      for (int i = 0; i < 10; ++i)
        Scripting::set_chat_state(quux, std::to_string(t) + "-" + std::to_string(i), "v");
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(Scripting::get_chat_state(quux, std::to_string(t) + "-" + std::to_string(i)), "v");
}

// ---------------------------------------------------------------------------------------
// Data files

TEST_F(DataFilesTest, WholeTextRuleOfDataFiles) {
  struct Row {
    const char* name;
    std::string text;
    bool reads;
  };
  const Row rows[] = {
      {"bare value", R"([("a","1")])", true},
      {"one line feed", "[(\"a\",\"1\")]\n", true},
      {"blank before", " [(\"a\",\"1\")]", true},
      {"two line feeds", "[(\"a\",\"1\")]\n\n", false},
      {"blank and line feed", "[(\"a\",\"1\")] \n", false},
      {"trailing garbage", "[(\"a\",\"1\")]x", false},
      {"empty file", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    put("cache/data/test-file", row.text);
    KoL::ConsoleCapture console;
    if (row.reads) {
      EXPECT_EQ(Scripting::read_data_file<Scripting::ParamList>("cache/data/test-file"),
                (Scripting::ParamList{{"a", "1"}}));
      EXPECT_TRUE(console.lines().empty());
      continue;
    }
    try {
      Scripting::read_data_file<Scripting::ParamList>("cache/data/test-file");
      ADD_FAILURE() << "no failure";
    } catch (const KoL::QuillaneException& e) {
      EXPECT_EQ(e.display(), "Internal error: Failed to read data file: cache/data/test-file");
    }
    // The unread text reaches the console as a single entry, line feeds included, while the
    // exception names the path alone.
    EXPECT_EQ(console.lines(), (Lines{"=== ERROR ===", "Error reading data file: cache/data/test-file",
                                      row.text, "=== ERROR ==="}));
  }
}

TEST_F(DataFilesTest, RecipesTextUnchanged) {
  // Carriage returns, a control byte, a byte that is not valid UTF-8 and the missing final line
  // feed must come through: recipes are passed on as raw bytes, without the whole-text rule.
  const std::string text = "line 1\r\nline 2\n\n\x01\xff end";
  put(Scripting::recipes_path, text);
  EXPECT_EQ(eval("return get_recipes()"), text);
}

TEST_F(DataFilesTest, MissingDataFilesReachTheScriptThroughTheGuard) {
  for (const char* name : {"get_recipes", "get_fallback_choicespoilers", "get_pulverize_groups"}) {
    SCOPED_TRACE(name);
    KoL::ConsoleCapture console;
    const std::string error = run(std::string(name) + "()");
    EXPECT_EQ(error.rfind(std::string("Vestral exception in ") + name + ": ", 0), 0u) << error;
    // This check has to be fatal, since the next line indexes the first entry.
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_EQ(console.lines()[0].rfind(std::string("ERROR: Lua error in ") + name + ": ", 0), 0u);
  }
}

TEST_F(DataFilesTest, ChoiceSpoilers) {
  struct Row {
    const char* name;
    std::string file;
    std::string expected; // the table as the Lua dump below writes it, or the error
  };
  // This entry serves both as input and as part of the expected error: x3 is no integer, and the
  // message must repeat the entry in notation. The entry before it in that row is good, yet the
  // whole call fails.
  const std::string entry_x3 = R"([("choice number","x3"),("spoilers","[\"A\"]")])";
  // The spoilers value is a JSON list inside a notation text, so it is decoded twice: the notation
  // turns \" into a quote, then ["A","B"] gives the two texts. Within an entry the first choice
  // number counts (7, not 8), while among entries with the same number the later one replaces the
  // earlier.
  const Row rows[] = {
      {"one entry", R"([[("choice number","3"),("spoilers","[\"A\",\"B\"]")]])", "3=A,B;"},
      {"empty list", "[]\n", ""},
      {"other pairs ignored, first pair counts",
       R"([[("x","y"),("choice number","7"),("spoilers","[]"),("choice number","8")]])", "7=;"},
      {"same number twice: the later replaces",
       R"([[("choice number","3"),("spoilers","[\"A\"]")],[("choice number","3"),("spoilers","[\"B\"]")]])",
       "3=B;"},
      {"number not an integer", "[[(\"choice number\",\"1\"),(\"spoilers\",\"[]\")]," + entry_x3 + "]",
       "Vestral exception in get_fallback_choicespoilers: Internal error: Invalid choice spoiler, id: " +
           entry_x3},
      {"spoilers missing", R"([[("choice number","3")]])",
       R"(Vestral exception in get_fallback_choicespoilers: Internal error: Invalid choice spoiler, id: [("choice number","3")])"},
      {"spoilers not a list of texts", R"([[("choice number","3"),("spoilers","A")]])",
       R"(Vestral exception in get_fallback_choicespoilers: Internal error: Invalid choice spoiler, id: [("choice number","3"),("spoilers","A")])"},
      {"trailing garbage",
       R"([[("choice number","3"),("spoilers","[]")]] x)",
       "Vestral exception in get_fallback_choicespoilers: Internal error: Failed to read data file: "
       "cache/data/choice-spoilers"},
  };
  const char* dump = R"(
    local t = get_fallback_choicespoilers()
    local keys = {}
    for k in pairs(t) do keys[#keys + 1] = k end
    table.sort(keys)
    local out = ''
    for _, k in ipairs(keys) do
      out = out .. k .. '=' .. table.concat(t[k], ',') .. ';'
    end
    return out)";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    put(Scripting::choice_spoilers_path, row.file);
    KoL::ConsoleCapture console;
    const std::string got = eval(dump);
    EXPECT_EQ(got, row.expected.rfind("Vestral", 0) == 0 ? "ERROR: " + row.expected : row.expected);
  }
}

TEST_F(DataFilesTest, PulverizeGroups) {
  struct Row {
    const char* name;
    std::string file;
    std::string expected;
  };
  const char* failed =
      "ERROR: Vestral exception in get_pulverize_groups: Internal error: Failed to read data file: "
      "cache/data/pulverize-groups";
  // Items come out as a set: each number is a key with the value true, so 3,1,3 prints as 1,3. The
  // groups themselves stay a list in file order, and an empty one is kept. A blank at the end or a
  // fraction fails the whole file.
  const Row rows[] = {
      {"empty list", "[]", "0"},
      {"two groups", "[(\"A\",[3,1,3]),(\"B\",[])]\n", "2|A:1,3|B:"},
      {"negative numbers and extra parentheses", "[((\"C\",[-2,(5)]))]", "1|C:-2,5"},
      {"blank at the end", "[(\"A\",[1])] ", failed},
      {"a fraction", "[(\"A\",[1.5])]", failed},
  };
  // The two arguments must have no effect on the result. Item keys are sorted here because pairs
  // visits them in no fixed order.
  const char* dump = R"(
    local t = get_pulverize_groups(1, 'ignored')
    local out = tostring(#t)
    for i, g in ipairs(t) do
      local items = {}
      for k, v in pairs(g.items) do assert(v == true) items[#items + 1] = k end
      table.sort(items)
      out = out .. '|' .. g.label .. ':' .. table.concat(items, ',')
    end
    return out)";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    put(Scripting::pulverize_groups_path, row.file);
    KoL::ConsoleCapture console;
    EXPECT_EQ(eval(dump), row.expected);
  }
}

TEST_F(DataFilesTest, XmlTextToTable) {
  // The text of an element joins its own pieces around a child: x and z give xz, and y stays with
  // the child. The prefix remains in the name p:b, and the attribute is not copied, so b.k is nil.
  EXPECT_EQ(eval(R"(
    local e = simplexmldata_to_table('<a>x<p:b xmlns:p="u" k="v">y</p:b>z</a>')
    local b = e.children[1]
    return e.name .. '|' .. e.text .. '|' .. #e.children .. '|' .. b.name .. '|' .. b.text .. '|' ..
           #b.children .. '|' .. tostring(b.k))"),
            "a|xz|1|p:b|y|0|nil");
  KoL::ConsoleCapture console;
  EXPECT_EQ(run("simplexmldata_to_table({})"),
            "Vestral exception in simplexmldata_to_table: Lua error: Wrong paramater 1");
  const std::string error = run("simplexmldata_to_table('no element here')");
  EXPECT_EQ(error.rfind("Vestral exception in simplexmldata_to_table: Lua error: Invalid XML", 0), 0u) << error;
}

} // namespace
