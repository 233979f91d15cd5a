// The local pages: the form-token guard (which parameter counts, wrong, missing and empty
// tokens, a failing status), the script-cache reset, the log page over a temporary log
// directory, and the settings endpoint (its actions, the state it writes, what it hands
// to the printer step, and the failures that leave everything unchanged).
#include "server/LocalPages.hpp"

#include "KoL/Json.hpp"
#include "KoL/QuillaneException.hpp"
#include "charstate/StateTables.hpp"
#include "server/ResponseBuilders.hpp"

#include "support/StateSession.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Server;
using testsupport::failure_of;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string token = "0123456789abcdef0123456789abcdef";
// The full body of a refused request; the guard answers with this page instead of throwing.
const std::string error_page = "Invalid pwd field" + std::string(troubleshooting_footer);

// Builds a status answer around the given form token. The token goes through the JSON writer, so
// quotes or backslashes in it are escaped before the text is parsed again.
KoL::JsonRef status_with_pwd(const std::string& pwd) {
  const std::string text = R"({"status":{"name":"Testplayer","ascensions":"12","turnsplayed":"4567",)"
                           R"("daysthisrun":"3","pwd":)" +
                           KoL::write_json(KoL::JsonValue::string(pwd)) + "}}";
  return std::make_shared<const KoL::JsonValue>(KoL::parse_json(text).value());
}

// Holds a request record filled with what these pages use. The status function and the submit
// function refer back to the fixture, so a test can change status_ at any moment and the next
// status lookup sees it.
class LocalPagesTest : public ::testing::Test {
protected:
  void SetUp() override {
    ref_.state_valid = true;
    // Scripts start out blocked, so a test that finds the flag cleared knows the page did it.
    ref_.globalstuff.lua_blocked = KoL::make_flag(true);
    ref_.globalstuff.timing_depth = KoL::make_counter(0);
    ref_.processingstuff.statusfunc = [this](const KoL::RefType&) { return status_; };
    ref_.otherstuff.connection.cookie = "PHPSESSID=abc123";
    auto& session = ref_.otherstuff.sessiondata;
    session.lua_script_cache = KoL::make_shared_cell<KoL::ScriptCache>();
    session.state_holder = KoL::make_shared_cell<std::shared_ptr<CharState::LoadedState>>();
    // Counts the queued database actions without running them: the tests check that a write was
    // asked for, not its effect in a file.
    session.statedb_submit = [this](const KoL::RefType&, KoL::DbAction) { ++queued_; };
    CharState::StateTables tables;
    tables.session = {{"x", "1"}, {"y", "2"}};
    session.state_holder->set(std::make_shared<CharState::LoadedState>(
        CharState::StateKey{"Testplayer", 13, 3, "digest"}, std::move(tables)));
    status_ = status_with_pwd(token);
    // Reset here because one test calls SetUp again for each of its rows.
    queued_ = 0;
  }

  // Reads the holder afresh at each call, so it sees a state object that a page has put in place
  // of the one from SetUp.
  CharState::StateTable held_session() { return ref_.otherstuff.sessiondata.state_holder->get()->tables().session; }

  // Stands in for the printer step. It checks what every caller must hand over: the same request
  // record, equal requested and retrieved addresses, and no headers. It then records the call and
  // marks the page text with "printed:", so a response body shows whether it came through here.
  PrinterStepFn printer() {
    return [this](const KoL::RefType& ref, const KoL::Uri& requested, const KoL::Uri& retrieved, const Headers& headers,
                  const std::optional<KoL::FormParams>& params, const std::string& page) {
      EXPECT_EQ(&ref, &ref_);
      EXPECT_EQ(requested, retrieved);
      EXPECT_TRUE(headers.empty());
      printed_.push_back({requested.text(), params, page});
      return make_html_response("printed:" + page, requested.text());
    };
  }

  struct Printed {
    std::string uri;
    std::optional<KoL::FormParams> params;
    std::string page;
  };

  KoL::RefType ref_;
  KoL::JsonRef status_;
  int queued_ = 0;
  std::vector<Printed> printed_;
};

// ---------------------------------------------------------------------------------------
// The guard

TEST_F(LocalPagesTest, GuardLetsThroughOnlyTheRightFirstPwd) {
  // This address carries a wrong token on purpose. The first row still passes, so the guard goes
  // by the parameters handed to it and not by the address.
  const KoL::Uri uri = KoL::Uri::parse("/custom-settings?pwd=x");
  // The first pwd parameter decides, even when a right one follows. The last row has an empty
  // token on both sides: they are equal, yet the guard must refuse, or a status without a token
  // would let everybody in.
  struct Row {
    const char* name;
    KoL::FormParams params;
    std::string status_pwd;
    bool passes;
  } rows[] = {
      {"right token", {{"pwd", token}}, token, true},
      {"wrong token", {{"pwd", "nope"}}, token, false},
      {"token with a tail", {{"pwd", token + "0"}}, token, false},
      {"no pwd at all", {{"which", "a"}}, token, false},
      {"query wins over form (right first)", {{"pwd", token}, {"pwd", "wrong"}}, token, true},
      {"query wins over form (wrong first)", {{"pwd", "wrong"}, {"pwd", token}}, token, false},
      {"name compared exactly", {{"PWD", token}}, token, false},
      {"empty token guards nothing", {{"pwd", ""}}, "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    status_ = status_with_pwd(row.status_pwd);
    int ran = 0;
    const PageAction page = [&ran] {
      ++ran;
      return make_html_response("the page", "/");
    };
    // The guard returns an action to run later, not a finished response. When a page was given
    // there is an answer in either case, the page itself or the error page, and the counter shows
    // that a refused page never ran.
    const std::optional<PageAction> answer = check_pwd_param(ref_, uri, row.params, page);
    ASSERT_TRUE(answer.has_value());
    const KoL::HttpResponse response = (*answer)();
    EXPECT_EQ(ran, row.passes ? 1 : 0);
    // A refusal also carries status 200, so the body is what tells the two outcomes apart.
    EXPECT_EQ(response.code.number(), 200);
    EXPECT_EQ(response.body, row.passes ? "the page" : error_page);

    // "No page" (the automation path) stays "no page" when the check passes.
    const std::optional<PageAction> nothing = check_pwd_param(ref_, uri, row.params, std::nullopt);
    EXPECT_EQ(nothing.has_value(), !row.passes);
    if (nothing) {
      EXPECT_EQ((*nothing)().body, error_page);
    }
  }
}

// A status that cannot be read is not turned into the error page. The exception comes out of the
// check itself, since the returned action is never run here.
TEST_F(LocalPagesTest, GuardRaisesAFailedStatus) {
  ref_.processingstuff.statusfunc = [](const KoL::RefType&) -> KoL::JsonRef {
    throw KoL::QuillaneException::not_logged_in();
  };
  EXPECT_EQ(failure_of([&] { check_pwd_param(ref_, KoL::Uri::parse("/custom-logs"), {{"pwd", token}}, std::nullopt); }),
            "Not logged in");
}

// ---------------------------------------------------------------------------------------
// Script-cache reset

TEST_F(LocalPagesTest, ClearingTheCacheEmptiesItAndUnblocksScripts) {
  // The cache needs an entry beforehand, otherwise finding it empty afterwards would prove
  // nothing.
  auto box = std::make_shared<KoL::LuaInstanceBox>();
  ref_.otherstuff.sessiondata.lua_script_cache->set(
      KoL::ScriptCache{{{"scripts/printer.lua", KoL::ScriptKind::PRINTER}, box}});
  const KoL::HttpResponse response =
      clear_lua_script_cache_page(KoL::Uri::parse("/custom-clear-lua-script-cache?pwd=" + token), ref_);
  EXPECT_TRUE(ref_.otherstuff.sessiondata.lua_script_cache->get().empty());
  EXPECT_FALSE(ref_.globalstuff.lua_blocked->load());
  EXPECT_EQ(response.code.number(), 200);
  EXPECT_EQ(response.body, "Cleared Lua script cache.");
  ASSERT_EQ(response.headers.size(), 2u);
  EXPECT_EQ(response.headers[0].name, "Content-Type");
  EXPECT_EQ(response.headers[1].name, "Cache-Control");
}

// ---------------------------------------------------------------------------------------
// Log page

TEST_F(LocalPagesTest, LogPageListsLogsAndRefusesUnlistedNames) {
  // The process id keeps test processes running at the same time apart, and the removal clears
  // what an earlier process with the same id may have left.
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("quillane-localpages-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  setenv("QUILLANE_DIRECTORY", base.c_str(), 1);
  std::filesystem::create_directories(base / "logs" / "raw");
  // An empty file is enough, because the list goes by file names.
  std::ofstream(base / "logs" / "raw" / "Testplayer-12.ascension-log.sqlite3") << "";

  const KoL::Uri uri = KoL::Uri::parse("/custom-logs?pwd=" + token);
  const KoL::HttpResponse list = custom_logs_page(uri, {{"pwd", token}});
  EXPECT_EQ(list.code.number(), 200);
  EXPECT_NE(list.body.find("Testplayer-12"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find(token), std::string::npos) << "links carry the form token";

  // One name tries to climb out of the directory and the other is well formed but has no file;
  // both are refused. The helper returns "no failure" when nothing was thrown, so any other text
  // means an exception.
  EXPECT_NE(failure_of([&] { custom_logs_page(uri, {{"pwd", token}, {"which", "../../etc/passwd"}}); }), "no failure");
  EXPECT_NE(failure_of([&] { custom_logs_page(uri, {{"pwd", token}, {"which", "Otherplayer-1"}}); }), "no failure");

  std::filesystem::remove_all(base);
  unsetenv("QUILLANE_DIRECTORY");
}

// ---------------------------------------------------------------------------------------
// Settings

TEST_F(LocalPagesTest, SettingsActions) {
  const CharState::StateTable untouched = {{"x", "1"}, {"y", "2"}};
  struct Row {
    const char* name;
    KoL::FormParams request_params;
    CharState::StateTable session_after;
    std::string failure; // empty: the printer page follows
  } rows[] = {
      {"no action", {{"pwd", token}}, untouched, ""},
      {"set a variable",
       {{"pwd", token}, {"action", "set state"}, {"stateset", "session"}, {"name", "x"}, {"value", "5"}},
       {{"x", "5"}, {"y", "2"}},
       ""},
      {"add a variable",
       {{"pwd", token}, {"action", "set state"}, {"stateset", "session"}, {"name", "z"}, {"value", "a b"}},
       {{"x", "1"}, {"y", "2"}, {"z", "a b"}},
       ""},
      {"empty value deletes",
       {{"pwd", token}, {"action", "set state"}, {"stateset", "session"}, {"name", "x"}, {"value", ""}},
       {{"y", "2"}},
       ""},
      {"value missing: nothing changes",
       {{"pwd", token}, {"action", "set state"}, {"stateset", "session"}, {"name", "x"}},
       untouched,
       ""},
      {"stateset missing: nothing changes", {{"action", "set state"}, {"name", "x"}, {"value", "5"}}, untouched, ""},
      {"first of each name counts",
       {{"action", "set state"}, {"stateset", "session"}, {"name", "y"}, {"name", "x"}, {"value", "7"}, {"value", "8"}},
       {{"x", "1"}, {"y", "7"}},
       ""},
      {"unknown action",
       {{"action", "delete"}, {"stateset", "session"}, {"name", "x"}, {"value", ""}},
       untouched,
       "Internal error: Custom settings action not recognized: delete"},
      {"action letter case matters",
       {{"action", "Set state"}, {"stateset", "session"}, {"name", "x"}, {"value", "9"}},
       untouched,
       "Internal error: Custom settings action not recognized: Set state"},
      {"kind without a table",
       {{"action", "set state"}, {"stateset", "request"}, {"name", "x"}, {"value", "9"}},
       untouched,
       "Internal error: Invalid state table type: request"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An earlier row may have changed the held table and the queue counter, so both are built
    // anew. SetUp does not touch printed_, which is therefore cleared separately.
    SetUp();
    printed_.clear();
    const KoL::Uri uri = KoL::Uri::parse("/custom-settings");
    const std::optional<KoL::FormParams> form = row.request_params;
    if (row.failure.empty()) {
      const KoL::HttpResponse response = custom_settings_page(uri, form, row.request_params, ref_, printer());
      // The settings page hands a placeholder text to the printer step and returns what that step
      // makes of it.
      EXPECT_EQ(response.body, "printed:Empty page.");
      ASSERT_EQ(printed_.size(), 1u);
      EXPECT_EQ(printed_[0].uri, "/custom-settings");
      EXPECT_EQ(printed_[0].params, form);
    } else {
      EXPECT_EQ(failure_of([&] { custom_settings_page(uri, form, row.request_params, ref_, printer()); }), row.failure);
      // A failed action must end the request before the printer step, so no page suggests that the
      // setting was saved.
      EXPECT_TRUE(printed_.empty());
    }
    // Checked for failing rows too: a refused action leaves the held table as it was.
    EXPECT_EQ(held_session(), row.session_after);
    // A change also queues its SQL for the state database; no change queues nothing.
    EXPECT_EQ(queued_ > 0, row.session_after != untouched);
  }
}

TEST_F(LocalPagesTest, SettingsWithoutReadableStateFailsAndGivesNoPage) {
  ref_.state_valid = false;
  // The same kind of request succeeds in the table test above, so the failure here comes from
  // state_valid alone.
  const KoL::FormParams params = {{"action", "set state"}, {"stateset", "session"}, {"name", "x"}, {"value", "5"}};
  EXPECT_EQ(failure_of([&] { custom_settings_page(KoL::Uri::parse("/custom-settings"), params, params, ref_, printer()); }),
            "Internal error: Invalid state while trying to read");
  // The state is read before the printer step is reached, so neither a page nor a changed table
  // may result.
  EXPECT_TRUE(printed_.empty());
  ref_.state_valid = true;
  EXPECT_EQ(held_session(), (CharState::StateTable{{"x", "1"}, {"y", "2"}}));
}

} // namespace
