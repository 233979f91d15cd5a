// The main request handler: the data-file update rule, the request parameter list, the
// dispatch to the local pages and the login (exact paths, the form-token guard on the
// first "pwd"), the logout store, the browser-request script's answer and failure, and a
// whole request against the game-server double through the real script host.
#include "server/MainHandler.hpp"

#include "KoL/Console.hpp"
#include "KoL/Util.hpp"
#include "KoL/TextLog.hpp"
#include "server/RequestState.hpp"
#include "server/ResponseBuilders.hpp"

#include "Scripting/ScriptTestKit.hpp"
#include "server/RequestRoadKit.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;

// The claim is checked by its return value and by what it leaves in the cell. The interval must be
// exceeded, not just reached: from 1,000,000 s, a call at 1,000,600 s is refused and the cell
// stays, while one at 1,000,600.001 s is granted and the cell takes that time. A clock that went
// back counts as too soon.
TEST(MainHandler, DataFileUpdateRule) {
  const KoL::TimePoint last = KoL::TimePoint(std::chrono::seconds(1'000'000));
  struct Row {
    const char* name;
    KoL::Clock::duration after;
    bool starts;
  };
  const Row rows[] = {
      {"first request after start", std::chrono::seconds(60000), true},
      {"exactly 600 s", std::chrono::seconds(600), false},
      {"600.001 s", std::chrono::milliseconds(600001), true},
      {"sooner", std::chrono::seconds(1), false},
      {"clock went back", -std::chrono::seconds(5), false},
  };
  for (const Row& row : rows) {
    std::atomic<KoL::TimePoint> cell{last};
    EXPECT_EQ(Server::claim_data_file_update(cell, last + row.after), row.starts) << row.name;
    // A refused claim must leave the old time in place. If it moved the cell, frequent requests
    // would keep pushing the next update away.
    EXPECT_EQ(cell.load(), row.starts ? last + row.after : last) << row.name;
  }
}

// Query pairs come first, then form pairs, and a repeated name is kept rather than merged. The
// order matters because the guard looks at the first "pwd": here that is X from the query, not Y
// from the form.
TEST(MainHandler, RequestParameterList) {
  using P = KoL::FormParams;
  EXPECT_EQ(Server::request_parameter_list(KoL::Uri::parse("/a.php?pwd=X&b=1"), P{{"pwd", "Y"}}),
            (P{{"pwd", "X"}, {"b", "1"}, {"pwd", "Y"}}));
  EXPECT_EQ(Server::request_parameter_list(KoL::Uri::parse("/a.php"), std::nullopt), P{});
  // A bare "?" adds no pair, while a form field with an empty value stays in the list.
  EXPECT_EQ(Server::request_parameter_list(KoL::Uri::parse("/a.php?"), P{{"c", ""}}), (P{{"c", ""}}));
}

// Services that name themselves in their answers; the guard lets "good" through.
struct Recorder {
  std::vector<std::string> calls;
  bool state_valid = false;

  // The loader and the store lambdas hold this, so the Recorder must outlive the services it hands
  // out. Because state_valid is read when the loader runs, it can be set any time before the
  // request.
  Server::MainHandlerServices services() {
    Server::MainHandlerServices s;
    s.update_data_files = [] {};
    // No functions are registered here, so scripts run with these services must manage with plain
    // Lua.
    s.script_host = Scripting::ScriptHost{[](lua_State*, KoL::ScriptKind, const KoL::RefType&) {}};
    s.load_request_state = [this](const KoL::RefType& r) {
      KoL::RefType loaded = r;
      loaded.state_valid = state_valid;
      return loaded;
    };
    // With a good pwd the guard hands back page just as it came, even if it is empty; otherwise it
    // answers with an action of its own that builds the error page.
    s.check_pwd = [](const KoL::RefType&, const KoL::Uri& uri, const KoL::FormParams& params,
                     std::optional<Server::PageAction> page) -> std::optional<Server::PageAction> {
      if (Server::lookup_param(params, "pwd") == std::optional<std::string>("good")) return page;
      // The uri is captured by value because the action is called after the guard has returned.
      return Server::PageAction([uri] { return Server::make_html_error_response("Invalid pwd field", uri.text()); });
    };
    auto page = [](const char* name) { return Server::make_html_response(name, ""); };
    s.clear_cache_page = [page](const KoL::Uri&, const KoL::RefType&) { return page("clear"); };
    s.logs_page = [page](const KoL::Uri&, const KoL::FormParams&) { return page("logs"); };
    s.settings_page = [page](const KoL::Uri&, const std::optional<KoL::FormParams>&, const KoL::FormParams&,
                             const KoL::RefType&) { return page("settings"); };
    // The name tells whether form fields arrived, so the table can tell a filled login form from
    // an empty one.
    s.login = [page](const KoL::RefType&, const KoL::Uri&, const KoL::RefType&, const KoL::FormParams& form,
                     const std::optional<KoL::FormParams>&) { return page(form.empty() ? "login" : "login+form"); };
    s.store_server_state = [this](const KoL::RefType&, const std::string& reason) { calls.push_back(reason); };
    return s;
  }
};

// Local pages match on the exact path, so a trailing slash or another letter case falls through to
// the script, whose echo of path and request type shows that it was reached. The automation path
// also ends at the script, but passes the pwd guard first.
TEST(MainHandler, Dispatch) {
  struct Row {
    const char* name;
    std::string uri;
    // Absent and empty are different cases: nullopt makes the request a GET, while an empty form
    // still makes it a POST and still sends /login.php to the login service.
    std::optional<KoL::FormParams> form;
    bool state_valid;
    std::string body_start;
    std::vector<std::string> stores;
  };
  const std::string script = "script:";
  // In the "query pwd wins" row the combined list is pwd=X, pwd=good. The lookup stops at X, so
  // the good value in the form does not help.
  const Row rows[] = {
      {"cache page", "/custom-clear-lua-script-cache?pwd=good", std::nullopt, false, "clear", {}},
      {"logs page", "/custom-logs?pwd=good", std::nullopt, false, "logs", {}},
      {"settings page", "/custom-settings?pwd=good", KoL::FormParams{{"a", "b"}}, false, "settings", {}},
      {"query pwd wins", "/custom-settings?pwd=X", KoL::FormParams{{"pwd", "good"}}, false, "Invalid pwd field", {}},
      {"no pwd", "/custom-logs", std::nullopt, false, "Invalid pwd field", {}},
      {"trailing slash", "/custom-logs/?pwd=good", std::nullopt, false, script + "/custom-logs/|GET", {}},
      {"letter case", "/Custom-Logs?pwd=good", std::nullopt, false, script + "/Custom-Logs|GET", {}},
      {"automation", "/quillane-automation-script?pwd=good", std::nullopt, false,
       script + "/quillane-automation-script|GET", {}},
      {"automation wrong pwd", "/quillane-automation-script?pwd=bad", std::nullopt, false, "Invalid pwd field", {}},
      {"login GET", "/login.php", std::nullopt, false, script + "/login.php|GET", {}},
      {"login form", "/login.php", KoL::FormParams{{"loginname", "x"}}, false, "login+form", {}},
      {"login empty form", "/login.php", KoL::FormParams{}, false, "login", {}},
      {"POST empty form", "/craft.php", KoL::FormParams{}, false, script + "/craft.php|POST", {}},
      {"logout unreadable", "/logout.php", std::nullopt, false, script + "/logout.php|GET", {}},
      {"logout readable", "/logout.php", std::nullopt, true, script + "/logout.php|GET", {"logging out"}},
      {"other page readable", "/main.php", std::nullopt, true, script + "/main.php|GET", {}},
  };
  for (const Row& row : rows) {
    // A new kit for each row lets the section counts below start from nothing.
    scripttest::ScriptKit kit(false);
    // With the last update set to now, the 600 s rule refuses a new one, so no data-file update
    // starts during the request.
    kit.ref.globalstuff.last_datafile_update = KoL::make_time_ref(KoL::Clock::now());
    kit.write("scripts/browser-request.lua",
              "return function(i) return 'script:' .. i.request_path .. '|' .. i.request_type, '/x' end\n");
    Recorder recorder;
    recorder.state_valid = row.state_valid;
    const KoL::HttpResponse answer =
        Server::handle_main_request(KoL::Uri::parse(row.uri), row.form, kit.ref, recorder.services());
    // A refused pwd is also answered with status 200; the error shows in the body alone.
    EXPECT_EQ(answer.code.number(), 200) << row.name;
    EXPECT_EQ(answer.body.substr(0, row.body_start.size()), row.body_start) << row.name << ": " << answer.body;
    // The store is called for a logout whose state could be read, and for no other row. An
    // unreadable state leaves nothing to store, yet the logout still reaches the script.
    EXPECT_EQ(recorder.calls, row.stores) << row.name;
    // The logged label shows the form token masked.
    EXPECT_EQ(kit.count_sections("make ref for: " + KoL::mask_logged_text(row.uri)), 1u) << row.name;
    // Exactly one of each section means the request was prepared once and its handler ran once.
    EXPECT_EQ(kit.count_sections("run handler for: " + KoL::mask_logged_text(row.uri)), 1u) << row.name;
  }
}

// An error raised inside the script is turned into a page with status 200 instead of leaving the
// handler as an exception.
TEST(MainHandler, ScriptFailureIsTheErrorPage) {
  scripttest::ScriptKit kit(false);
  kit.ref.globalstuff.last_datafile_update = KoL::make_time_ref(KoL::Clock::now());
  kit.write("scripts/browser-request.lua", "return function() error('<b>broken</b>') end\n");
  Recorder recorder;
  const KoL::HttpResponse answer =
      Server::handle_main_request(KoL::Uri::parse("/main.php"), std::nullopt, kit.ref, recorder.services());
  EXPECT_EQ(answer.code.number(), 200);
  EXPECT_EQ(answer.body.rfind("error running code (scripts/browser-request.lua):\n", 0), 0u) << answer.body;
  // The script's message is escaped, so markup inside it shows as text and cannot change the page.
  EXPECT_NE(answer.body.find("&lt;b&gt;broken&lt;/b&gt;"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("quillane-troubleshooting"), std::string::npos);
}

// The logout store runs before the browser-request script sees the request, and a store
// that fails is printed while the logout still reaches the script (and so the game).
TEST(MainHandler, LogoutStoreComesFirstAndItsFailureDoesNotStopTheLogout) {
  struct Row {
    const char* name;
    bool store_fails;
  };
  for (const Row row : {Row{"store succeeds", false}, Row{"store fails", true}}) {
    scripttest::ScriptKit kit(true);
    kit.ref.globalstuff.last_datafile_update = KoL::make_time_ref(KoL::Clock::now());
    // The script answers with what the store left behind when the script ran.
    kit.write("scripts/browser-request.lua",
              "return function(i)\n"
              "  local f = io.open('stored-before-script')\n"
              "  local seen = f and f:read('*a') or 'nothing'\n"
              "  if f then f:close() end\n"
              "  return 'relayed ' .. i.request_path .. ' after ' .. seen, '/x'\n"
              "end\n");
    Recorder recorder;
    recorder.state_valid = true;
    Server::MainHandlerServices services = recorder.services();
    // The file is written before the throw, so the script finds the reason in both rows and the
    // expected body is the same. The lambda refers to kit and row, which live as long as this pass
    // of the loop.
    services.store_server_state = [&](const KoL::RefType&, const std::string& reason) {
      kit.write("stored-before-script", reason);
      if (row.store_fails) throw KoL::QuillaneException::network("actionbar refused");
    };
    KoL::HttpResponse answer;
    std::vector<std::string> lines;
    {
      KoL::ConsoleCapture capture;
      answer = Server::handle_main_request(KoL::Uri::parse("/logout.php"), std::nullopt, kit.ref, services);
      // The lines are copied out before the block closes, because capture ends with it and the
      // checks come afterwards.
      lines = capture.lines();
    }
    EXPECT_EQ(answer.code.number(), 200) << row.name;
    EXPECT_EQ(answer.body.substr(0, 38), "relayed /logout.php after logging out") << row.name << ": " << answer.body;
    // The count must be exactly one, so a failure printed twice would fail the test just as a
    // missing line would.
    const bool printed = std::count(lines.begin(), lines.end(),
                                    "ERROR: storing the state at logout failed: Network error: actionbar refused") == 1;
    EXPECT_EQ(printed, row.store_fails) << row.name;
  }
}

// An exception from a page service or from the script runner passes through to the caller, unlike
// a failed logout store or an error raised by the script itself.
TEST(MainHandler, FailuresLeaveTheHandler) {
  scripttest::ScriptKit kit(false);
  kit.ref.globalstuff.last_datafile_update = KoL::make_time_ref(KoL::Clock::now());
  Recorder recorder;
  Server::MainHandlerServices services = recorder.services();
  // The return type has to be written out: a lambda that does nothing but throw would deduce void
  // and could not serve as a page function.
  services.logs_page = [](const KoL::Uri&, const KoL::FormParams&) -> KoL::HttpResponse {
    throw KoL::QuillaneException::internal("log page failed");
  };
  EXPECT_THROW(
      Server::handle_main_request(KoL::Uri::parse("/custom-logs?pwd=good"), std::nullopt, kit.ref, services),
      KoL::QuillaneException);
  // No script file: the runner's failure is raised too.
  EXPECT_ANY_THROW(Server::handle_main_request(KoL::Uri::parse("/main.php"), std::nullopt, kit.ref, services));
}

// The stored time lies 60000 s back, so the first of three requests claims the update and moves
// the time to about now. The other two follow well within 600 s and are refused.
TEST(MainHandler, UpdateStartsOncePerInterval) {
  scripttest::ScriptKit kit(false);
  kit.write("scripts/browser-request.lua", "return function() return 'x', '/x' end\n");
  const KoL::TimePoint start = KoL::Clock::now() - std::chrono::seconds(60000);
  kit.ref.globalstuff.last_datafile_update = KoL::make_time_ref(start);
  Recorder recorder;
  Server::MainHandlerServices services = recorder.services();
  // The counter is shared and atomic because the update may run on another thread, and the lambda
  // keeps it alive for as long as it is needed.
  auto runs = std::make_shared<std::atomic<int>>(0);
  services.update_data_files = [runs] { runs->fetch_add(1); };
  for (int i = 0; i < 3; ++i)
    Server::handle_main_request(KoL::Uri::parse("/main.php"), std::nullopt, kit.ref, services);
  EXPECT_TRUE(roadtest::eventually([&] { return runs->load() == 1; }));
  // Reaching 1 does not show that the count stays there; the pause gives a second update time to
  // appear before the final check.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs->load(), 1);
  EXPECT_GT(kit.ref.globalstuff.last_datafile_update->load(), start);
}

// A whole request through the program's script host: the browser-request script fetches a
// page through the page function, "scripts/process-page.lua" rewrites it.
class MainHandlerGameTest : public ::testing::Test {
protected:
  // One game double serves the whole suite and is taken down explicitly after the last test, not
  // left to the destruction of statics at exit.
  static void SetUpTestSuite() { game_ = std::make_unique<testsupport::FakeGame>(); }
  static void TearDownTestSuite() { game_.reset(); }
  static std::unique_ptr<testsupport::FakeGame> game_;
};
std::unique_ptr<testsupport::FakeGame> MainHandlerGameTest::game_;

TEST_F(MainHandlerGameTest, BrowserRequestFetchesAProcessedPage) {
  roadtest::RoadKit kit(*game_);
  kit.ref.globalstuff.last_datafile_update = KoL::make_time_ref(KoL::Clock::now());
  // The page function returns a function, and the trailing () calls it to obtain the page's text
  // and address.
  kit.write("scripts/browser-request.lua",
            "return function(i)\n"
            "  local text, url = quillanecore_async_submit_page(i.request_type, i.request_path, "
            "parse_request_param_string(i.raw_input_params))()\n"
            "  return text, url\n"
            "end\n");
  // The extra parentheses keep just the first result of gsub. Without them the replacement count
  // would be returned as a second value.
  kit.write("scripts/process-page.lua",
            "return function(i) return (i.text:gsub('<p id=path>', '<p id=path>processed:')) end\n");
  // The program's own services are used here so that the scripts get the real host functions; the
  // data-file update alone is replaced.
  Server::MainHandlerServices services = Server::default_main_handler_services();
  services.update_data_files = [] {};
  const KoL::HttpResponse answer =
      Server::handle_main_request(KoL::Uri::parse("/inv.php?which=2"), std::nullopt, kit.ref, services);
  EXPECT_EQ(answer.code.number(), 200);
  // The "processed:" mark shows that the page script ran on the fetched page, and the next check
  // shows that the query reached the game.
  EXPECT_NE(answer.body.find("<p id=path>processed:/inv.php</p>"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("<p id=query>which=2</p>"), std::string::npos) << answer.body;
  std::vector<std::string> rows;
  // The page-load row may be written after the answer is returned, so the log is polled. The
  // lambda fills rows by reference, leaving the result that ended the wait for the check below.
  EXPECT_TRUE(roadtest::eventually([&] {
    rows = kit.log_rows("SELECT requestedurl FROM pageloads");
    return !rows.empty();
  }));
  EXPECT_EQ(rows, std::vector<std::string>{"/inv.php?which=2"});
}

} // namespace
