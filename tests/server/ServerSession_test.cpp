// Server session creation: queue kind and order, the initial cells, and the two
// per-character submit functions.
#include "server/ServerSession.hpp"

#include "KoL/Console.hpp"
#include "KoL/Json.hpp"
#include "KoL/RequestQueue.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Server {
namespace {

// Stands in for a request queue without any network. It remembers which starter made it and with
// which key, drops submitted jobs, and turns close() into a flag that the closing test can read.
struct FakeQueue : KoL::RequestQueue {
  std::string kind;
  std::string key;
  bool closed = false;
  FakeQueue(std::string kind, std::string key) : kind(std::move(kind)), key(std::move(key)) {}
  void submit(KoL::ServerJob) override {}
  void close() override { closed = true; }
};

// Hands out queue starters that note each queue they create, in order of creation. The starters
// hold a pointer to this object, so it must stay in place for as long as they may be called.
struct Starters {
  std::vector<std::shared_ptr<FakeQueue>> started;
  QueueStarters make() {
    auto start = [this](const char* kind) {
      // The return type is spelled out because the body yields a pointer to FakeQueue while the
      // starter has to return one to the base class. The list keeps its own reference, so tests
      // can inspect a queue after the session has taken it.
      return [this, kind](const std::string& key) -> std::shared_ptr<KoL::RequestQueue> {
        started.push_back(std::make_shared<FakeQueue>(kind, key));
        return started.back();
      };
    };
    // The order matters: the fast starter comes first and the slow one second. Swapping them would
    // make the kind check in QueueKindFromTheSlowFlag fail.
    return QueueStarters{start("fast"), start("slow")};
  }
};

KoL::GlobalRefStuff globals(bool slow) {
  KoL::GlobalRefStuff g;
  g.slow_http_flag = KoL::make_flag(slow);
  return g;
}

TEST(ServerSession, QueueKindFromTheSlowFlag) {
  for (bool slow : {false, true}) {
    Starters starters;
    KoL::ConsoleCapture console;
    const auto session = create_server_session(globals(slow), "http://game/", nullptr, nullptr, starters.make());
    // Comparing with a one-element list also proves that nothing else was printed while the
    // session was created.
    EXPECT_EQ(console.lines(), std::vector<std::string>{slow ? "INFO: Using slow server connections"
                                                             : "INFO: Using fast server connections"});
    ASSERT_EQ(starters.started.size(), 2u);
    // The page queue is started before the chat queue. Both get the same kind and key, so this
    // order is the only thing here that tells them apart.
    EXPECT_EQ(session.page_requestchan, starters.started[0]);
    EXPECT_EQ(session.chat_requestchan, starters.started[1]);
    for (const auto& queue : starters.started) {
      EXPECT_EQ(queue->kind, slow ? "slow" : "fast");
      EXPECT_EQ(queue->key, "http://game/");
    }
  }
}

TEST(ServerSession, InitialCells) {
  Starters starters;
  KoL::ConsoleCapture console;
  const auto a = create_server_session(globals(false), "k", nullptr, nullptr, starters.make());
  const auto b = create_server_session(globals(false), "k", nullptr, nullptr, starters.make());
  // Both times start out equal but live in separate cells, as the next check shows, so a later
  // page request does not move the time of the last chat request.
  EXPECT_EQ(a.page_lastrequest->load(), a.chat_lastrequest->load());
  EXPECT_NE(a.page_lastrequest, a.chat_lastrequest);
  EXPECT_EQ(a.sessiondata.server_store_count->get(), (std::pair<int64_t, int64_t>{-1, -1}));
  EXPECT_FALSE(a.sessiondata.cached_apistatus->get());
  EXPECT_FALSE(a.sessiondata.charinfo->get());
  EXPECT_FALSE(a.sessiondata.state_holder->get());
  EXPECT_TRUE(a.sessiondata.lua_script_cache->get().empty());
  EXPECT_FALSE(a.sessiondata.stored_server_state->get());
  EXPECT_FALSE(a.sessiondata.stored_server_json->get());
  // There are two layers here: the outer cell must already hold an inner one, while the inner one
  // must still be empty. Checking the outer first matters, since the next line goes through its
  // content.
  ASSERT_TRUE(a.sessiondata.apistatus_mv->get());
  EXPECT_FALSE(a.sessiondata.apistatus_mv->get()->try_read());
  // Neither layer may be shared between sessions, even when their keys are equal as here.
  // Otherwise a status delivered for one session would show up in the other.
  EXPECT_NE(a.sessiondata.apistatus_mv, b.sessiondata.apistatus_mv);
  EXPECT_NE(a.sessiondata.apistatus_mv->get(), b.sessiondata.apistatus_mv->get());
  EXPECT_NE(a.page_requestchan, b.page_requestchan);
}

TEST(ServerSession, FailingStarterIsReportedAndRaised) {
  KoL::ConsoleCapture console;
  // The slow starter can be left null because the flag is false and only the fast one is called.
  // The first starter throws at once, so no queue is ever created.
  QueueStarters starters{[](const std::string&) -> std::shared_ptr<KoL::RequestQueue> {
                           throw std::runtime_error("refused");
                         },
                         nullptr};
  EXPECT_THROW(create_server_session(globals(false), "k", nullptr, nullptr, starters), std::runtime_error);
  const auto lines = console.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "DEBUG: making fast connection exception: refused");
}

// Closing a session closes both its queues and empties its script cache (whose instances
// refer back to the session); the other cells stay as they are.
TEST(ServerSession, CloseEndsBothQueuesAndEmptiesTheScriptCache) {
  Starters starters;
  KoL::ConsoleCapture console;
  const auto session = create_server_session(globals(false), "k", nullptr, nullptr, starters.make());
  session.sessiondata.lua_script_cache->update([](KoL::ScriptCache& cache) {
    cache[{"scripts/a.lua", KoL::ScriptKind::PROCESS}] = std::make_shared<KoL::LuaInstanceBox>();
  });
  // The weak pointer watches the instance without keeping it alive. Resetting box matters: if this
  // copy stayed, the instance would survive the closing and the expired() check below would fail
  // even with an emptied cache.
  auto box = session.sessiondata.lua_script_cache->get().begin()->second;
  std::weak_ptr<KoL::LuaInstanceBox> cached = box;
  box.reset();
  close_server_session(session);
  EXPECT_TRUE(starters.started[0]->closed);
  EXPECT_TRUE(starters.started[1]->closed);
  EXPECT_TRUE(session.sessiondata.lua_script_cache->get().empty());
  EXPECT_TRUE(cached.expired());
  close_server_session(KoL::ServerSessionType{}); // a session without parts: nothing to do
}

// Builds the nesting {"status": {"name": ..., "ascensions": ...}} that the submit functions read.
// The count is passed as a JSON value so that a row can supply it either as a number or as a
// string.
KoL::JsonRef status_answer(const std::string& name, KoL::JsonValue ascensions) {
  return std::make_shared<const KoL::JsonValue>(KoL::JsonValue::object(
      {{"status", KoL::JsonValue::object({{"name", KoL::JsonValue::string(name)},
                                          {"ascensions", std::move(ascensions)}})}}));
}

TEST(ServerSession, SubmitFunctionsNameTheCharactersFiles) {
  Starters starters;
  KoL::ConsoleCapture console;
  std::vector<std::string> files;
  // Serves as both the log and the state submit function, so the order of the names in files is
  // the order of the calls. It discards the action, which is why empty lambdas are enough below.
  FileDbSubmitFn record = [&](const std::string& file, KoL::DbAction) { files.push_back(file); };
  const auto session = create_server_session(globals(false), "k", record, record, starters.make());
  KoL::RefType ref;
  // Assigned once, before any status exists. Each row later sets charinfo through session, and ref
  // must see that change, so the two have to refer to the same cells.
  ref.otherstuff.sessiondata = session.sessiondata;

  // No status yet: nothing is queued.
  EXPECT_THROW(KoL::ref_logdb_submit(ref, [](Database::Database&) {}), std::runtime_error);
  EXPECT_THROW(KoL::ref_statedb_submit(ref, [](Database::Database&) {}), std::runtime_error);
  EXPECT_TRUE(files.empty());

  struct Row {
    const char* name;
    KoL::JsonValue ascensions;
    std::vector<std::string> expected; // empty: refused
  };
  // The log file is numbered with the ascension in progress, one more than the count in the
  // status: 11 gives "Abc-12" and the string "0" gives "Two Words-1". The state file has no
  // number. The last two names would act as path parts, a separator and the parent directory, and
  // must be refused.
  const std::vector<Row> rows = {
      {"Abc", KoL::JsonValue::integer(11), {"Abc-12.ascension-log.sqlite3", "character-Abc.state.sqlite3"}},
      {"Two Words", KoL::JsonValue::string("0"),
       {"Two Words-1.ascension-log.sqlite3", "character-Two Words.state.sqlite3"}},
      {"a/b", KoL::JsonValue::integer(1), {}},
      {"..", KoL::JsonValue::integer(1), {}},
  };
  for (const Row& row : rows) {
    files.clear();
    session.sessiondata.charinfo->set(status_answer(row.name, row.ascensions));
    if (row.expected.empty()) {
      EXPECT_ANY_THROW(KoL::ref_logdb_submit(ref, [](Database::Database&) {})) << row.name;
      EXPECT_ANY_THROW(KoL::ref_statedb_submit(ref, [](Database::Database&) {})) << row.name;
      // A refused name must fail before the submit function is reached, so not even a file name
      // gets recorded.
      EXPECT_TRUE(files.empty()) << row.name;
      continue;
    }
    KoL::ref_logdb_submit(ref, [](Database::Database&) {});
    KoL::ref_statedb_submit(ref, [](Database::Database&) {});
    EXPECT_EQ(files, row.expected) << row.name;
  }
}

} // namespace
} // namespace Server
