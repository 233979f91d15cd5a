// Chat handler: the poll through the chat log and chat.lua, the favicon as it came, the
// sendchat decisions (pass, rewrite of graf, local answer, failure), sentchat.lua after a
// sent line, the fixed answer headers, and load failures. The game is a fake request queue
// answering by path; the chat log rows run on an in-memory database with the real tables.
#include "server/ChatHandler.hpp"

#include "../Scripting/ScriptTestKit.hpp"

#include "KoL/Console.hpp"
#include "KoL/Json.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/RequestQueue.hpp"
#include "KoL/Util.hpp"
#include "server/GlobalRecord.hpp"
#include "sqlite/SQLite3Modded.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using KoL::Uri;
using scripttest::ScriptKit;

// Runs the chat handler against a scripted game and checks what the game received, what the
// browser gets back and what reaches the chat log. A test registers answers by path, writes Lua
// scripts into the kit's directory and calls chat(), which passes the fixture's host and context
// to the handler. The handler's requests land in FakeGame, and its chat-log actions are held in a
// list until logged() runs them on the in-memory database. Because the actions wait there while
// their count rises at once, a script can report through queued_rows() whether logging came before
// it. The last tests call the URI and context helpers directly.
struct GameAnswer {
  int code = 200;
  std::string body;
  KoL::HeaderPairs headers;
};

// The game: answers each job at once from a table of paths; records what it was sent.
class FakeGame : public KoL::RequestQueue {
public:
  void submit(KoL::ServerJob job) override {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so a request that then fails is seen too. A form body follows
    // the path and query after a space, as in "/submitnewchat.php?graf=new&j=1 graf=form".
    sent_.push_back(job.uri.path_and_query() + (job.request.body.empty() ? "" : " " + job.request.body));
    // The lookup uses the path alone, so "/newchatmessages.php?lasttime=3" finds the answer
    // registered for "/newchatmessages.php".
    const auto found = answers_.find(job.uri.path());
    // A path with no registered answer acts as a game that cannot be reached. Tests of failed
    // loads rely on this by registering nothing.
    if (found == answers_.end()) {
      job.result->put(KoL::ServerJobResult::failed(
          std::make_exception_ptr(KoL::QuillaneException::network("connection refused"))));
      return;
    }
    const GameAnswer& a = found->second;
    job.result->put(KoL::ServerJobResult::replied(KoL::ServerReply{job.uri, a.body, a.headers, a.code, {}}));
  }
  std::chrono::milliseconds result_wait_limit() const override { return std::chrono::seconds(10); }

  void answer(const std::string& path, GameAnswer a) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(a);
  }
  // Returns a copy made under the lock, so a test can keep it and compare it with a later one. The
  // list grows for the whole test and is not reset by reading.
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

private:
  std::mutex mutex_;
  std::map<std::string, GameAnswer> answers_;
  std::vector<std::string> sent_;
};

// Chat-log actions queued so far; read by the scripts through queued_rows().
std::atomic<int> queued_count{0};

// Lua calls this as a plain C function with no access to the fixture, which is why the counter
// lives at namespace scope. The returned 1 is the number of results left on the Lua stack.
int queued_rows(lua_State* L) {
  lua_pushinteger(L, queued_count.load());
  return 1;
}

// A chat request context on the fake game, with scripts in a temporary directory and the
// chat-log rows collected for an in-memory database.
class ChatFixture : public ::testing::Test {
protected:
  ChatFixture() : db_(Database::open(":memory:")) {
    // The real tables have to exist before logged() runs the queued actions, which write into
    // them.
    for (const char* statement : Server::chatlog_table_statements) KoL::do_db_exec(db_, statement);
    // The counter outlives a fixture, so without this reset a test would start with the rows of
    // the one before it.
    queued_count = 0;
    KoL::RefType& ref = kit_.ref;
    ref.globalstuff.http_log = std::make_shared<KoL::AppendFile>("logs/info/http-log.txt");
    // Keeps the action instead of running it. The count rises here, at the moment the handler
    // queues the row, and that is what lets a script observe the order.
    ref.globalstuff.chatlogdb_submit = [this](KoL::DbAction action) {
      std::lock_guard lock(mutex_);
      queued_.push_back(std::move(action));
      ++queued_count;
    };
    ref.otherstuff.connection.baseuri = Uri::parse("http://game.test/");
    ref.otherstuff.connection.logtag = "w";
    ref.otherstuff.connection.requestchan = game_;
    ref.otherstuff.connection.lastrequest = KoL::make_time_ref(KoL::Clock::now());
    ref.otherstuff.sessiondata.apistatus_mv = KoL::make_shared_cell(std::make_shared<KoL::StatusMailbox>());
    ref.state_valid = false;
    host_.register_host_functions = [](lua_State* L, KoL::ScriptKind, const KoL::RefType&) {
      lua_pushcfunction(L, queued_rows);
      // lua_setfield takes the function off the stack and stores it as a global, so the scripts
      // can call it by its bare name.
      lua_setfield(L, LUA_GLOBALSINDEX, "queued_rows");
    };
    host_.instance_wait = std::chrono::seconds(10);
  }

  KoL::HttpResponse chat(const std::string& uri, std::optional<KoL::FormParams> params = std::nullopt) {
    return Server::handle_chat_with(host_, Uri::parse(uri), params, kit_.ref);
  }

  // The chat-log rows written since the last call, as "table: values".
  std::vector<std::string> logged() {
    std::lock_guard lock(mutex_);
    // Runs the waiting actions in the order they were queued, with the mutex held, so an action
    // must not queue another one. The counter is left alone: queued_rows() counts from the start
    // of the test, not from the last call here.
    for (KoL::DbAction& action : queued_) action(db_);
    queued_.clear();
    std::vector<std::string> out;
    for (const char* table : {"public", "other", "unrecognized", "oldchat"}) {
      // Messages kept whole because they are no message list sit in oldchat under a different
      // column name than the parsed ones.
      const std::string column = std::string(table) == "oldchat" ? "text" : "rawjson";
      for (const KoL::DbRow& row : KoL::do_db_query(db_, "SELECT " + column + " FROM " + table + " ORDER BY rowid"))
        out.push_back(std::string(table) + ": " + row[0].value().value_or("NULL"));
      // Emptying the table after reading makes the next call return new rows alone, which the
      // table-driven tests need between their cases.
      KoL::do_db_exec(db_, std::string("DELETE FROM ") + table);
    }
    return out;
  }

  ScriptKit kit_{false};
  // Shared with the connection as its request queue, while the fixture keeps its own handle to
  // register answers and read what was sent.
  std::shared_ptr<FakeGame> game_ = std::make_shared<FakeGame>();
  Scripting::ScriptHost host_;

private:
  Database::Database db_;
  std::mutex mutex_;
  std::vector<KoL::DbAction> queued_;
};

const KoL::HeaderList chat_headers = {{"Content-Type", "application/json; charset=UTF-8"},
                                      {"Cache-Control", "no-cache"}};

// Holds a single message of type "public", so logging it gives exactly one row, in the public
// table.
const std::string one_message =
    R"({"msgs":[{"type":"public","mid":"7","channel":"games","time":"100","msg":"hi","who":{"id":"5","name":"a"}}],"last":"7"})";

// ---- fetching path -----------------------------------------------------------------------

TEST_F(ChatFixture, PollGoesToTheChatLogBeforeChatLuaAndAnswersItsText) {
  game_->answer("/newchatmessages.php", {200, one_message, {}});
  kit_.write("scripts/chat.lua", "return function(t) return 'rows=' .. queued_rows() .. ' ' .. t.text end");
  const KoL::HttpResponse answer = chat("/newchatmessages.php?lasttime=3");
  EXPECT_EQ(answer.code.number(), 200);
  EXPECT_EQ(answer.headers, chat_headers);
  // The script puts the count in front of the text, so "rows=1 " shows that the row was queued
  // before chat.lua ran; the other order would give "rows=0 ".
  EXPECT_EQ(answer.body, "rows=1 " + one_message);
  const std::vector<std::string> rows = logged();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("public: {\"type\":\"public\",\"mid\":\"7\"")) << rows[0];
  EXPECT_EQ(game_->sent(), std::vector<std::string>{"/newchatmessages.php?lasttime=3"});
}

TEST_F(ChatFixture, ChatLuaSeesRequestAndFinalUrisAndThePollParameters) {
  // The redirect makes the two addresses differ: requestpath and requestquery come from the
  // browser's request, path and query from the page finally loaded.
  game_->answer("/newchatmessages.php", {302, "", {{"Location", "/moved.php?j=1"}}});
  game_->answer("/moved.php", {200, "not json", {}});
  kit_.write("scripts/chat.lua",
             "return function(t) return table.concat({t.requestpath, t.requestquery, t.path, t.query, t.text, "
             "t.raw_input_params}, '|') end");
  const KoL::HttpResponse answer = chat("/newchatmessages.php?lasttime=3", KoL::FormParams{{"f", "x y"}});
  // The parameters are joined in a fixed order: the request's query, then the final address's
  // query, then the form. Here that gives lasttime, j and f, with the form value still holding its
  // space.
  EXPECT_EQ(answer.body, "/newchatmessages.php|?lasttime=3|/moved.php|?j=1|not json|"
                         R"([("lasttime","3"),("j","1"),("f","x y")])");
  // An answer that is not JSON is still logged, whole.
  EXPECT_EQ(logged(), std::vector<std::string>{"oldchat: not json"});
}

TEST_F(ChatFixture, ChatLuaFailuresAnswerTheGamesBytesAndPrintTheError) {
  struct Case {
    const char* name;
    const char* script;
    std::string console_start;
    bool traceback_line;
  };
  const Case cases[] = {
      {"error", "return function(t) error('boom') end",
       "chat error: error running code (scripts/chat.lua):\n", true},
      {"no value", "return function(t) end", "chat error: Lua chat call error, return values = []\n", false},
      {"two values", "return function(t) return 'a', 'b' end",
       "chat error: Lua chat call error, return values = [Just \"a\",Just \"b\"]\n", false},
  };
  // The length is given because the text contains a zero byte: 11 characters of JSON and 3 raw
  // bytes make 14. Built from the literal alone, the string would stop after 11.
  const std::string game_bytes = std::string("{\"msgs\":[]}\0\x80\xff", 14);
  // A 500 status and a header of the game's own are used so that passing either one on would show;
  // the answer must still be 200 with the fixed headers.
  game_->answer("/newchatmessages.php", {500, game_bytes, {{"X-Game", "1"}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases write different code to the same script path, so the cached script has to go
    // before the new one is used.
    kit_.cache->set({});
    kit_.write("scripts/chat.lua", c.script);
    KoL::ConsoleCapture console;
    const KoL::HttpResponse answer = chat("/newchatmessages.php");
    EXPECT_EQ(answer.code.number(), 200);
    EXPECT_EQ(answer.headers, chat_headers);
    EXPECT_EQ(answer.body, game_bytes);
    // Stays empty if no such line was printed, and the prefix check below then fails.
    std::string printed;
    for (const std::string& line : console.lines())
      if (line.starts_with("chat error: ")) printed = line;
    EXPECT_TRUE(printed.starts_with(c.console_start)) << printed;
    if (c.traceback_line) {
      // The message, then the traceback after a line feed of its own.
      EXPECT_LT(printed.find("boom\n"), printed.find("stack traceback:")) << printed;
    } else {
      EXPECT_EQ(printed, c.console_start);
    }
  }
}

TEST_F(ChatFixture, FaviconIsTheGamesBytesWithTheChatHeadersAndNoScriptOrLog) {
  // Starts with a zero byte and includes a line break and bytes that are not valid UTF-8, so
  // treating the icon as text would change it. The explicit length keeps the content behind the
  // zero.
  const std::string icon("\0\r\n\x80\xff", 5);
  game_->answer("/favicon.ico", {200, icon, {{"Content-Type", "image/x-icon"}}});
  // If this script ran, its text would replace the icon, so the body check also proves that it did
  // not.
  kit_.write("scripts/chat.lua", "return function(t) return 'script ran' end");
  const KoL::HttpResponse answer = chat("/favicon.ico");
  EXPECT_EQ(answer.headers, chat_headers);
  EXPECT_EQ(answer.body, icon);
  EXPECT_TRUE(logged().empty());
}

TEST_F(ChatFixture, FailedPollLoadIsRaisedAndLogsNothing) {
  kit_.write("scripts/chat.lua", "return function(t) return 'script ran' end");
  EXPECT_THROW(chat("/newchatmessages.php"), KoL::QuillaneException);
  EXPECT_TRUE(logged().empty());
}

// ---- sending path ------------------------------------------------------------------------

// sentchat.lua leaves its input where the test can read it.
const char* const sentchat_recorder =
    "return function(t) local f = io.open('sentchat-saw', 'wb'); f:write(t.text); f:close() end";

// Reads in binary mode to match the scripts' 'wb' writes. A missing file gives an empty string, so
// tests that expect no file ask the file system instead.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ChatFixture, SendchatDecisions) {
  struct Case {
    const char* name;
    std::string request;
    std::string sendchat; // the Lua expression returned
    std::string sent;     // what the game received; empty: nothing
    std::string answer;
  };
  // Not a message list, so the chat log keeps it whole.
  const std::string game_answer = "<b>sent</b>";
  // A rewrite decodes the query and encodes it again. In "50% & #1 [x]" the spaces become "+" and
  // the signs become %25, %26, %23, %5B and %5D, while "/" stays. This happens even with no graf
  // to replace, which turns "a%20b" into "a+b"; an empty result leaves the query as written. The
  // marker counts only at the very start of the text and in exact case.
  const Case cases[] = {
      {"empty result sends the line unchanged", "/submitnewchat.php?graf=hello+you&j=1", "''",
       "/submitnewchat.php?graf=hello+you&j=1", game_answer},
      {"marker alone empties every graf", "/submitnewchat.php?graf=a&pwd=x&graf=b", "'//quillane:sendgraf:'",
       "/submitnewchat.php?graf=&pwd=x&graf=", game_answer},
      {"marker text replaces both grafs, encoded", "/submitnewchat.php?graf=a&pwd=x&graf=b",
       "'//quillane:sendgraf:/msg bob 50% & #1 [x]'",
       "/submitnewchat.php?graf=/msg+bob+50%25+%26+%231+%5Bx%5D&pwd=x&graf=/msg+bob+50%25+%26+%231+%5Bx%5D",
       game_answer},
      {"query rebuilt without graf", "/submitnewchat.php?pwd=a%20b&j=1", "'//quillane:sendgraf:x'",
       "/submitnewchat.php?pwd=a+b&j=1", game_answer},
      {"other text is the local answer", "/submitnewchat.php?graf=/help", "'local: //quillane:sendgraf:x'", "",
       "local: //quillane:sendgraf:x"},
      {"marker case matters", "/submitnewchat.php?graf=/help", "'//Quillane:sendgraf:x'", "",
       "//Quillane:sendgraf:x"},
  };
  game_->answer("/submitnewchat.php", {200, game_answer, {}});
  kit_.write("scripts/sentchat.lua", sentchat_recorder);
  // The game's record covers all cases so far, so each case looks at the part added after this
  // position.
  size_t already_sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit_.cache->set({});
    // A file left by an earlier case would hide that sentchat.lua did not run in this one.
    std::filesystem::remove("sentchat-saw");
    kit_.write("scripts/sendchat.lua", "return function(t) return " + c.sendchat + " end");
    const KoL::HttpResponse answer = chat(c.request);
    EXPECT_EQ(answer.code.number(), 200);
    EXPECT_EQ(answer.headers, chat_headers);
    EXPECT_EQ(answer.body, c.answer);
    const std::vector<std::string> sent = game_->sent();
    const std::vector<std::string> now(sent.begin() + static_cast<long>(already_sent), sent.end());
    already_sent = sent.size();
    // A local answer has to leave no trace: no request, no log row and no run of sentchat.lua.
    if (c.sent.empty()) {
      EXPECT_TRUE(now.empty());
      EXPECT_TRUE(logged().empty());
      EXPECT_FALSE(std::filesystem::exists("sentchat-saw"));
    } else {
      EXPECT_EQ(now, std::vector<std::string>{c.sent});
      EXPECT_EQ(logged(), std::vector<std::string>{"oldchat: " + game_answer});
      EXPECT_EQ(read_file("sentchat-saw"), game_answer);
    }
  }
}

// As with polling, the row must be queued before the script starts, so the file has to say
// "rows=1" and not "rows=0".
TEST_F(ChatFixture, SentLineIsLoggedBeforeSentchatRuns) {
  game_->answer("/submitnewchat.php", {200, one_message, {}});
  kit_.write("scripts/sendchat.lua", "return function(t) return '' end");
  kit_.write("scripts/sentchat.lua",
             "return function(t) local f = io.open('sentchat-saw', 'wb'); f:write('rows=' .. queued_rows()); "
             "f:close() end");
  chat("/submitnewchat.php?graf=hi");
  EXPECT_EQ(read_file("sentchat-saw"), "rows=1");
  EXPECT_EQ(logged().size(), 1u);
}

TEST_F(ChatFixture, SendchatSeesTheRequestAndTheSendParametersAndThePostFormIsKept) {
  game_->answer("/submitnewchat.php", {200, "{}", {}});
  kit_.write("scripts/sendchat.lua",
             "return function(t) local f = io.open('sendchat-saw', 'wb'); f:write(table.concat({t.requestpath, "
             "t.requestquery, '[' .. t.text .. ']', t.raw_input_params}, '|')); f:close(); "
             "return '//quillane:sendgraf:new' end");
  kit_.write("scripts/sentchat.lua", "return function(t) return 'ignored' end");
  chat("/submitnewchat.php?graf=old&j=1", KoL::FormParams{{"graf", "form"}});
  // The text is empty because nothing has been sent yet when sendchat.lua runs. The graf in the
  // query and the one in the form are both listed, query first.
  EXPECT_EQ(read_file("sendchat-saw"),
            R"(/submitnewchat.php|?graf=old&j=1|[]|[("graf","old"),("j","1"),("graf","form")])");
  // The rewrite touches the query alone: its graf becomes "new", while the form's graf reaches the
  // game as "form".
  EXPECT_EQ(game_->sent(), std::vector<std::string>{"/submitnewchat.php?graf=new&j=1 graf=form"});
}

TEST_F(ChatFixture, SendchatFailuresSendTheLineUnchanged) {
  struct Case {
    const char* name;
    const char* script;
    const char* console_start;
  };
  const Case cases[] = {
      {"error", "return function(t) error('nope') end", "sendchat error: error running code (scripts/sendchat.lua):\n"},
      {"nil", "return function(t) return nil end", "sendchat error: Lua chat call error, return values = [Nothing]\n"},
      {"nothing", "return function(t) end", "sendchat error: Lua chat call error, return values = []\n"},
  };
  game_->answer("/submitnewchat.php", {200, "{}", {}});
  kit_.write("scripts/sentchat.lua", sentchat_recorder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit_.cache->set({});
    kit_.write("scripts/sendchat.lua", c.script);
    KoL::ConsoleCapture console;
    const size_t before = game_->sent().size();
    EXPECT_EQ(chat("/submitnewchat.php?graf=hi").body, "{}");
    // Exactly one more request: a failing script neither blocks the line nor causes it to be sent
    // twice.
    EXPECT_EQ(game_->sent().size(), before + 1);
    EXPECT_EQ(game_->sent().back(), "/submitnewchat.php?graf=hi");
    bool printed = false;
    for (const std::string& line : console.lines()) printed = printed || line.starts_with(c.console_start);
    EXPECT_TRUE(printed);
  }
}

TEST_F(ChatFixture, SentchatFailureIsDropped) {
  game_->answer("/submitnewchat.php", {200, "{}", {}});
  kit_.write("scripts/sendchat.lua", "return function(t) return '' end");
  kit_.write("scripts/sentchat.lua", "return function(t) error('after') end");
  // The game has already taken the line when sentchat.lua fails, so the browser still gets the
  // game's answer.
  EXPECT_EQ(chat("/submitnewchat.php?graf=hi").body, "{}");
}

TEST_F(ChatFixture, FailedSendIsRaisedWithoutLogOrSentchat) {
  // Needed so that the exception comes from the send itself, because a missing sendchat.lua raises
  // the same type.
  kit_.write("scripts/sendchat.lua", "return function(t) return '' end");
  kit_.write("scripts/sentchat.lua", sentchat_recorder);
  EXPECT_THROW(chat("/submitnewchat.php?graf=hi"), KoL::QuillaneException);
  EXPECT_TRUE(logged().empty());
  EXPECT_FALSE(std::filesystem::exists("sentchat-saw"));
}

// The graf is in the form and the address has no query part to rewrite. The handler raises before
// the request goes out, so the line is not sent unrewritten.
TEST_F(ChatFixture, RewriteOfALineWithoutQueryIsAnErrorAndSendsNothing) {
  game_->answer("/submitnewchat.php", {200, "{}", {}});
  kit_.write("scripts/sendchat.lua", "return function(t) return '//quillane:sendgraf:x' end");
  EXPECT_THROW(chat("/submitnewchat.php", KoL::FormParams{{"graf", "x"}}), KoL::QuillaneException);
  EXPECT_TRUE(game_->sent().empty());
}

// A script that cannot be found is treated differently from one that fails while running: the line
// is held back and the error raised, where a running failure would send it unchanged.
TEST_F(ChatFixture, MissingSendchatScriptIsRaised) {
  game_->answer("/submitnewchat.php", {200, "{}", {}});
  EXPECT_THROW(chat("/submitnewchat.php?graf=hi"), KoL::QuillaneException);
  EXPECT_TRUE(game_->sent().empty());
}

// ---- pieces ------------------------------------------------------------------------------

TEST(ChatPieces, ReplaceGrafKeepsSchemeAuthorityPathAndFragment) {
  // The encoded plus sign shows the round trip: %2B is decoded to "+" and written as %2B again,
  // not left as a "+" that would read as a space.
  EXPECT_EQ(Server::replace_graf(Uri::parse("http://h:1/submitnewchat.php?graf=a&x=%2B#frag"), "b c").text(),
            "http://h:1/submitnewchat.php?graf=b+c&x=%2B#frag");
  // A query that is present but empty is accepted, unlike a missing one. It has no graf, so
  // nothing is added and the question mark stays.
  EXPECT_EQ(Server::replace_graf(Uri::parse("/submitnewchat.php?"), "b").text(), "/submitnewchat.php?");
  const std::string bytes("\x01\x80\xff", 3);
  // Encoding works byte by byte, with upper-case hex digits, so bytes that are not valid UTF-8
  // survive.
  EXPECT_EQ(Server::replace_graf(Uri::parse("/s.php?graf="), bytes).text(), "/s.php?graf=%01%80%FF");
}

TEST(ChatPieces, ChatContextReplacesOnlyThePageFunctions) {
  KoL::RefType ref;
  // These fields are set to true so that a context built afresh with false values, not copied from
  // the given one, would fail the checks below.
  ref.state_valid = true;
  ref.skip_printer = true;
  ref.otherstuff.connection.logtag = "w";
  const KoL::RefType chat = Server::make_chat_context(ref);
  EXPECT_TRUE(chat.processingstuff.processpage && chat.processingstuff.getpage && chat.processingstuff.statusfunc);
  EXPECT_TRUE(chat.state_valid);
  EXPECT_TRUE(chat.skip_printer);
  EXPECT_EQ(chat.otherstuff.connection.logtag, "w");
}

} // namespace
