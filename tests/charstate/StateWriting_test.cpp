// Writing and deleting state variables against an in-memory state database with its owner
// thread and the game-server double: the held tables, the statements the database runs
// (with their bound values), the account-copy stores and the turn stamp of each change,
// kinds that are refused before anything changes, a failing store after the change, the
// fight reset, and concurrent writers.
#include "charstate/StateWriting.hpp"

#include "KoL/Console.hpp"
#include "KoL/FastQueue.hpp"
#include "KoL/Json.hpp"
#include "KoL/Http.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "charstate/AccountCopyFetch.hpp"
#include "charstate/AccountCopyStore.hpp"
#include "charstate/StateDatabase.hpp"
#include "charstate/StateTables.hpp"
#include "server/DatabaseOwners.hpp"
#include "sqlite/SQLite3Modded.hpp"

#include "support/FakeGame.hpp"
#include "support/StateSession.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace CharState;
using namespace std::chrono_literals;
using KoL::JsonValue;
using testsupport::FakeGame;
using testsupport::failure_of;
using testsupport::StatementLog;
using Lines = std::vector<std::string>;

// The name of the row that every change writes to the character table along with its own
// statements. It holds the turn count at the time of the change.
const char* const stamp_name = "turnsplayed last state change";

class StateWritingTest : public testsupport::GameSessionTest {
protected:
  void SetUp() override {
    reset_game();
    Database::Database db = Database::open(":memory:");
    // Tracing is set up before the database is moved into its owner, while this thread can still
    // reach the raw handle. SQLite keeps the bare log pointer and does not own the log, so the log
    // must exist for as long as statements can run.
    sqlite3_trace_v2(db.raw(), SQLITE_TRACE_STMT, &StatementLog::trace_expanded, log_.get());
    owner_ = std::make_shared<Server::DatabaseOwner>("vrn:dbstatechan", std::move(db),
                                                      Server::state_database_kind().linger);

    start_session();
    testsupport::add_store_cells(ref_.otherstuff.sessiondata);
    ref_.otherstuff.sessiondata.statedb_submit = testsupport::submit_to(owner_);
    refresh_status();
  }
  // Drains the owner while the log that the trace callback writes to still exists.
  void TearDown() override { owner_->drain_for(5s); }

  // The gtest assertion leaves just this wrapper when the helper fails fatally. The calling test
  // carries on, with the failure recorded.
  void refresh_status() { ASSERT_NO_FATAL_FAILURE(testsupport::refresh_status(ref_)); }


  // Waits until every action queued so far has run; the statements they ran.
  Lines statements() {
    // The mailbox is shared with the queued action. If the wait times out and this function
    // throws, the action can still put its answer later without touching a dead object.
    auto box = std::make_shared<KoL::Mailbox<bool>>();
    owner_->submit([box](Database::Database&) { box->put(true); });
    if (!box->take_for(5s)) throw std::runtime_error("state database did not answer");
    // Taking empties the log, so each call returns the statements since the previous one. Calling
    // it without using the result is how tests discard the statements of their preparation.
    return log_->take();
  }
  // Rows of a stored table, each "name=value".
  Lines table_rows(const std::string& table) {
    auto box = std::make_shared<KoL::Mailbox<Lines>>();
    owner_->submit([box, table](Database::Database& db) {
      Lines out;
      try {
        // The order by name makes the rows comparable with a fixed list, whatever order they were
        // written in.
        for (const KoL::DbRow& row : KoL::do_db_query(db, "SELECT name, value FROM " + table + " ORDER BY name"))
          out.push_back(*row[0] + "=" + *row[1]);
      } catch (...) {
        // A failed query is turned into a line here, so the exception does not leave the action
        // and the waiting test still gets its answer instead of running into the timeout.
        out.push_back("no table");
      }
      box->put(out);
    });
    std::optional<Lines> out = box->take_for(5s);
    // Drops the SELECT from the log so that it does not appear in the next statements() call.
    // Statements not yet read are dropped with it, so check those before looking at the rows.
    log_->take();
    if (!out) throw std::runtime_error("query did not answer");
    return *out;
  }
  // The number of stores that have reached the game double, read from its action bar JSON. An
  // unchanged count shows that a store was skipped or refused.
  int64_t sets() {
    KoL::JsonParseResult bar = KoL::parse_json(game_->actionbar());
    return *bar.value().find("sets")->as_integer();
  }

  std::shared_ptr<StatementLog> log_ = std::make_shared<StatementLog>();
  std::shared_ptr<Server::DatabaseOwner> owner_;
};

std::string create(const std::string& table) { return state_table_create_sql(table); }
// Builds the text as the trace shows it, with the bound values filled in. Nothing is escaped here:
// a caller whose value has a single quote must pass it doubled, as in "it''s".
std::string insert(const std::string& table, const std::string& name, const std::string& value) {
  return "INSERT OR REPLACE INTO " + table + "(name, value) VALUES('" + name + "', '" + value + "');";
}
std::string remove(const std::string& table, const std::string& name) {
  return "DELETE FROM " + table + " WHERE name = '" + name + "';";
}
// The turn stamp statements that follow every change.
Lines stamp(const std::string& turns = "4567") {
  return {create("character"), insert("character", stamp_name, turns)};
}
// Takes the first list by value and extends that copy, so calls can be nested to describe several
// changes in a row.
Lines then(Lines first, const Lines& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// The rows form one continuous session and depend on their order. Stores happen in rows 1, 5 and
// 6, so the count ends at 3. Row 2 adds a fight value that the copy leaves out, and row 4 deletes
// a name that was not there; both leave the copy equal to the last one sent, so nothing goes out,
// though the database statements still run.
TEST_F(StateWritingTest, EachChangeInMemoryThenDatabaseThenNoted) {
  hold(StateTables{});
  const std::string session_table = "session_13_3_" + KoL::get_md5(sessid_);
  struct Row {
    const char* name;
    std::function<void()> change;
    Lines statements;
    std::string sent_because; // the store's reason when it sends; "" when nothing is sent
    std::string table_kind;
    // The complete table expected after the change, including values left by earlier rows. That is
    // why the "day value" row still lists the fight value of the second row.
    StateTable held_table;
  };
  const Row rows[] = {
      {"character value: first store of the session", [&] { set_state_value(ref_, "character", "c", "1"); },
       then({create("character"), insert("character", "c", "1")}, stamp()), "wrote character/c", "character",
       {{"c", "1"}}},
      {"fight value: stored with the day, left out of the copy",
       [&] { set_state_value(ref_, "fight", "lastmonster", "it's; \"x\""); },
       then({create("day_13_3"), insert("day_13_3", "fight.lastmonster", "it''s; \"x\"")}, stamp()), "", "day",
       {{"fight.lastmonster", "it's; \"x\""}}},
      {"session value: no store", [&] { set_state_value(ref_, "session", "s", "v"); },
       then({create(session_table), insert(session_table, "s", "v")}, stamp()), "", "session", {{"s", "v"}}},
      {"deleting a name that is not held", [&] { set_state_value(ref_, "ascension", "a", ""); },
       then({create("ascension_13"), remove("ascension_13", "a")}, stamp()), "", "ascension", {}},
      {"day value", [&] { set_state_var(ref_, "day", "d", "[1]"); },
       then({create("day_13_3"), insert("day_13_3", "d", "[1]")}, stamp()), "wrote day/d", "day",
       {{"d", "[1]"}, {"fight.lastmonster", "it's; \"x\""}}},
      {"empty value deletes", [&] { set_state_value(ref_, "character", "c", ""); },
       then({create("character"), remove("character", "c")}, stamp()), "wrote character/c", "character", {}},
      {"deleting a fight value", [&] { unset_state_var(ref_, "fight", "lastmonster"); },
       then({create("day_13_3"), remove("day_13_3", "fight.lastmonster")}, stamp()), "", "day", {{"d", "[1]"}}},
  };
  int64_t sent = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KoL::ConsoleCapture console;
    row.change();
    // Reading the statements also waits for the owner thread, so the database work of this row is
    // finished before the next row starts.
    EXPECT_EQ(statements(), row.statements);
    if (!row.sent_because.empty()) ++sent;
    EXPECT_EQ(sets(), sent);
    const Lines lines = console.lines();
    if (row.sent_because.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // The size in the message is left unchecked, since it depends on how the copy is encoded.
      // The text before and after it is fixed.
      EXPECT_TRUE(lines[0].starts_with("INFO: stored settings on server (")) << lines[0];
      EXPECT_TRUE(lines[0].ends_with(" bytes.) because: " + row.sent_because)) << lines[0];
    }
    EXPECT_EQ(*state_table_of_kind(held()->tables(), row.table_kind), row.held_table);
    // The stamp reaches the database only.
    EXPECT_FALSE(held()->tables().character.contains(stamp_name));
  }
  // The value "c" was written and deleted again, which leaves the turn stamp as the single row.
  // The stamp was replaced on each change and not added seven times.
  EXPECT_EQ(table_rows("character"), (Lines{std::string(stamp_name) + "=4567"}));
  EXPECT_EQ(table_rows("day_13_3"), (Lines{"d=[1]"}));
  EXPECT_EQ(table_rows(session_table), (Lines{"s=v"}));
}

TEST_F(StateWritingTest, StampIsTheCurrentTurnCount) {
  hold(StateTables{});
  game_->seed_account(R"({"turnsplayed": "4600"})");
  // Seeding changes the account on the game's side. The context sees the new turn count once its
  // status has been refreshed, and the stamp is taken from there: 4600 instead of 4567.
  refresh_status();
  set_state_value(ref_, "session", "s", "1");
  EXPECT_EQ(statements(), then({create("session_13_3_" + KoL::get_md5(sessid_)),
                                insert("session_13_3_" + KoL::get_md5(sessid_), "s", "1")},
                               stamp("4600")));
}

TEST_F(StateWritingTest, RefusedBeforeAnythingChanges) {
  hold(StateTables{{{"r", "1"}}, {}, {}, {}, {}});
  const std::shared_ptr<LoadedState> before = held();
  // Both variants are copies of the context. Giving the second one a new, empty holder leaves the
  // holder of ref_ untouched, so the original state can still be compared below.
  KoL::RefType unreadable = ref_;
  unreadable.state_valid = false;
  KoL::RefType nothing_loaded = ref_;
  nothing_loaded.otherstuff.sessiondata.state_holder = KoL::make_shared_cell<std::shared_ptr<LoadedState>>();
  struct Row {
    const char* name;
    const KoL::RefType* ref;
    std::string kind;
    std::string failure;
  };
  const Row rows[] = {
      {"request", &ref_, "request", "Internal error: Invalid state table type: request"},
      {"kinds are case-sensitive", &ref_, "Day", "Internal error: Invalid state table type: Day"},
      {"unknown kind", &ref_, "turns", "Internal error: Invalid state table type: turns"},
      {"not readable", &unreadable, "character", "Internal error: Invalid state while trying to read"},
      {"nothing loaded", &nothing_loaded, "character", "Internal error: No character state is loaded"},
  };
  KoL::ConsoleCapture console;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The three calls cover storing, deleting through an empty value and deleting by name. All
    // must be refused with the same text, so no path may skip the checks.
    EXPECT_EQ(failure_of([&] { set_state_value(*row.ref, row.kind, "r", "2"); }), row.failure);
    EXPECT_EQ(failure_of([&] { set_state_value(*row.ref, row.kind, "r", ""); }), row.failure);
    EXPECT_EQ(failure_of([&] { unset_state_var(*row.ref, row.kind, "r"); }), row.failure);
    // Compares pointers, not contents. Even replacing the held state with an equal copy would
    // count as a change.
    EXPECT_EQ(held(), before);
  }
  EXPECT_EQ(failure_of([&] { reset_fight_state(unreadable); }), "Internal error: Invalid state while trying to read");
  EXPECT_EQ(failure_of([&] { reset_fight_state(nothing_loaded); }), "Internal error: No character state is loaded");
  EXPECT_TRUE(statements().empty());
  EXPECT_TRUE(console.lines().empty());
  EXPECT_EQ(sets(), 0);
}

TEST_F(StateWritingTest, FailingStoreKeepsTheChangeAndStillStamps) {
  hold(StateTables{});
  KoL::RefType logged_out = ref_;
  // The game does not know this session, so the store is refused. The local tables and the
  // database do not depend on the game accepting it.
  logged_out.otherstuff.connection.cookie = "PHPSESSID=nosuchsession";
  EXPECT_EQ(failure_of([&] { set_state_value(logged_out, "ascension", "a", "1"); }), "Not logged in");
  EXPECT_EQ(held()->tables().ascension, (StateTable{{"a", "1"}}));
  // The failure reaches the caller, yet both the change and its stamp are in the database. A
  // caller must not read the exception as "nothing was written".
  EXPECT_EQ(statements(), then({create("ascension_13"), insert("ascension_13", "a", "1")}, stamp()));
  // A refused store is not noted as the copy on the server, which would make later comparisons
  // start from settings the server never received.
  EXPECT_EQ(ref_.otherstuff.sessiondata.stored_server_state->get(), nullptr);
}

// A store refused after a newer local write must not let the next login bring back the
// older account copy: the turn stamp of the refused change marks the local value as newer.
TEST_F(StateWritingTest, RefusedStoreDoesNotLetTheNextLoginRevertTheWrite) {
  hold(StateTables{});
  game_->seed_account(R"({"turnsplayed": "100"})");
  refresh_status();
  // The account copy now holds a = "1" with turn 100. The refused write below leaves a = "2" with
  // turn 110 in the database, so the two sides disagree and the turn decides.
  set_state_value(ref_, "ascension", "a", "1");
  ASSERT_EQ(sets(), 1);

  game_->seed_account(R"({"turnsplayed": "110"})");
  refresh_status();
  KoL::RefType refused = ref_; // the game refuses the store: the session is not logged in there
  refused.otherstuff.connection.cookie = "PHPSESSID=nosuchsession";
  EXPECT_EQ(failure_of([&] { set_state_value(refused, "ascension", "a", "2"); }), "Not logged in");
  EXPECT_EQ(sets(), 1);

  // The next login: the status, the state loaded from the database, the account copy merged.
  refresh_status();
  // Waits until the refused change and its stamp are in the database, since the load below reads
  // from there.
  statements();
  ref_.otherstuff.sessiondata.lua_script_cache = KoL::make_shared_cell<KoL::ScriptCache>();
  // Empties the holder so that the state really comes from the database and not from what this
  // test still holds in memory.
  ref_.otherstuff.sessiondata.state_holder->set(nullptr);
  loadState(ref_);
  KoL::ConsoleCapture console;
  fetch_server_state(ref_);
  EXPECT_EQ(held()->tables().ascension, (StateTable{{"a", "2"}}));
  const auto lines = console.lines();
  // The warning shows the comparison: the account copy's "100" against the local 110. Without the
  // stamp of the refused change the local side would still say 100, and the copy would not look
  // old. Other lines may be printed too, so it is searched for.
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"(WARNING: server settings are old ("100",Just "110"))"),
            lines.end());
}

TEST_F(StateWritingTest, FightResetDeletesEachFightValueInNameOrder) {
  StateTables tables;
  // The names are given out of order, with three near misses: "fight" has no dot, "Fight.c" has a
  // capital and "other" is unrelated. These must survive the reset.
  tables.day = {{"fight.b", "2"}, {"other", "7"}, {"fight.a", "1"}, {"fight", "6"}, {"Fight.c", "5"}, {"fight.c", "3"}};
  hold(tables);
  // Makes the server copy current before the reset. Otherwise the first deletion would find a
  // difference in "other" and send a store, hiding whether the fight values themselves cause one.
  store_server_state(ref_, "before the reset"); // fight values are not part of the copy
  ASSERT_EQ(sets(), 1);
  statements();

  KoL::ConsoleCapture console;
  reset_fight_state(ref_);
  // Every deletion is a full change of its own with its own stamp: four statements each, twelve in
  // total for a, b and c.
  EXPECT_EQ(statements(), then(then(then({create("day_13_3"), remove("day_13_3", "fight.a")}, stamp()),
                                    then({create("day_13_3"), remove("day_13_3", "fight.b")}, stamp())),
                               then({create("day_13_3"), remove("day_13_3", "fight.c")}, stamp())));
  EXPECT_EQ(held()->tables().day, (StateTable{{"Fight.c", "5"}, {"fight", "6"}, {"other", "7"}}));
  EXPECT_EQ(sets(), 1);
  EXPECT_TRUE(console.lines().empty());

  // Without fight values nothing happens.
  reset_fight_state(ref_);
  EXPECT_TRUE(statements().empty());
}

// Three threads write 40 different names each. If two writers could start from the same old
// tables, one would overwrite the other's value and fewer than 120 would remain. Session values
// are used because they are not part of the account copy, so no store is sent.
TEST_F(StateWritingTest, ConcurrentWritersLoseNoChange) {
  hold(StateTables{});
  constexpr int per_thread = 40;
  std::vector<std::thread> threads;
  // The thread number is captured by value, because the loop variable changes while the threads
  // are running. The other captures outlive the threads, which are joined before the test ends.
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i)
        set_state_value(ref_, "session", "t" + std::to_string(t) + "-" + std::to_string(i), "v");
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(held()->tables().session.size(), 3u * per_thread);
  // Replacing the tables many times must not lose or alter the key that says which character, day
  // and session they belong to.
  EXPECT_EQ(held()->key(), (StateKey{"Testplayer", 13, 3, KoL::get_md5(sessid_)}));
  // The rows are read through the owner's queue, behind the writes of all joined threads, so the
  // count covers both memory and database.
  EXPECT_EQ(table_rows("session_13_3_" + KoL::get_md5(sessid_)).size(), 3u * per_thread);
}

} // namespace
