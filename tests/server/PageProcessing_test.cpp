// Page processing against the game-server double: the script's page and the page-load
// row, the script failure with the red box and the game's status kept, the unreachable
// game with the error page and no row, the actionbar rule, repeated waits, the status
// function's choice of mailbox, the unprocessed fetch, and the request state loader.
#include "server/PageProcessing.hpp"

#include "KoL/Api.hpp"
#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/SlowQueue.hpp"
#include "KoL/Util.hpp"
#include "Scripting/PageSubmission.hpp"
#include "server/RequestState.hpp"

#include "server/RequestRoadKit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace roadtest;
using testsupport::FakeGame;

const Scripting::ScriptHost no_functions{[](lua_State*, KoL::ScriptKind, const KoL::RefType&) {}};

bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

class PageProcessingTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { game_ = std::make_unique<FakeGame>(); }
  static void TearDownTestSuite() { game_.reset(); }

  void SetUp() override {
    kit_ = std::make_unique<RoadKit>(*game_);
    KoL::ProcessingRefStuff processing{
        [](const KoL::RefType& r, const KoL::Uri& u, const std::optional<KoL::FormParams>& p) {
          return Server::process_page_with(no_functions, r, u, p);
        },
        KoL::httpreq, Server::await_api_status};
    processing_ = processing;
  }
  void TearDown() override { kit_.reset(); }

  KoL::RefType loaded() { return Server::load_request_state_with(kit_->ref, processing_); }
  // Loaded with the program's host functions, so that scripts can write the state.
  KoL::RefType loaded_with_host_functions() {
    return Server::load_request_state_with(
        kit_->ref, KoL::ProcessingRefStuff{[](const KoL::RefType& r, const KoL::Uri& u,
                                              const std::optional<KoL::FormParams>& p) {
                                             return Server::process_page_with(Server::program_script_host(), r, u, p);
                                           },
                                           KoL::httpreq, Server::await_api_status});
  }
  Server::ProcessingResult await(const KoL::PageHandle& handle) {
    const KoL::PageResult page = handle.await_page();
    return {!Scripting::is_failed_page(page), page};
  }

  static std::unique_ptr<FakeGame> game_;
  std::unique_ptr<RoadKit> kit_;
  KoL::ProcessingRefStuff processing_;
};

std::unique_ptr<FakeGame> PageProcessingTest::game_;

TEST_F(PageProcessingTest, ScriptRewritesThePageAndTheLoadIsLogged) {
  kit_->write("scripts/process-page.lua",
              "return function(input) return input.path .. '|' .. input.requestquery .. '|' .. "
              "input.raw_input_params .. '|' .. input.text:sub(1, 6) end\n");
  const KoL::RefType ref = loaded();
  ASSERT_TRUE(ref.state_valid);
  const KoL::PageHandle handle =
      KoL::ref_processpage(ref)(ref, KoL::Uri::parse("/inv.php?which=2"), KoL::FormParams{{"a", "b"}});
  const KoL::PageResult page = handle.await_page();
  EXPECT_EQ(page.body, "/inv.php|?which=2|[(\"which\",\"2\"),(\"which\",\"2\"),(\"a\",\"b\")]|<html>");
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.uri.path(), "/inv.php");
  // A second wait answers the same page without a second load.
  EXPECT_EQ(handle.await_page().body, page.body);

  std::vector<std::string> rows;
  ASSERT_TRUE(eventually([&] {
    rows = kit_->log_rows("SELECT requestedurl, parameters, retrievedurl, statusbefore IS NOT NULL, "
                          "statusafter IS NOT NULL, statebefore IS NOT NULL, sessionid FROM pageloads");
    return !rows.empty();
  }));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].substr(0, rows[0].find("|1|1|1|")),
            "/inv.php?which=2|[(\"a\",\"b\")]|" + game_->base_url() + "/inv.php?which=2");
  EXPECT_EQ(rows[0].substr(rows[0].rfind('|') + 1), KoL::get_md5(kit_->sessid));
  // The unprocessed page is what the row keeps.
  EXPECT_EQ(kit_->log_rows("SELECT substr(pagetext, 1, 6) FROM pageloads"), std::vector<std::string>{"<html>"});
  EXPECT_NE(kit_->log_text("files-downloaded.txt").find("/inv.php?which=2  Just [(\"a\",\"b\")]"), std::string::npos);
  const std::string timing = kit_->log_text("timing-log.txt");
  EXPECT_NE(timing.find("fetchpage: /inv.php?which=2"), std::string::npos);
  EXPECT_NE(timing.find("processing: /inv.php?which=2"), std::string::npos);
}

// Processing does not wait for a waiter: a page whose handle is dropped at once is still
// run through the script when it arrives (the script's state write shows it) and logged.
TEST_F(PageProcessingTest, PageNobodyWaitsForIsStillProcessedAndLogged) {
  kit_->write("scripts/process-page.lua",
              "return function(input) set_state('day', 'unwaited', input.path) return input.text end\n");
  const KoL::RefType ref = loaded_with_host_functions();
  ASSERT_TRUE(ref.state_valid);
  KoL::ref_processpage(ref)(ref, KoL::Uri::parse("/campground.php"), {}); // handle dropped
  std::vector<std::string> rows;
  ASSERT_TRUE(eventually([&] {
    rows = kit_->log_rows("SELECT requestedurl, stateafter FROM pageloads");
    return !rows.empty();
  }));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].substr(0, rows[0].find('|')), "/campground.php");
  EXPECT_NE(rows[0].find(R"(("unwaited","/campground.php"))"), std::string::npos) << rows[0];
}

// The row's status and state columns hold the exact values of before and after the page:
// the status loaded before the page and the one loaded behind it, the state read before the
// page and the one the page's script left.
TEST_F(PageProcessingTest, RowHoldsTheStatusAndStateOfBeforeAndAfterThePage) {
  game_->seed_account(R"({"status_extra": {"level": "13"}, "inventory": {"1": 3}})");
  kit_->write("scripts/process-page.lua",
              "return function(input) set_state('day', 'seen', input.path) return input.text end\n");
  const KoL::RefType ref = loaded_with_host_functions();
  ASSERT_TRUE(ref.state_valid);
  // A turn passes in the game: the status loaded behind the page differs from the one before.
  game_->seed_account(R"({"turnsplayed": "4568"})");
  const KoL::PageResult page = KoL::ref_processpage(ref)(ref, KoL::Uri::parse("/adventure.php"), {}).await_page();
  ASSERT_FALSE(Scripting::is_failed_page(page)) << page.body;

  const auto status = [](const char* turns) {
    return std::string(R"({"status":{"name":"Testplayer","playerid":"1234567","ascensions":"12","daysthisrun":"3",)") +
           R"("turnsplayed":")" + turns + R"(","pwd":"0123456789abcdef0123456789abcdef","level":"13"},)" +
           R"("inventory":{"1":3}})";
  };
  std::vector<std::string> rows;
  ASSERT_TRUE(eventually([&] {
    rows = kit_->log_rows("SELECT statusbefore, statusafter, statebefore, stateafter FROM pageloads");
    return !rows.empty();
  }));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], status("4567") + "|" + status("4568") + "|" +
                         R"([("character",fromList []),("ascension",fromList []),("day",fromList [])]|)" +
                         R"([("character",fromList []),("ascension",fromList []),)" +
                         R"(("day",fromList [("seen","/adventure.php")])])");
}

// Pages a script loads one after the other leave their HTTP lines and fetch sections in
// that order, and one page-load row each. (The rows' order is not fixed: each row waits for
// the status loaded behind its page, on a thread of its own.)
TEST_F(PageProcessingTest, LogLinesFollowTheOrderOfTheLoads) {
  kit_->write("scripts/process-page.lua", "return function(input) return input.text end\n");
  const KoL::RefType ref = loaded();
  const std::vector<std::string> paths = {"/first.php", "/second.php", "/third.php"};
  for (const std::string& path : paths) KoL::ref_processpage(ref)(ref, KoL::Uri::parse(path), {}).await_page();
  std::vector<std::string> rows;
  ASSERT_TRUE(eventually([&] {
    rows = kit_->log_rows("SELECT requestedurl FROM pageloads ORDER BY requestedurl");
    return rows.size() >= 3;
  }));
  EXPECT_EQ(rows, (std::vector<std::string>{"/first.php", "/second.php", "/third.php"}));

  // The lines that name each path, in file order.
  const auto order_in = [&](const std::string& text, const std::string& prefix) {
    std::vector<std::string> seen;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      for (const std::string& path : paths) {
        const auto at = line.find(prefix + path);
        if (at != std::string::npos && at + prefix.size() + path.size() == line.size()) seen.push_back(path);
      }
    }
    return seen;
  };
  EXPECT_EQ(order_in(kit_->log_text("http-log.txt"), " "), paths);
  const std::string timing = kit_->log_text("timing-log.txt");
  std::vector<std::string> fetch_ends;
  std::istringstream lines(timing);
  for (std::string line; std::getline(lines, line);) {
    for (const std::string& path : paths) {
      if (line.find("<] fetchpage: " + path + " (") != std::string::npos) fetch_ends.push_back(path);
    }
  }
  EXPECT_EQ(fetch_ends, paths) << timing;
}

// The timing-log lines of the sections "fetchpage: " and "processing: " written after the
// first `skip` lines, without their clock: " :>] label" or " <] label (ms)", with the
// closing figures kept apart in `figures` (label -> milliseconds).
std::vector<std::string> page_section_lines(const std::string& timing, std::size_t skip,
                                            std::map<std::string, double>& figures) {
  std::vector<std::string> out;
  std::istringstream lines(timing);
  std::size_t index = 0;
  for (std::string line; std::getline(lines, line); ++index) {
    if (index < skip || line.size() < 38) continue;
    std::string rest = line.substr(38); // "  [" + the clock padded to 35
    const auto label_at = rest.find("] ");
    if (label_at == std::string::npos) continue;
    const std::string label = rest.substr(label_at + 2);
    if (label.rfind("fetchpage: ", 0) != 0 && label.rfind("processing: ", 0) != 0) continue;
    const auto figure_at = rest.rfind(" (");
    if (rest[label_at - 1] == '<' && figure_at != std::string::npos) {
      const std::string name = rest.substr(label_at + 2, figure_at - label_at - 2);
      figures[name] = std::stod(rest.substr(figure_at + 2));
      rest = rest.substr(0, figure_at) + " (ms)";
    }
    out.push_back(rest);
  }
  return out;
}

std::size_t line_count(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// A script that submits two pages together: each page's "fetchpage: " section opens when
// the page is queued and closes when that page is in, so the second page's figure measures
// its own load even when it is processed after the first. Two cases: every answer slow (the
// lines are then fixed: both pages are queued long before the first arrives, and the first
// is in and processed while the second still loads), and only the first page slow (the
// second arrives while the first is awaited).
TEST_F(PageProcessingTest, FetchSectionsOpenWhenThePagesAreQueued) {
  kit_->write("scripts/process-page.lua", "return function(input) return input.text end\n");
  struct Case {
    const char* name;
    const char* slow_path; // nullptr: every answer, status queries included
    std::vector<std::string> lines; // empty: the order of the two arrivals is not fixed
  };
  const Case cases[] = {
      {"every answer slow", nullptr,
       {" >] fetchpage: /a.php", " :>] fetchpage: /b.php", " <] fetchpage: /a.php (ms)",
        " :>] processing: /a.php", " :<] processing: /a.php (ms)", " :<] fetchpage: /b.php (ms)",
        " >] processing: /b.php", " <] processing: /b.php (ms)"}},
      {"first page slow", "/a.php", {}},
  };
  constexpr double delay_ms = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KoL::RefType ref = loaded();
    ASSERT_TRUE(ref.state_valid);
    const std::size_t before = line_count(kit_->log_text("timing-log.txt"));
    game_->set_fault("delay", c.slow_path ? std::string(R"({"value": 0.3, "path": ")") + c.slow_path + "\"}"
                                          : std::string("0.3"));
    const KoL::PageHandle a = KoL::ref_processpage(ref)(ref, KoL::Uri::parse("/a.php"), {});
    const KoL::PageHandle b = KoL::ref_processpage(ref)(ref, KoL::Uri::parse("/b.php"), {});
    EXPECT_FALSE(Scripting::is_failed_page(a.await_page()));
    EXPECT_FALSE(Scripting::is_failed_page(b.await_page()));
    game_->clear_fault("delay");
    // A section may end on the thread that ends up with its page, so its closing line can
    // reach the text-log queue a little after the page is handed over.
    std::map<std::string, double> figures;
    std::vector<std::string> lines;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      figures.clear();
      lines = page_section_lines(kit_->log_text("timing-log.txt"), before, figures);
      if (lines.size() >= 8 || std::chrono::steady_clock::now() >= give_up) break;
      std::this_thread::sleep_for(10ms);
    }
    if (!c.lines.empty()) {
      EXPECT_EQ(lines, c.lines);
    }
    EXPECT_EQ(lines.size(), 8u);
    // Both pages wait behind the first one's slow answer on the one pipelined connection.
    EXPECT_GE(figures["fetchpage: /a.php"], delay_ms);
    EXPECT_GE(figures["fetchpage: /b.php"], delay_ms);
    Server::pending_page_logging().wait_until_idle(std::chrono::steady_clock::now() + 5s);
  }
}

TEST_F(PageProcessingTest, ScriptFailuresKeepThePageAndAddTheRedBox) {
  struct Row {
    const char* name;
    const char* script;
    const char* message;
  };
  const Row rows[] = {
      {"error", "return function() error('broken <b>') end\n", "process-page.lua error: error running code"},
      {"wrong shape", "return function() return 1, 2 end\n",
       "process-page.lua error: Lua process call error, return values = "},
  };
  for (const Row& row : rows) {
    kit_->write("scripts/process-page.lua", row.script);
    kit_->session.sessiondata.lua_script_cache->set({});
    KoL::ConsoleCapture console;
    const KoL::RefType ref = loaded();
    const Server::ProcessingResult result = await(KoL::ref_processpage(ref)(ref, KoL::Uri::parse("/fight.php"), {}));
    EXPECT_FALSE(result.success) << row.name;
    EXPECT_EQ(result.page.code, 200) << row.name;
    EXPECT_EQ(result.page.uri.path(), "/fight.php") << row.name;
    // The box stands before the game's content table, the rest of the page unchanged.
    const auto box = result.page.body.find("<pre style=\"color: red\">");
    const auto table = result.page.body.find("<div style='overflow: auto'><center><table");
    ASSERT_NE(box, std::string::npos) << row.name;
    EXPECT_LT(box, table) << row.name;
    EXPECT_NE(result.page.body.find(row.message), std::string::npos) << result.page.body;
    EXPECT_EQ(result.page.body.find("broken <b>"), std::string::npos) << "message is escaped";
    EXPECT_TRUE(has_line_starting(console.lines(), "Error processing page[/fight.php]: ")) << row.name;
  }
}

TEST_F(PageProcessingTest, UnreachableGameGivesTheErrorPageAndNoRow) {
  kit_->write("scripts/process-page.lua", "return function(input) return input.text end\n");
  const KoL::RefType ref = loaded();
  ASSERT_TRUE(ref.state_valid);
  game_->set_fault("drop_head", "true");
  KoL::ConsoleCapture console;
  const Server::ProcessingResult result = await(KoL::ref_processpage(ref)(ref, KoL::Uri::parse("/gone.php"), {}));
  game_->clear_fault("drop_head");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.page.code, 500);
  EXPECT_EQ(result.page.uri.text(), "/error");
  EXPECT_TRUE(result.page.headers.size() == 1); // only the failure mark
  EXPECT_NE(result.page.body.find("process-page.lua exception: "), std::string::npos);
  EXPECT_NE(result.page.body.find("{ Quillane page processing. }"), std::string::npos);
  EXPECT_TRUE(has_line_starting(console.lines(), "Exception while processing page[/gone.php]: "));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(kit_->log_rows("SELECT idx FROM pageloads").empty());
}

TEST_F(PageProcessingTest, ActionbarRequestForgetsTheStoredCombatBarText) {
  kit_->write("scripts/process-page.lua", "return function(input) return input.text end\n");
  const KoL::RefType ref = loaded();
  kit_->session.sessiondata.stored_server_json->set(std::string("{}"));
  KoL::ConsoleCapture console;
  const KoL::PageHandle handle = KoL::ref_processpage(ref)(ref, KoL::Uri::parse("/actionbar.php?action=fetch"), {});
  EXPECT_EQ(kit_->session.sessiondata.stored_server_json->get(), std::nullopt);
  const auto lines = console.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG: requested actionbar: /actionbar.php?action=fetch | Nothing"),
            lines.end());
  handle.await_page();
}

TEST_F(PageProcessingTest, StatusActionKeepsTheMailboxOfItsTime) {
  const KoL::RefType ref = loaded();
  const auto before = Server::pending_api_status(ref);
  auto fresh = std::make_shared<KoL::StatusMailbox>();
  kit_->session.sessiondata.apistatus_mv->set(fresh);
  EXPECT_TRUE(before() != nullptr); // still the filled mailbox of the first load
  fresh->put({std::make_exception_ptr(KoL::QuillaneException::not_logged_in()), nullptr});
  KoL::ConsoleCapture console;
  EXPECT_THROW(Server::await_api_status(ref), KoL::QuillaneException);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"statusfunc exception: Not logged in"});
}

TEST_F(PageProcessingTest, StatusNobodyLoadsEndsAfterTheQueuesLimits) {
  KoL::RefType ref = loaded();
  // A queue that allows 25 ms per result: the status wait gives up after twice that.
  ref.otherstuff.connection.requestchan =
      std::make_shared<KoL::SlowQueue>(KoL::SlowSender{}, std::chrono::milliseconds(25));
  kit_->session.sessiondata.apistatus_mv->set(std::make_shared<KoL::StatusMailbox>());
  KoL::ConsoleCapture console;
  try {
    Server::await_api_status(ref);
    FAIL() << "a status nobody loads must not be waited for forever";
  } catch (const KoL::QuillaneException& e) {
    EXPECT_EQ(e.display(), "Internal error: No api.php status arrived within 50 ms");
  }
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"statusfunc exception: Internal error: No api.php status arrived within 50 ms"});
}

TEST_F(PageProcessingTest, UnprocessedFetchRunsNoScriptAndLogsNothing) {
  kit_->write("scripts/process-page.lua", "return function() error('must not run') end\n");
  const KoL::RefType ref = loaded();
  KoL::ConsoleCapture console;
  const KoL::PageResult page = Server::fetch_page_unprocessed(ref, KoL::Uri::parse("/bot.php"), {}).await_page();
  EXPECT_NE(page.body.find("<p id=path>/bot.php</p>"), std::string::npos);
  EXPECT_TRUE(console.lines().empty());
  EXPECT_EQ(kit_->log_text("files-downloaded.txt").find("bot.php"), std::string::npos);
}

TEST_F(PageProcessingTest, RequestStateLoading) {
  // Logged in: status and state load, the state is readable.
  {
    KoL::ConsoleCapture console;
    const KoL::RefType ref = loaded();
    EXPECT_TRUE(ref.state_valid);
    EXPECT_TRUE(Server::read_state_if_valid(ref).has_value());
    EXPECT_FALSE(has_line_starting(console.lines(), "loadstate exception: "));
  }
  // A second request makes no new status request.
  const auto status_requests = [&] {
    size_t n = 0;
    for (const std::string& r : game_->requests()) n += r.find("/api.php?what=status") != std::string::npos;
    return n;
  };
  const size_t before = status_requests();
  EXPECT_TRUE(loaded().state_valid);
  EXPECT_EQ(status_requests(), before);

  // Logged out (a new session without cookie): both console lines, not readable, served on.
  kit_->ref.otherstuff.connection.cookie.reset();
  auto fresh = Server::create_server_session(kit_->logging.globals, game_->base_url() + "/",
                                             Server::bind_submitter(kit_->log_dbs),
                                             Server::bind_submitter(kit_->state_dbs));
  kit_->ref.otherstuff.sessiondata = fresh.sessiondata;
  kit_->ref.otherstuff.connection.requestchan = fresh.page_requestchan;
  KoL::ConsoleCapture console;
  const KoL::RefType ref = loaded();
  EXPECT_FALSE(ref.state_valid);
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"statusfunc exception: Not logged in",
                                                       "loadstate exception: Not logged in"}));
  EXPECT_EQ(Server::read_state_if_valid(ref), std::nullopt);
}

} // namespace
