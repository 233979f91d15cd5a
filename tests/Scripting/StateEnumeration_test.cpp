// State enumeration, item information and version texts: the enumerated names per kind,
// the refusal before state is readable, the item request started at once and answered to
// every callback call from one load, the version check's rows, and one latest-version
// fetch from the loopback game double.
#include "Scripting/StateEnumeration.hpp"

#include "Scripting/ScriptTestKit.hpp"

#include "KoL/Login.hpp"
#include "KoL/PageRequest.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "charstate/StateTables.hpp"
#include "support/FakeGame.hpp"
#include "support/LuaChunks.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using scripttest::ScriptKit;

// Each test builds a kit with the session reference, registers the functions under test in a fresh
// Lua state and runs a chunk whose own asserts check the results; an empty text from run_chunk
// means they all held. The C++ side then checks what Lua can't see, such as log lines, console
// lines, requested addresses and the requests that reached the game double. The kit is declared
// before the Lua state in these tests, so the state, whose functions were registered with the
// kit's reference, is destroyed first. Page loads are either held back and answered by hand or
// served over loopback.
struct FreshLua {
  Scripting::OwnedLuaState owned = Scripting::newstate();
  lua_State* L = owned.get();
  FreshLua() { Scripting::openlibs(L); }
};

// Puts the given tables into the session's shared cell under a fixed key, as if a state had been
// loaded. The enumeration tests look at names alone, so the key's values don't matter to them.
void hold_tables(KoL::RefType& ref, CharState::StateTables tables) {
  ref.otherstuff.sessiondata.state_holder = KoL::make_shared_cell<std::shared_ptr<CharState::LoadedState>>(
      std::make_shared<CharState::LoadedState>(CharState::StateKey{"Me", 1, 1, "sid"}, std::move(tables)));
}

TEST(EnumerateState, ListsTheNamesOfEachKind) {
  ScriptKit kit;
  CharState::StateTables tables;
  // Given in reverse so that the sorted result can't come from insertion order. Sorting is by
  // byte, which puts "B" before "fight.x" in the day table.
  tables.session = {{"b", "2"}, {"a", "1"}};
  tables.day = {{"fight.x", "v"}, {"B", "v"}};
  hold_tables(kit.ref, tables);
  FreshLua lua;
  Scripting::register_quillanecore_enumerate_state(lua.L, kit.ref);
  // The count of 5 shows that kinds without entries are still present, as empty tables, so a
  // script can index any kind without a nil check.
  EXPECT_EQ(testsupport::run_chunk(lua.L, R"(
    local s = quillanecore_enumerate_state()
    local n = 0
    for k, v in pairs(s) do n = n + 1 end
    assert(n == 5, n)
    assert(#s.request == 0 and next(s.request) == nil)
    assert(#s.session == 2 and s.session[1] == "a" and s.session[2] == "b")
    assert(next(s.character) == nil and next(s.ascension) == nil)
    assert(#s.day == 2 and s.day[1] == "B" and s.day[2] == "fight.x")
  )"),
            "");
  const auto lines = kit.log_lines("lua-log.txt");
  ASSERT_EQ(lines.size(), 1u);
  // The line starts with a measured duration that differs from run to run, so only its end is
  // compared.
  EXPECT_TRUE(lines[0].ends_with("ms] quillanecore_enumerate_state")) << lines[0];
}

TEST(EnumerateState, RefusedBeforeStateIsAvailable) {
  ScriptKit kit(false);
  // Tables are held even here, so the refusal must come from the kit's state being marked
  // unavailable and not from missing data.
  hold_tables(kit.ref, {});
  FreshLua lua;
  Scripting::register_quillanecore_enumerate_state(lua.L, kit.ref);
  KoL::ConsoleCapture console;
  EXPECT_EQ(testsupport::run_chunk(lua.L, R"(
    local ok, message = pcall(quillanecore_enumerate_state)
    assert(not ok)
    assert(message == "Vestral exception in quillanecore_enumerate_state: Lua error: " ..
                      "Error: Trying to enumerate state before state is available.", message)
  )"),
            "");
  // The script's pcall catches the error, yet the guard has already printed its line to the
  // console.
  EXPECT_EQ(console.lines().size(), 1u);
}

// A page function whose answers the test releases by hand, one outcome box per load.
struct HeldPages {
  std::vector<std::string> asked;
  std::vector<std::shared_ptr<KoL::PageHandle::OutcomeBox>> boxes;

  void install(KoL::RefType& ref) {
    // The function stored in the reference captures this object, so it must outlive each page load
    // made through that reference.
    ref.processingstuff.getpage = [this](const KoL::RefType&, const KoL::Uri& uri,
                                         const std::optional<KoL::FormParams>&, bool) {
      asked.push_back(uri.text());
      // Address and box are appended in the same call, so index i names the same load in both
      // lists. The handle shares the box, which lets a later put reach a handle that was already
      // given out.
      boxes.push_back(std::make_shared<KoL::PageHandle::OutcomeBox>());
      return KoL::PageHandle(boxes.back());
    };
  }
  void answer(std::size_t i, const std::string& body) {
    // at() throws for a load that was never started, so a wrong index fails the test instead of
    // writing out of bounds.
    boxes.at(i)->put({nullptr,
                      std::make_shared<const KoL::PageResult>(
                          KoL::PageResult{body, KoL::Uri::parse("http://g/api.php"), {}, 200}),
                      nullptr});
  }
};

TEST(GetApiItemidInfo, StartsAtOnceAndAnswersEveryCallbackFromOneLoad) {
  ScriptKit kit;
  HeldPages pages;
  pages.install(kit.ref);
  FreshLua lua;
  Scripting::register_get_api_itemid_info(lua.L, kit.ref);
  // The id may be a number or a numeric string. Both callbacks are kept in globals because the
  // second chunk needs them.
  ASSERT_EQ(testsupport::run_chunk(lua.L, "first = get_api_itemid_info(25)\nsecond = get_api_itemid_info('7')"), "");
  // Both loads were started before any answer was in.
  ASSERT_EQ(pages.asked.size(), 2u);
  // The middle of the address holds the client identification, so the test pins just the parts on
  // either side of it.
  EXPECT_TRUE(pages.asked[0].starts_with("/api.php?what=item&for=")) << pages.asked[0];
  EXPECT_TRUE(pages.asked[0].ends_with("&format=json&id=25")) << pages.asked[0];
  EXPECT_TRUE(pages.asked[1].ends_with("&format=json&id=7")) << pages.asked[1];
  // Answered in reverse order: if callbacks took whichever answer came first, first() would return
  // "seven".
  pages.answer(1, R"({"name": "seven", "id": "7"})");
  pages.answer(0, R"({"name": "twenty-five", "power": 100, "tags": ["a", "b"]})");
  // The two calls return different tables with the same content, so a script that changes one
  // result does not affect the next. Arguments to the callback are ignored.
  EXPECT_EQ(testsupport::run_chunk(lua.L, R"(
    local a, b = first(), first("ignored")
    assert(a ~= b and a.name == "twenty-five" and b.name == "twenty-five")
    assert(a.power == 100 and a.tags[2] == "b")
    assert(second().name == "seven")
  )"),
            "");
  EXPECT_EQ(pages.asked.size(), 2u) << "callbacks make no further request";
  // Only the registered function is timed; its callbacks are not.
  EXPECT_EQ(kit.log_lines("lua-log.txt").size(), 2u);
}

TEST(GetApiItemidInfo, FailuresComeWithTheCallback) {
  ScriptKit kit;
  HeldPages pages;
  pages.install(kit.ref);
  FreshLua lua;
  Scripting::register_get_api_itemid_info(lua.L, kit.ref);
  KoL::ConsoleCapture console;
  // A bad id fails in the call itself, before a load starts. A bad answer can't be known yet, so
  // get_api_itemid_info(3) succeeds and the error waits for its callback.
  ASSERT_EQ(testsupport::run_chunk(lua.L, R"(
    local ok, message = pcall(get_api_itemid_info, {})
    assert(not ok and message == "Vestral exception in get_api_itemid_info: Lua error: Wrong paramater 1", message)
    callback = get_api_itemid_info(3)
  )"),
            "");
  ASSERT_EQ(pages.asked.size(), 1u) << "a bad id makes no request";
  pages.answer(0, "<html>not json</html>");
  // The error names the callback, not the function that made it. The plain search must return 1,
  // so the message has to start with this text, while the parser's own wording after it stays
  // open.
  EXPECT_EQ(testsupport::run_chunk(lua.L, R"(
    local ok, message = pcall(callback)
    assert(not ok)
    assert(message:find("Vestral exception in get_api_itemid_info_callback: Error loading API: ", 1, true) == 1, message)
  )"),
            "");
}

TEST(VersionText, AcceptsOneLineOfVersionCharacters) {
  struct Row {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Sits exactly on the length limit; the next row adds one character and is refused.
  const std::string hundred(100, '1');
  // Accepted text comes back unchanged, including its one optional line feed, and anything else
  // becomes "?". A version line inside a longer page does not count, so an HTML error page is
  // never shown as a version.
  const Row rows[] = {
      {"plain", "3.16", "3.16"},
      {"dashes and letters", "1.0-rc.2b", "1.0-rc.2b"},
      {"one line feed kept", "3.16\n", "3.16\n"},
      {"100 characters", hundred, hundred},
      {"101 characters", hundred + "1", "?"},
      {"blank inside", "3.16 beta", "?"},
      {"carriage return", "3.16\r\n", "?"},
      {"empty", "", "?"},
      {"only a line feed", "\n", "?"},
      {"two line feeds", "3.16\n\n", "?"},
      {"a page with a version line", "<html>\n3.16", "?"},
      {"version then more lines", "3.16\nmore", "?"},
      {"high byte", "3.16\xE9", "?"},
  };
  for (const Row& row : rows) EXPECT_EQ(Scripting::validate_version_text(row.text), row.expected) << row.name;
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An unset variable and an empty one are different states, so the absent case is restored by
    // unsetting.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after someone else had set it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(VersionText, LatestIsFetchedWithTheProductTokenOnEveryCall) {
  ScopedEnv address("QUILLANE_LATEST_VERSION_ADDRESS", "http://versions.invalid/quillane/latest-version");
  std::vector<std::string> seen;
  // Stands in for the network and records what it was asked. Two identical entries afterwards show
  // that the second call fetched again and did not reuse the first answer.
  const Scripting::VersionFetch fetch = [&](const std::string& user_agent, const KoL::Uri& uri) {
    seen.push_back(user_agent + " " + uri.text());
    return std::string("9.9\n");
  };
  EXPECT_EQ(Scripting::latest_version_text(fetch), "9.9\n");
  EXPECT_EQ(Scripting::latest_version_text(fetch), "9.9\n");
  const std::string expected = KoL::quillane_version_string() + " http://versions.invalid/quillane/latest-version";
  EXPECT_EQ(seen, (std::vector<std::string>{expected, expected}));
  const Scripting::VersionFetch failing = [](const std::string&, const KoL::Uri&) -> std::string {
    throw KoL::QuillaneException::internal("doHTTPreq[refused]");
  };
  // A failed fetch reaches the caller as an exception; it is not turned into the "?" that marks an
  // unusable text.
  EXPECT_THROW(Scripting::latest_version_text(failing), KoL::QuillaneException);
}

TEST(VersionText, ScriptFunctionsAgainstTheLoopbackSite) {
  ScriptKit kit;
  const std::filesystem::path fixtures = std::filesystem::current_path() / "site";
  std::filesystem::create_directories(fixtures / "quillane");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the game double serves it.
  std::ofstream(fixtures / "quillane" / "latest-version") << "0.2-test\n";
  testsupport::FakeGameOptions options;
  options.fixture_dir = fixtures.string();
  testsupport::FakeGame game(options);
  ScopedEnv address("QUILLANE_LATEST_VERSION_ADDRESS", game.base_url() + "/quillane/latest-version");
  // Used here to remember the old value. The plain unsetenv after it then removes the variable
  // altogether, and the destructor puts the old state back.
  ScopedEnv no_proxy("QUILLANE_USE_PROXY_SERVER", "");
  ::unsetenv("QUILLANE_USE_PROXY_SERVER");

  FreshLua lua;
  Scripting::register_get_current_quillane_version(lua.L, kit.ref);
  Scripting::register_get_latest_quillane_version(lua.L, kit.ref);
  // The doubled backslash leaves \n for Lua to read, so the script compares against a real line
  // feed: the fetched text is not trimmed.
  EXPECT_EQ(testsupport::run_chunk(lua.L, "assert(get_current_quillane_version() == '" +
                                              KoL::quillane_version_number() +
                                              "')\n"
                                              "assert(get_latest_quillane_version() == '0.2-test\\n')"),
            "");
  const auto requests = game.requests();
  ASSERT_EQ(requests.size(), 1u) << "the current version needs no request";
  EXPECT_NE(requests[0].find("/quillane/latest-version HTTP/1.0\", \"method\": \"GET\""), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("[\"User-Agent\", \"" + KoL::quillane_version_string() + "\"]"), std::string::npos)
      << requests[0];
}

} // namespace
