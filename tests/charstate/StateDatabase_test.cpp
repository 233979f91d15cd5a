// Loading the character state from its database and storing the loaded state, against an
// in-memory database run by a real owner thread: the statements the database sees, the
// console lines, the held state and script cache after success and after each failure,
// and that every wait ends.
#include "charstate/StateDatabase.hpp"

#include "KoL/Console.hpp"
#include "KoL/Json.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "server/DatabaseOwners.hpp"

#include "support/StateSession.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace CharState;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using testsupport::failure_of;
using testsupport::StatementLog;

const std::string abc_sessid = KoL::get_md5("abc");
// The name holds the ascension, the day and the MD5 of the session cookie's value, so a change in
// one of them leads to another table. abc_sessid is defined first because this initialiser reads
// it.
const std::string session_12_3 = "session_12_3_" + abc_sessid;

// The numbers arrive as strings, and the ascension in the state key is one more than the count
// given here: "11" leads to key 12 and to tables such as ascension_12. The day is used as it is.
KoL::JsonRef status_answer(const std::string& ascensions, const std::string& days) {
  auto parsed = KoL::parse_json(R"({"status": {"name": "Quux", "ascensions": ")" + ascensions +
                                R"(", "daysthisrun": ")" + days + R"(", "turnsplayed": "4567", "pwd": "tok"}})");
  if (!parsed) throw std::runtime_error("bad JSON in test");
  return std::make_shared<const KoL::JsonValue>(std::move(parsed).value());
}

std::string create_sql(const std::string& table) { return state_table_create_sql(table); }
std::string select_sql(const std::string& table) { return state_table_select_sql(table); }

// One server session of the character Quux (ascension 12, day 3, cookie PHPSESSID=abc)
// whose state database is an in-memory database with its owner thread.
class Session {
public:
  // prepare runs before the trace is installed, so its statements stay out of the log, and before
  // the owner takes the database, so it can use it directly on the test's thread. The trace is
  // tied to the SQLite connection and goes with it when db is moved.
  explicit Session(const std::function<void(Database::Database&)>& prepare = {}) {
    Database::Database db = Database::open(":memory:");
    if (prepare) prepare(db);
    sqlite3_trace_v2(db.raw(), SQLITE_TRACE_STMT, &StatementLog::trace_sql, log_.get());
    owner_ = std::make_shared<Server::DatabaseOwner>("vrn:dbstatechan", std::move(db),
                                                      Server::state_database_kind().linger);

    ref.state_valid = true;
    ref.globalstuff.timing_depth = KoL::make_counter(0);
    ref.otherstuff.connection.cookie = "PHPSESSID=abc";
    // The function shares the status cell instead of copying its value, so set_status() takes
    // effect at the next call. A load calls it on the test's thread and again on the owner thread.
    ref.processingstuff.statusfunc = [status = status_](const KoL::RefType&) { return status->get(); };
    ref.otherstuff.sessiondata.state_holder = KoL::make_shared_cell<std::shared_ptr<LoadedState>>();
    ref.otherstuff.sessiondata.lua_script_cache = KoL::make_shared_cell<KoL::ScriptCache>();
    ref.otherstuff.sessiondata.statedb_submit = testsupport::submit_to(owner_);
  }
  // The trace callback writes to log_ through a raw pointer, so the owner's work has to finish
  // before the members are destroyed. The wait is limited to 5 seconds.
  ~Session() { owner_->drain_for(5s); }

  void set_status(const std::string& ascensions, const std::string& days) {
    status_->set(status_answer(ascensions, days));
  }
  // Taking also empties the log, which is why some tests call this and ignore the result: it
  // clears earlier statements.
  Lines statements() { return log_->take(); }

  // Runs a query on the owner thread and waits for its rows, each as "name=value".
  Lines rows(const std::string& sql) {
    auto box = std::make_shared<KoL::Mailbox<Lines>>();
    owner_->submit([box, sql](Database::Database& db) {
      Lines out;
      for (const KoL::DbRow& row : KoL::do_db_query(db, sql)) out.push_back(*row[0] + "=" + *row[1]);
      box->put(out);
    });
    std::optional<Lines> out = box->take_for(5s);
    // Statements from before the query are thrown away too, so a test has to check statements()
    // before it calls rows(), table_rows() or tables().
    log_->take(); // the query is not part of what the tests check
    if (!out) throw std::runtime_error("query did not answer");
    return *out;
  }
  Lines table_rows(const std::string& table) { return rows("SELECT name, value FROM " + table + " ORDER BY name"); }
  Lines tables() { return rows("SELECT name, type FROM sqlite_master WHERE type = 'table' ORDER BY name"); }

  // Puts a state in place without a load. The key decides what follows: loadState returns the held
  // tables if their key equals the current one and reads the database otherwise.
  void hold(StateKey key, StateTables tables) {
    ref.otherstuff.sessiondata.state_holder->set(std::make_shared<LoadedState>(std::move(key), std::move(tables)));
  }
  std::shared_ptr<LoadedState> held() { return ref.otherstuff.sessiondata.state_holder->get(); }
  // Puts in one entry, so a size of 1 afterwards means the cache was left alone and 0 means a load
  // cleared it.
  void fill_script_cache() {
    ref.otherstuff.sessiondata.lua_script_cache->set(
        KoL::ScriptCache{{{"scripts/x.lua", KoL::ScriptKind::WHENEVER}, std::make_shared<KoL::LuaInstanceBox>()}});
  }
  size_t script_cache_size() { return ref.otherstuff.sessiondata.lua_script_cache->get().size(); }

  KoL::RefType ref;

private:
  std::shared_ptr<StatementLog> log_ = std::make_shared<StatementLog>();
  KoL::SharedCellRef<KoL::JsonRef> status_ = KoL::make_shared_cell(status_answer("11", "3"));
  std::shared_ptr<Server::DatabaseOwner> owner_;
};

void exec(Database::Database& db, const std::string& sql) { KoL::do_db_exec(db, sql); }

const StateTable session_data = {
    {"ascension number", "12"}, {"character", "Quux"}, {"day", "3"}, {"pwd", "tok"}};

// ---------------------------------------------------------------------------------------
// Loading

TEST(LoadState, NewDatabaseCreatesFourTablesAndMakesTheSessionData) {
  Session session;
  session.fill_script_cache();
  KoL::ConsoleCapture console;

  const StateTables tables = loadState(session.ref);

  EXPECT_EQ(tables.session, session_data);
  EXPECT_TRUE(tables.request.empty());
  EXPECT_TRUE(tables.character.empty());
  EXPECT_TRUE(tables.ascension.empty());
  EXPECT_TRUE(tables.day.empty());
  EXPECT_EQ(console.lines(), (Lines{"INFO: Loading local state from database...", "  DB: Creating session data...",
                                    "    API: Retrieved name = Quux"}));
  // The tables are handled in a fixed order, and each is created before it is selected, so a new
  // database yields empty tables and not an error.
  EXPECT_EQ(session.statements(),
            (Lines{create_sql(session_12_3), select_sql(session_12_3), create_sql("character"), select_sql("character"),
                   create_sql("ascension_12"), select_sql("ascension_12"), create_sql("day_12_3"),
                   select_sql("day_12_3")}));
  ASSERT_TRUE(session.held());
  EXPECT_EQ(session.held()->key(), (StateKey{"Quux", 12, 3, abc_sessid}));
  EXPECT_EQ(session.held()->tables(), tables);
  EXPECT_EQ(session.script_cache_size(), 0u);
  // The session data lives in memory only.
  EXPECT_TRUE(session.table_rows(session_12_3).empty());
}

TEST(LoadState, UnchangedKeyTouchesNothing) {
  Session session;
  {
    KoL::ConsoleCapture quiet;
    loadState(session.ref);
  }
  session.statements();
  const std::shared_ptr<LoadedState> first = session.held();
  session.fill_script_cache();
  KoL::ConsoleCapture console;

  EXPECT_EQ(loadState(session.ref), first->tables());
  EXPECT_TRUE(console.lines().empty());
  EXPECT_TRUE(session.statements().empty());
  // Compares pointers: the same object is still held, not an equal copy.
  EXPECT_EQ(session.held(), first);
  EXPECT_EQ(session.script_cache_size(), 1u);
}

TEST(LoadState, StoredTablesAreReadAsStored) {
  struct Row {
    const char* name;
    std::vector<std::string> session_rows; // INSERT value lists for the session table
    StateTable expected_session;
    bool makes_session_data;
  };
  // The character entry decides whether stored session data counts. With it the rows are taken as
  // they are, even Other against Quux in the status; without it new session data takes their
  // place, and x=y is dropped, not merged.
  const Row rows[] = {
      {"session table names the character",
       {"('character', 'Other')", "('pwd', 'p')", "('x', 'y')"},
       {{"character", "Other"}, {"pwd", "p"}, {"x", "y"}},
       false},
      {"session table without the character", {"('x', 'y')"}, session_data, true},
  };
  for (const Row& row : rows) {
    Session session([&](Database::Database& db) {
      // These tables exist before the load, which runs the same create statements over them and
      // has to leave their rows in place.
      for (const char* table : {"character", "ascension_12", "day_12_3"}) exec(db, create_sql(table));
      exec(db, create_sql(session_12_3));
      for (const std::string& values : row.session_rows)
        exec(db, "INSERT INTO " + session_12_3 + " VALUES " + values);
      exec(db, "INSERT INTO character VALUES ('it''s', 'a \"b\"; c')");
      exec(db, "INSERT INTO ascension_12 VALUES ('a', '1'), ('b', '2')");
      exec(db, "INSERT INTO day_12_3 VALUES ('fight.round', '3')");
    });
    KoL::ConsoleCapture console;
    const StateTables tables = loadState(session.ref);
    EXPECT_EQ(tables.session, row.expected_session) << row.name;
    EXPECT_EQ(tables.character, (StateTable{{"it's", "a \"b\"; c"}})) << row.name;
    EXPECT_EQ(tables.ascension, (StateTable{{"a", "1"}, {"b", "2"}})) << row.name;
    EXPECT_EQ(tables.day, (StateTable{{"fight.round", "3"}})) << row.name;
    EXPECT_EQ(console.lines().size(), row.makes_session_data ? 3u : 1u) << row.name;
  }
}

TEST(LoadState, ChangedKeyReloadsAndKeepsOldTablesStored) {
  Session session;
  KoL::ConsoleCapture quiet;
  loadState(session.ref);

  session.set_status("11", "4"); // the next day of the run
  // Only the day changes, from 3 to 4. Two of the four table names contain it, so the load adds
  // day_12_4 and a new session table, while character and ascension_12 are used again.
  const StateTables next_day = loadState(session.ref);
  EXPECT_EQ(next_day.session.at("day"), "4");
  EXPECT_EQ(session.held()->key().days, 4);
  const std::string session_12_4 = "session_12_4_" + abc_sessid;
  EXPECT_EQ(session.tables(), (Lines{"ascension_12=table", "character=table", "day_12_3=table", "day_12_4=table",
                                     session_12_3 + "=table", session_12_4 + "=table"}));

  // Two game sessions used alternately reload at every switch.
  for (const char* cookie : {"PHPSESSID=abd", "PHPSESSID=abc", "PHPSESSID=abd"}) {
    session.ref.otherstuff.connection.cookie = cookie;
    session.statements();
    loadState(session.ref);
    // One state is held at a time, so switching back is a full reload: a create and a select for
    // each of four tables make 8 statements.
    EXPECT_EQ(session.statements().size(), 8u) << cookie;
  }
}

TEST(LoadState, FailuresLeaveHeldStateAndScriptCache) {
  // Day 2 differs from the session's day 3, so loadState cannot answer from the held state and has
  // to start a real load.
  const StateKey old_key{"Quux", 12, 2, abc_sessid};
  struct Row {
    const char* name;
    std::function<void(Database::Database&)> prepare;
    std::function<void(Session&)> change;
    std::string failure;
    Lines console_prefixes; // each console line starts with its prefix
  };
  const std::string debug = "DEBUG loadState exception: ";
  const std::string section = "log:read state from db exception: ";
  const std::string bad_row = "Internal error: Error loading state from database";
  const std::string dropped = "Internal error: The state database dropped an action before running it";
  // The console lines show how far a load got. A missing session id fails before the first line, a
  // throw while queueing adds only the section line, and a failure after queueing adds both the
  // DEBUG and the section line. An action destroyed without being run belongs to the last kind:
  // the waiting caller gets an error instead of sitting out its time limit.
  const Row rows[] = {
      {"NULL value in a table made elsewhere",
       [](Database::Database& db) {
         // This table accepts NULL and already exists, so the load's create statement leaves it as
         // it is and the NULL reaches the reader. The session table is read first, hence its
         // console lines before the failure.
         exec(db, "CREATE TABLE character(name TEXT, value TEXT)");
         exec(db, "INSERT INTO character VALUES ('a', NULL)");
       },
       {},
       bad_row,
       {"INFO: Loading local state", "  DB: Creating session data...", "    API: Retrieved name = Quux",
        debug + bad_row, section + bad_row}},
      {"SELECT fails",
       [](Database::Database& db) { exec(db, "CREATE TABLE character(name TEXT)"); },
       {},
       "user error (SQLite3 returned ErrorError",
       {"INFO: Loading local state", "  DB: Creating session data...", "    API: Retrieved name = Quux",
        "db exception: user error", "  for query: SELECT name, value FROM character;", debug + "user error",
        section + "user error"}},
      {"status fails on the database thread",
       {},
       [](Session& s) {
         // fetch_add returns the count before the call: 0 lets the first call through, made on the
         // caller's thread, and the next one, on the database thread, throws. The counter is
         // atomic because two threads use it, and shared so that copies of the function count
         // together.
         auto calls = std::make_shared<std::atomic<int>>(0);
         // Copied before the member is replaced; calling the member from inside the new function
         // would recurse.
         auto status = s.ref.processingstuff.statusfunc;
         s.ref.processingstuff.statusfunc = [calls, status](const KoL::RefType& ref) -> KoL::JsonRef {
           if (calls->fetch_add(1) > 0) throw KoL::QuillaneException::not_logged_in();
           return status(ref);
         };
       },
       "Not logged in",
       {"INFO: Loading local state", debug + "Not logged in", section + "Not logged in"}},
      {"queueing fails",
       {},
       [](Session& s) {
         s.ref.otherstuff.sessiondata.statedb_submit = [](const KoL::RefType&, KoL::DbAction) {
           throw std::runtime_error("no character known");
         };
       },
       "no character known",
       {"INFO: Loading local state", section + "no character known"}},
      {"action dropped unrun",
       {},
       [](Session& s) { s.ref.otherstuff.sessiondata.statedb_submit = [](const KoL::RefType&, KoL::DbAction) {}; },
       dropped,
       {"INFO: Loading local state", debug + dropped, section + dropped}},
      {"no session id",
       {},
       [](Session& s) { s.ref.otherstuff.connection.cookie.reset(); },
       "Error loading state",
       {}},
  };
  for (const Row& row : rows) {
    Session session(row.prepare);
    if (row.change) row.change(session);
    session.hold(old_key, StateTables{});
    const std::shared_ptr<LoadedState> old = session.held();
    session.fill_script_cache();
    KoL::ConsoleCapture console;

    const std::string failure = failure_of([&] { loadState(session.ref, 5s); });

    EXPECT_EQ(failure.substr(0, row.failure.size()), row.failure) << row.name << ": " << failure;
    const Lines lines = console.lines();
    // The loop below indexes both lists with the same i, so their sizes have to agree first.
    ASSERT_EQ(lines.size(), row.console_prefixes.size()) << row.name;
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].substr(0, row.console_prefixes[i].size()), row.console_prefixes[i]) << row.name << ": " << lines[i];
    EXPECT_EQ(session.held(), old) << row.name;
    EXPECT_EQ(session.script_cache_size(), 1u) << row.name;
  }
}

TEST(LoadState, WaitEndsWhenTheOwnerNeverAnswers) {
  Session session;
  // Keeping the action here means it is neither run nor destroyed, unlike the dropped action
  // above, so only the 20 ms limit can end the wait.
  std::vector<KoL::DbAction> stalled;
  session.ref.otherstuff.sessiondata.statedb_submit = [&](const KoL::RefType&, KoL::DbAction action) {
    stalled.push_back(std::move(action));
  };
  KoL::ConsoleCapture console;
  EXPECT_EQ(failure_of([&] { loadState(session.ref, 20ms); }),
            "Internal error: Timed out waiting for the state database");
  EXPECT_FALSE(session.held());

  // The action running late answers a mailbox nobody reads; nothing else happens.
  ASSERT_EQ(stalled.size(), 1u);
  Database::Database late = Database::open(":memory:");
  // loadState has returned by now, so the mailbox has to be kept alive by the action itself. Its
  // late result must not reach the state holder.
  stalled.front()(late);
  stalled.clear();
  EXPECT_FALSE(session.held());
}

// ---------------------------------------------------------------------------------------
// Storing

StateTables held_tables() {
  StateTables tables;
  tables.request = {{"r", "not stored"}};
  tables.session = {{"s", "not stored"}};
  tables.character = {{"it's", "a \"b\"; DROP TABLE character; --"}, {"z", "1"}};
  tables.day = {{"d", "2"}, {"fight.monster", "kept"}};
  return tables;
}

TEST(StoreLoadedState, StoredTablesHoldExactlyTheHeldEntries) {
  Session session([](Database::Database& db) {
    exec(db, create_sql("character"));
    // gone has no held entry and has to disappear; z has one and has to take the held value 1. Old
    // rows are replaced, not merged.
    exec(db, "INSERT INTO character VALUES ('gone', 'x'), ('z', 'old')");
  });
  session.hold({"Quux", 12, 3, abc_sessid}, held_tables());
  KoL::ConsoleCapture console;

  store_loaded_state(session.ref);

  EXPECT_EQ(console.lines(), Lines{"INFO: stored loaded settings in database."});
  const std::string insert_character = state_table_insert_sql("character");
  const std::string insert_day = state_table_insert_sql("day_12_3");
  // One savepoint spans all three tables, and each is created, emptied and then filled. The insert
  // text depends on the table alone, so two held entries log the same statement twice.
  EXPECT_EQ(session.statements(),
            (Lines{"SAVEPOINT store_state", create_sql("character"), "DELETE FROM character;", insert_character,
                   insert_character, create_sql("ascension_12"), "DELETE FROM ascension_12;", create_sql("day_12_3"),
                   "DELETE FROM day_12_3;", insert_day, insert_day, "RELEASE store_state"}));
  EXPECT_EQ(session.table_rows("character"), (Lines{"it's=a \"b\"; DROP TABLE character; --", "z=1"}));
  EXPECT_TRUE(session.table_rows("ascension_12").empty());
  EXPECT_EQ(session.table_rows("day_12_3"), (Lines{"d=2", "fight.monster=kept"}));
  EXPECT_EQ(session.tables(), (Lines{"ascension_12=table", "character=table", "day_12_3=table"}));
  EXPECT_EQ(session.held()->tables(), held_tables()); // memory is never changed
}

// Prints each commit SQLite makes; refuses the first one.
int note_commit(void* refused) {
  auto* first = static_cast<std::atomic<bool>*>(refused);
  const bool refuse = !first->exchange(true);
  KoL::console_line(refuse ? "(commit refused)" : "(commit)");
  return refuse ? 1 : 0;
}

// The store is reported (line and caller) only once its work is committed: when the first
// commit is refused, the store runs again on its own, and the line follows that commit.
TEST(StoreLoadedState, TheStoreIsReportedOnlyAfterItsCommit) {
  // Static, so it outlives the connection that keeps its address and needs no capture in the
  // lambda. A static is initialised once per process, so the next line resets it in case the test
  // is repeated.
  static std::atomic<bool> refused{false};
  refused = false;
  Session session([](Database::Database& db) { sqlite3_commit_hook(db.raw(), &note_commit, &refused); });
  session.hold({"Quux", 12, 3, abc_sessid}, held_tables());
  KoL::ConsoleCapture console;

  store_loaded_state(session.ref);

  EXPECT_EQ(console.lines(), (Lines{"(commit refused)", "(commit)", "INFO: stored loaded settings in database."}));
  EXPECT_EQ(session.table_rows("day_12_3"), (Lines{"d=2", "fight.monster=kept"}));
}

TEST(StoreLoadedState, EveryByteLoadsBackUnchanged) {
  Session session;
  std::string all_bytes;
  // The counter is an int because an unsigned char would wrap after 255 and never reach 256. The
  // string includes NUL, quotes and bytes that are not valid UTF-8.
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  StateTables tables;
  tables.character = {{all_bytes, all_bytes}};
  tables.ascension = {{"\xff\x01", "\x80"}};
  // An empty value has to come back as an empty string; a stored NULL would make the load fail.
  tables.day = {{"d", ""}};
  session.hold({"Quux", 12, 3, abc_sessid}, tables);
  KoL::ConsoleCapture console;
  store_loaded_state(session.ref);

  session.hold({"Quux", 12, 2, abc_sessid}, StateTables{}); // another key: the next load reads the database
  const StateTables loaded = loadState(session.ref);
  EXPECT_EQ(loaded.character, tables.character);
  EXPECT_EQ(loaded.ascension, tables.ascension);
  EXPECT_EQ(loaded.day, tables.day);
}

TEST(StoreLoadedState, RefusedBeforeAnythingIsQueued) {
  struct Row {
    const char* name;
    bool readable;
    bool loaded;
    const char* failure;
  };
  // In the first row a state is held, so the failure comes from the readable flag alone; in the
  // second the flag is set and nothing is held.
  const Row rows[] = {
      {"state not readable", false, true, "Internal error: Invalid state while trying to read"},
      {"nothing loaded", true, false, "Internal error: No character state is loaded"},
  };
  for (const Row& row : rows) {
    Session session;
    session.ref.state_valid = row.readable;
    if (row.loaded) session.hold({"Quux", 12, 3, abc_sessid}, held_tables());
    KoL::ConsoleCapture console;
    EXPECT_EQ(failure_of([&] { store_loaded_state(session.ref); }), row.failure) << row.name;
    EXPECT_TRUE(session.statements().empty()) << row.name;
    EXPECT_TRUE(console.lines().empty()) << row.name;
  }
}

TEST(StoreLoadedState, FailingInsertStopsTheStoreAndRollsBack) {
  Session session([](Database::Database& db) {
    exec(db, create_sql("character"));
    exec(db, "INSERT INTO character VALUES ('a', 'old')");
    // The table exists before the store, so its CHECK stays in force and refuses the value bad.
    // character is stored before ascension, so a=new is already written by then and only a
    // rollback can bring a=old back.
    exec(db, "CREATE TABLE ascension_12(name TEXT NOT NULL, value TEXT NOT NULL CHECK(value <> 'bad'), "
             "PRIMARY KEY(name))");
  });
  StateTables tables;
  tables.character = {{"a", "new"}};
  tables.ascension = {{"x", "bad"}};
  session.hold({"Quux", 12, 3, abc_sessid}, tables);
  KoL::ConsoleCapture console;

  const std::string failure = failure_of([&] { store_loaded_state(session.ref); });

  EXPECT_EQ(failure.substr(0, 40), "user error (SQLite3 returned ErrorConstr");
  const std::string insert_ascension = state_table_insert_sql("ascension_12");
  // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE has to follow to close
  // it. The day table does not appear, since the store stops at the failing insert.
  EXPECT_EQ(session.statements(),
            (Lines{"SAVEPOINT store_state", create_sql("character"), "DELETE FROM character;", state_table_insert_sql("character"),
                   create_sql("ascension_12"), "DELETE FROM ascension_12;", insert_ascension,
                   "ROLLBACK TO store_state", "RELEASE store_state"}));
  const Lines lines = console.lines();
  // Both lines concern the failing query; the INFO line that reports a store must not appear.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 13), "db exception:");
  EXPECT_EQ(lines[1], "  for query: " + insert_ascension);
  EXPECT_EQ(session.table_rows("character"), Lines{"a=old"});
  EXPECT_TRUE(session.table_rows("ascension_12").empty());

  // Nothing was left open: the next store runs and keeps its work.
  tables.ascension = {{"x", "good"}};
  session.hold({"Quux", 12, 3, abc_sessid}, tables);
  store_loaded_state(session.ref);
  EXPECT_EQ(session.table_rows("character"), Lines{"a=new"});
  EXPECT_EQ(session.table_rows("ascension_12"), Lines{"x=good"});
}

TEST(StoreLoadedState, StatusFailureOnTheDatabaseThreadReachesTheCaller) {
  Session session;
  session.hold({"Quux", 12, 3, abc_sessid}, held_tables());
  // The status fails on each call, yet the savepoint is logged: the store asks for the status
  // inside the queued action, after SAVEPOINT and before the first table statement. The error then
  // travels back to the waiting caller with its text unchanged.
  session.ref.processingstuff.statusfunc = [](const KoL::RefType&) -> KoL::JsonRef {
    throw KoL::QuillaneException::not_logged_in();
  };
  KoL::ConsoleCapture console;
  EXPECT_EQ(failure_of([&] { store_loaded_state(session.ref); }), "Not logged in");
  EXPECT_EQ(session.statements(), (Lines{"SAVEPOINT store_state", "ROLLBACK TO store_state", "RELEASE store_state"}));
  EXPECT_TRUE(console.lines().empty());
}

} // namespace
