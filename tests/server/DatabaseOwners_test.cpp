// Per-character database owners: opened on first use (one opening line, the pageloads
// table), actions run in order on the owner, a failing action does not stop the owner,
// failed opens leave no entry, names that would leave the directory are refused, draining.
#include "server/DatabaseOwners.hpp"

#include "KoL/Concurrency.hpp"
#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "sqlite/SQLite3Modded.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A temporary base directory set as QUILLANE_DIRECTORY for the test's lifetime.
class TempBase {
public:
  TempBase() {
    std::string pattern = (fs::temp_directory_path() / "quillane-dbowners-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    if (const char* old = std::getenv("QUILLANE_DIRECTORY")) saved_ = old;
    setenv("QUILLANE_DIRECTORY", path_.c_str(), 1);
  }
  ~TempBase() {
    if (saved_) setenv("QUILLANE_DIRECTORY", saved_->c_str(), 1);
    else unsetenv("QUILLANE_DIRECTORY");
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

private:
  std::string path_;
  std::optional<std::string> saved_;
};

// Collects texts from actions running on owner threads.
class Results {
public:
  void add(std::string s) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
};

std::vector<std::string> table_names(Database::Database& db) {
  std::vector<std::string> names;
  for (const auto& row : KoL::do_db_query(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"))
    names.push_back(*row.at(0));
  return names;
}

TEST(DatabaseOwnerMap, FirstSubmitOpensTheLogDatabaseOnceAndRunsActionsInOrder) {
  TempBase base;
  KoL::ConsoleCapture console;
  auto map = Server::make_log_db_map();
  Results results;
  const std::string name = Server::ascension_log_file_name("Abc", 12);
  ASSERT_EQ(name, "Abc-12.ascension-log.sqlite3");

  Server::submit_to_log_db(*map, name, [&](Database::Database& db) {
    for (const auto& t : table_names(db)) results.add(t);
    for (const auto& row : KoL::do_db_query(db, "SELECT sql FROM sqlite_master WHERE name = 'pageloads'"))
      results.add(*row.at(0));
    KoL::do_db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl) VALUES (?, ?, ?)",
                    {std::string("t1"), std::string("s"), std::string("/main.php")});
  });
  Server::submit_to_log_db(*map, name, [&](Database::Database& db) {
    for (const auto& row : KoL::do_db_query(db, "SELECT requestedurl FROM pageloads"))
      results.add(*row.at(0));
  });
  ASSERT_TRUE(map->drain_for(5s));

  EXPECT_EQ(map->size(), 1u);
  EXPECT_TRUE(fs::exists(base.path() + "/logs/raw/" + name));
  const auto items = results.items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], "pageloads");
  EXPECT_EQ(items[1], "sqlite_sequence");
  // As written, without "IF NOT EXISTS" and the final ";".
  EXPECT_EQ(items[2],
            "CREATE TABLE pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
            "statusbefore TEXT, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, "
            "requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT)");
  EXPECT_EQ(items[3], "/main.php");
  EXPECT_EQ(console.lines(), std::vector<std::string>{"DB: Opening log database: " + name});
}

TEST(DatabaseOwnerMap, StateDatabasePrintsItsTwoLinesAndCreatesNoTable) {
  TempBase base;
  KoL::ConsoleCapture console;
  auto map = Server::make_state_db_map();
  Results results;
  const std::string name = Server::state_file_name("Abc Def");
  ASSERT_EQ(name, "character-Abc Def.state.sqlite3");
  Server::submit_to_state_db(*map, name, [&](Database::Database& db) {
    results.add(std::to_string(table_names(db).size()));
  });
  ASSERT_TRUE(map->drain_for(5s));
  EXPECT_EQ(results.items(), std::vector<std::string>{"0"});
  EXPECT_TRUE(fs::exists(base.path() + "/state/" + name));
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"  DB: Opening state database: " + name,
                                                       "  DB: State database loaded."}));
}

TEST(DatabaseOwnerMap, FailingActionIsReportedAndLaterActionsStillRun) {
  TempBase base;
  KoL::ConsoleCapture console;
  auto map = Server::make_log_db_map();
  Results results;
  const std::string name = "X-1.ascension-log.sqlite3";
  map->submit(name, [](Database::Database& db) { KoL::do_db_exec(db, "INSERT INTO nosuchtable VALUES (1)"); });
  map->submit(name, [](Database::Database&) { throw KoL::QuillaneException::state(); });
  map->submit(name, [&](Database::Database&) { results.add("after"); });
  ASSERT_TRUE(map->drain_for(5s));
  EXPECT_EQ(results.items(), std::vector<std::string>{"after"});
  // A log reports the start of a fault, naming the file and the loss, then counts the rows
  // it loses until one is kept again; the failing query's own lines come with the first.
  const std::string path = "\"" + base.path() + "/logs/raw/" + name + "\"";
  const auto lines = console.lines();
  const std::vector<std::string> expected = {
      "DB: Opening log database: " + name,
      "db exception: user error (SQLite3 returned ErrorError while attempting to perform prepare "
      "\"INSERT INTO nosuchtable VALUES (1)\": no such table: nosuchtable)",
      "  for query: INSERT INTO nosuchtable VALUES (1)",
      "WARNING: vrn:dblogchan exception: user error (SQLite3 returned ErrorError while attempting to perform "
      "prepare \"INSERT INTO nosuchtable VALUES (1)\": no such table: nosuchtable) (database " + path +
          "; rows are being lost)",
      "WARNING: vrn:dblogchan: the database " + path + " is written again; 2 rows were lost.",
  };
  EXPECT_EQ(lines, expected);
}

// The state loader hears of a failed open (it has its own road for it), so a state
// database that cannot be opened keeps no owner and is tried again by the next submit.
TEST(DatabaseOwnerMap, FailedStateOpenLeavesNoEntryAndIsTriedAgain) {
  TempBase base;
  KoL::ConsoleCapture console;
  auto map = Server::make_state_db_map();
  const std::string name = "character-Y.state.sqlite3";
  // A directory where the database file should be: the open fails.
  fs::create_directories(base.path() + "/state/" + name);
  std::atomic<int> ran{0};
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_ANY_THROW(map->submit(name, [&](Database::Database&) { ++ran; }));
  }
  EXPECT_EQ(map->size(), 0u);
  int opening_lines = 0;
  for (const auto& l : console.lines()) opening_lines += l == "  DB: Opening state database: " + name;
  EXPECT_EQ(opening_lines, 2);

  fs::remove_all(base.path() + "/state/" + name);
  map->submit(name, [&](Database::Database&) { ++ran; });
  ASSERT_TRUE(map->drain_for(5s));
  EXPECT_EQ(ran.load(), 1);
}

TEST(DatabaseOwnerMap, ConcurrentFirstSubmitsShareOneOwner) {
  TempBase base;
  KoL::ConsoleCapture console;
  auto map = Server::make_log_db_map();
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] { map->submit("Z-3.ascension-log.sqlite3", [&](Database::Database&) { ++ran; }); });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(map->drain_for(5s));
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(map->size(), 1u);
  EXPECT_EQ(console.lines().size(), 1u);
}

TEST(DatabaseOwnerMap, TheTwoMapsAreSeparate) {
  TempBase base;
  KoL::ConsoleCapture console;
  auto logs = Server::make_log_db_map();
  auto states = Server::make_state_db_map();
  Server::submit_to_log_db(*logs, "same.sqlite3", [](Database::Database&) {});
  Server::submit_to_state_db(*states, "same.sqlite3", [](Database::Database&) {});
  EXPECT_EQ(logs->size(), 1u);
  EXPECT_EQ(states->size(), 1u);
  EXPECT_TRUE(fs::exists(base.path() + "/logs/raw/same.sqlite3"));
  EXPECT_TRUE(fs::exists(base.path() + "/state/same.sqlite3"));
  // A map handed to the other kind's submitter is a wiring mistake, refused.
  EXPECT_THROW(Server::submit_to_state_db(*logs, "x.sqlite3", [](Database::Database&) {}),
               KoL::QuillaneException);
  EXPECT_TRUE(logs->drain_for(5s));
  EXPECT_TRUE(states->drain_for(5s));
}

TEST(DatabaseOwnerMap, BoundSubmitterReachesTheMap) {
  TempBase base;
  KoL::ConsoleCapture console;
  auto map = Server::make_state_db_map();
  Server::FileDbSubmitFn submit = Server::bind_submitter(map);
  std::atomic<int> ran{0};
  submit("character-A.state.sqlite3", [&](Database::Database&) { ++ran; });
  ASSERT_TRUE(map->drain_for(5s));
  EXPECT_EQ(ran.load(), 1);
}

TEST(DatabaseOwnerMap, AfterDrainNewSubmitsAreRefused) {
  TempBase base;
  KoL::ConsoleCapture console;
  auto map = Server::make_log_db_map();
  ASSERT_TRUE(map->drain_for(1s));
  EXPECT_THROW(map->submit("late.sqlite3", [](Database::Database&) {}), KoL::QuillaneException);
  EXPECT_FALSE(fs::exists(base.path() + "/logs/raw/late.sqlite3"));
}

TEST(DatabaseOwnerMap, FileNamesThatLeaveTheDirectoryAreRefused) {
  TempBase base;
  KoL::ConsoleCapture console;
  auto map = Server::make_log_db_map();
  for (const std::string& name : {std::string("../escape.sqlite3"), std::string("a/b"),
                                 std::string("."), std::string(".."), std::string(""),
                                 std::string("nul\0byte", 8)}) {
    SCOPED_TRACE(name);
    EXPECT_ANY_THROW(map->submit(name, [](Database::Database&) {}));
  }
  EXPECT_EQ(map->size(), 0u);
  EXPECT_FALSE(fs::exists(base.path() + "/logs/escape.sqlite3"));
}

struct NameCase {
  const char* label;
  std::string name;
  bool accepted;
};

TEST(CharacterFileNames, RefusesNamesThatAreNotOneComponent) {
  const NameCase cases[] = {
      {"plain", "Abc", true},
      {"blank inside", "Abc Def", true},
      {"dots inside", "a.b", true},
      {"slash", "a/b", false},
      {"leading slash", "/etc", false},
      {"dot", ".", false},
      {"dot dot", "..", false},
      {"empty", "", false},
      {"nul", std::string("a\0b", 3), false},
      // A name from the game with CR/LF would forge console lines.
      {"forged console line", "Evil\r\nINFO: Logging in as Admin (ascension 1)", false},
      {"line feed alone", "a\nb", false},
      {"tab", "a\tb", false},
      {"escape", "a\x1b[31mb", false},
      {"last control byte", "a\x1f", false},
      {"delete", "a\x7f", false},
      {"tilde, the byte below delete", "a~b", true},
      {"bytes above delete", "J\xc3\xb6rg\xff", true},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.accepted) {
      EXPECT_EQ(Server::ascension_log_file_name(c.name, 7), c.name + "-7.ascension-log.sqlite3");
      EXPECT_EQ(Server::state_file_name(c.name), "character-" + c.name + ".state.sqlite3");
    } else {
      EXPECT_THROW(Server::ascension_log_file_name(c.name, 7), KoL::QuillaneException);
      EXPECT_THROW(Server::state_file_name(c.name), KoL::QuillaneException);
      try {
        Server::check_character_name(c.name);
      } catch (const KoL::QuillaneException& e) {
        // The refused name is quoted in the value notation: no raw control byte in the text.
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("Internal error: Invalid character name for a file name: \"", 0), 0u) << text;
        EXPECT_FALSE(KoL::has_control_byte(text)) << text;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Group commit

// An owner on a database file of its own, with the commits counted by SQLite's commit hook
// and an action that holds the owner until `open()` so that a backlog builds behind it.
class GroupFixture : public ::testing::Test {
protected:
  void SetUp() override {
    path_ = base_.path() + "/group.sqlite3";
    Database::Database db = Database::open(path_);
    KoL::do_db_exec(db, "CREATE TABLE t(n INTEGER NOT NULL CHECK(n >= 0))");
    KoL::do_db_exec(db, "CREATE TABLE day(name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
    sqlite3_commit_hook(db.raw(), &GroupFixture::count_commit, &commits_);
    owner_ = std::make_shared<Server::DatabaseOwner>("vrn:dblogchan", std::move(db),
                                                      Server::DatabaseOwner::group_linger);
  }

  static int count_commit(void* counter) {
    ++*static_cast<std::atomic<int>*>(counter);
    return 0;
  }

  // Queues an action that waits for `open()`; returns once the owner is inside it.
  void hold_owner() {
    auto inside = std::make_shared<KoL::Mailbox<bool>>();
    owner_->submit([this, inside](Database::Database&) {
      inside->put(true);
      gate_.read_for(10s);
    });
    ASSERT_TRUE(inside->take_for(10s).has_value());
  }
  void open() { gate_.try_put(true); }

  void insert(int n) {
    owner_->submit([n](Database::Database& db) { KoL::do_db_exec(db, "INSERT INTO t VALUES (?)", {std::to_string(n)}); });
  }

  // The rows as a second connection sees them: committed work only.
  std::vector<std::string> committed_rows() {
    Database::Database other = Database::open(path_);
    std::vector<std::string> rows;
    for (const auto& row : KoL::do_db_query(other, "SELECT n FROM t ORDER BY rowid")) rows.push_back(*row.at(0));
    return rows;
  }

  TempBase base_;
  std::string path_;
  std::atomic<int> commits_{0};
  KoL::Mailbox<bool> gate_;
  std::shared_ptr<Server::DatabaseOwner> owner_;
};

std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int n = from; n < to; ++n) out.push_back(std::to_string(n));
  return out;
}

TEST_F(GroupFixture, QueuedActionsCommitTogetherInArrivalOrder) {
  hold_owner();
  for (int n = 0; n < 100; ++n) insert(n);
  EXPECT_EQ(owner_->backlog(), 100u);
  open();
  ASSERT_TRUE(owner_->drain_for(10s));
  EXPECT_EQ(committed_rows(), numbers(0, 100));
  // One commit for the hundred, after the holding action's own group (which took the write
  // lock at its BEGIN IMMEDIATE, so SQLite counts its empty commit too).
  EXPECT_EQ(commits_.load(), 2);
}

// A lingering owner still commits a lone action without being closed.
TEST_F(GroupFixture, ALoneActionIsCommittedWithoutAClose) {
  insert(5);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (committed_rows().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(committed_rows(), std::vector<std::string>{"5"});
  EXPECT_EQ(commits_.load(), 1);
}

TEST_F(GroupFixture, AFailingActionIsUndoneAloneAndTheGroupKeepsTheRest) {
  KoL::ConsoleCapture console;
  hold_owner();
  insert(1);
  // Writes, then fails: its own row must go, the neighbours' rows must stay.
  owner_->submit([](Database::Database& db) {
    KoL::do_db_exec(db, "INSERT INTO t VALUES (100)");
    throw KoL::QuillaneException::state();
  });
  insert(-1); // refused by the CHECK constraint
  // An action with atomic work of its own nests its savepoint in the group.
  owner_->submit([](Database::Database& db) {
    Database::Savepoint inner(db, "inner_work");
    KoL::do_db_exec(db, "INSERT INTO t VALUES (2)");
    inner.release();
  });
  owner_->submit([](Database::Database& db) {
    Database::Savepoint inner(db, "inner_work");
    KoL::do_db_exec(db, "INSERT INTO t VALUES (200)");
    throw KoL::QuillaneException::state(); // rolled back by the inner savepoint
  });
  insert(3);
  open();
  ASSERT_TRUE(owner_->drain_for(10s));

  EXPECT_EQ(committed_rows(), (std::vector<std::string>{"1", "2", "3"}));
  int warnings = 0;
  for (const auto& line : console.lines()) warnings += line.rfind("WARNING: vrn:dblogchan exception: ", 0) == 0;
  EXPECT_EQ(warnings, 3);
  EXPECT_EQ(commits_.load(), 2); // the holding group's and the group's
}

TEST_F(GroupFixture, AGroupIsBoundedInCountAndInTime) {
  hold_owner();
  const int count = 2 * static_cast<int>(Server::DatabaseOwner::max_group_actions) + 10;
  for (int n = 0; n < count; ++n) insert(n);
  open();
  ASSERT_TRUE(owner_->drain_for(20s));
  EXPECT_EQ(committed_rows(), numbers(0, count));
  // At most max_group_actions per group: at least three commits (more when a slow build
  // also meets the time bound).
  EXPECT_GE(commits_.load(), 3);

  // Slow actions: the open transaction is committed once it has held its work long enough.
  auto slow = std::make_shared<Server::DatabaseOwner>("vrn:dblogchan", Database::open(path_),
                                                      Server::DatabaseOwner::group_linger);
  Database::Database* seen = nullptr;
  std::atomic<int> slow_commits{0};
  slow->submit([&](Database::Database& db) {
    seen = &db;
    sqlite3_commit_hook(db.raw(), &GroupFixture::count_commit, &slow_commits);
  });
  const auto pause = Server::DatabaseOwner::max_group_time / 2 + 10ms;
  for (int n = 0; n < 6; ++n) {
    slow->submit([pause](Database::Database& db) {
      std::this_thread::sleep_for(pause);
      KoL::do_db_exec(db, "INSERT INTO t VALUES (7)");
    });
  }
  ASSERT_TRUE(slow->drain_for(20s));
  ASSERT_NE(seen, nullptr);
  // Six actions of more than half the bound each: at least three commits, not one.
  EXPECT_GE(slow_commits.load(), 3);
}

TEST_F(GroupFixture, ARefusedCommitIsReportedAndTheOwnerGoesOn) {
  KoL::ConsoleCapture console;
  // A second connection holding a read lock makes the group's COMMIT wait, then fail busy
  // after the timeout; shortened here so the test stays quick.
  owner_->submit([](Database::Database& db) { sqlite3_busy_timeout(db.raw(), 50); });
  Database::Database reader = Database::open(path_);
  KoL::do_db_exec(reader, "BEGIN");
  KoL::do_db_query(reader, "SELECT count(*) FROM t");
  hold_owner();
  insert(1);
  open();
  // Let the owner meet the lock, then free it for the next group.
  std::this_thread::sleep_for(300ms);
  KoL::do_db_exec(reader, "COMMIT");
  insert(2);
  ASSERT_TRUE(owner_->drain_for(10s));
  const auto rows = committed_rows();
  EXPECT_EQ(rows.back(), "2");
  bool reported = false;
  for (const auto& line : console.lines()) reported |= line.rfind("WARNING: vrn:dblogchan exception: ", 0) == 0;
  EXPECT_TRUE(reported);
}

// ---------------------------------------------------------------------------------------
// A lost group keeps what it can

// Vetoes one commit: with 2, lets the next commit through and refuses the one after.
int veto_second_commit(void* state) {
  auto* left = static_cast<std::atomic<int>*>(state);
  const int now = left->load();
  if (now == 0) return 0;
  left->store(now - 1);
  return now == 1 ? 1 : 0;
}

std::atomic<int> veto_state{0};

struct LostGroupCase {
  const char* name;
  // Runs on the owner before the group builds up.
  std::function<void(Database::Database&)> arm;
  // Position and value of the one write that cannot be kept (none: -1).
  int failing_at;
  std::string failing_value;
  size_t writes;
  int warnings; // lines "WARNING: vrn:dblogchan exception: "
};

class LostGroupTest : public GroupFixture, public ::testing::WithParamInterface<LostGroupCase> {
protected:
  std::vector<std::string> committed_names() {
    Database::Database other = Database::open(path_);
    std::vector<std::string> names;
    for (const auto& row : KoL::do_db_query(other, "SELECT name FROM day ORDER BY name")) names.push_back(*row.at(0));
    return names;
  }
};

std::string write_name(size_t n) { return "v" + std::string(n < 10 ? "0" : "") + std::to_string(n); }

// Day values written as the state code writes them, one action each, queued behind a held
// owner so that they make one group; in the middle an action answers a waiting caller
// through after_commit. However the group's transaction is lost, every write but the one
// that fails by itself is kept, and the answer comes once, after its row is committed.
TEST_P(LostGroupTest, EveryWriteButTheFailingOneIsKept) {
  const LostGroupCase& c = GetParam();
  KoL::ConsoleCapture console;
  owner_->submit(c.arm);
  hold_owner();
  std::vector<std::string> expected;
  std::atomic<int> answers{0};
  std::atomic<bool> answered_after_commit{false};
  for (size_t n = 0; n < c.writes; ++n) {
    const bool failing = static_cast<int>(n) == c.failing_at;
    const std::string name = failing ? "poison" : write_name(n);
    const std::string value = failing ? c.failing_value : "value " + std::to_string(n);
    if (!failing) expected.push_back(name);
    owner_->submit([name, value](Database::Database& db) {
      KoL::do_db_exec(db, "CREATE TABLE IF NOT EXISTS day(name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
      KoL::do_db_exec(db, "INSERT OR REPLACE INTO day(name, value) VALUES(?, ?)", {name, value});
    });
    if (n == 3) {
      owner_->submit([this, &answers, &answered_after_commit](Database::Database& db) {
        KoL::do_db_exec(db, "INSERT OR REPLACE INTO day(name, value) VALUES('answered', 'yes')");
        Database::after_commit(db, [this, &answers, &answered_after_commit] {
          ++answers;
          const auto names = committed_names();
          answered_after_commit = std::find(names.begin(), names.end(), "answered") != names.end();
        });
      });
      expected.push_back("answered");
    }
  }
  open();
  ASSERT_TRUE(owner_->drain_for(20s));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(committed_names(), expected) << c.name;
  EXPECT_EQ(answers.load(), 1) << c.name;
  EXPECT_TRUE(answered_after_commit.load()) << c.name;
  int warnings = 0;
  for (const auto& line : console.lines()) warnings += line.rfind("WARNING: vrn:dblogchan exception: ", 0) == 0;
  EXPECT_EQ(warnings, c.warnings) << c.name << ::testing::PrintToString(console.lines());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LostGroupTest,
    ::testing::Values(
        // A trigger's RAISE(ROLLBACK) ends the whole transaction, not just its statement.
        LostGroupCase{"trigger",
                      [](Database::Database& db) {
                        KoL::do_db_exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON day WHEN NEW.name = 'poison' "
                                            "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
                      },
                      10, "x", 29, 1},
        // The file may grow by a few pages only: the small values fit, a 400 KB one does not.
        LostGroupCase{"disk full",
                      [](Database::Database& db) {
                        const auto pages = KoL::do_db_query(db, "PRAGMA page_count");
                        KoL::do_db_query(db, "PRAGMA max_page_count = " + std::to_string(std::stoi(*pages.at(0).at(0)) + 8));
                      },
                      15, std::string(400 * 1024, 'x'), 21, 1},
        // The group's COMMIT itself is refused: nothing fails alone, so nothing is lost.
        LostGroupCase{"refused commit",
                      [](Database::Database& db) {
                        veto_state = 2; // the holding group's commit passes, the next is refused
                        sqlite3_commit_hook(db.raw(), &veto_second_commit, &veto_state);
                      },
                      -1, "", 10, 0}),
    [](const ::testing::TestParamInfo<LostGroupCase>& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// Another connection holds the write lock for 2 s while state writes are queued: each
// write waits for the lock (up to the busy timeout) and all of them land.
TEST_F(GroupFixture, WritesWaitForALockAnotherConnectionHolds) {
  KoL::ConsoleCapture console;
  Database::Database other = Database::open(path_);
  KoL::do_db_exec(other, "BEGIN IMMEDIATE");
  KoL::do_db_exec(other, "INSERT INTO day(name, value) VALUES('other', 'x')");
  std::vector<std::string> expected = {"other"};
  for (size_t n = 0; n < 10; ++n) {
    const std::string name = write_name(n);
    expected.push_back(name);
    owner_->submit([name](Database::Database& db) {
      KoL::do_db_exec(db, "CREATE TABLE IF NOT EXISTS day(name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
      KoL::do_db_exec(db, "INSERT OR REPLACE INTO day(name, value) VALUES(?, 'v')", {name});
    });
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(2s);
  KoL::do_db_exec(other, "COMMIT");
  ASSERT_TRUE(owner_->drain_for(20s));
  std::vector<std::string> names;
  for (const auto& row : KoL::do_db_query(other, "SELECT name FROM day ORDER BY name")) names.push_back(*row.at(0));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(console.lines().empty()) << ::testing::PrintToString(console.lines());
}

// A log that keeps failing reports the fault once, counts the rows it loses, and says when
// rows are kept again; a fault still lasting at the end is closed with its count.
TEST_F(GroupFixture, ALastingLogFaultIsReportedAtItsStartAndEnd) {
  KoL::ConsoleCapture console;
  Server::DatabaseOwner::Options options;
  options.file_path = path_;
  options.counts_lost_rows = true;
  auto log = std::make_shared<Server::DatabaseOwner>("vrn:dblogchan", Database::open(path_),
                                                     std::chrono::milliseconds::zero(), std::move(options));
  const auto insert_into = [&](int n) {
    log->submit([n](Database::Database& db) { KoL::do_db_exec(db, "INSERT INTO t VALUES (?)", {std::to_string(n)}); });
  };
  for (int n = 0; n < 5; ++n) insert_into(-1); // refused by the CHECK constraint
  insert_into(1);
  // The second fault starts once the first has ended.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (console.lines().size() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  insert_into(-1);
  ASSERT_TRUE(log->drain_for(10s));
  const std::string shown = "\"" + path_ + "\"";
  const auto lines = console.lines();
  ASSERT_EQ(lines.size(), 8u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("db exception: ", 0), 0u);
  EXPECT_EQ(lines[1], "  for query: INSERT INTO t VALUES (?)");
  EXPECT_EQ(lines[2].rfind("WARNING: vrn:dblogchan exception: ", 0), 0u);
  EXPECT_NE(lines[2].find("(database " + shown + "; rows are being lost)"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "WARNING: vrn:dblogchan: the database " + shown + " is written again; 5 rows were lost.");
  // The second fault starts with its own report and is still on at the end.
  EXPECT_EQ(lines[4].rfind("db exception: ", 0), 0u);
  EXPECT_EQ(lines[5].rfind("  for query: ", 0), 0u);
  EXPECT_EQ(lines[6].rfind("WARNING: vrn:dblogchan exception: ", 0), 0u);
  EXPECT_EQ(lines[7], "WARNING: vrn:dblogchan: the database " + shown + " was still failing at the end; 1 rows were lost.");
}

// A page-load log whose pages past the schema are damaged passes the cheap check at open;
// the first write that meets the damage sets the file aside (bytes untouched), and the
// rows after it go to a fresh file.
TEST(DatabaseOwnerMap, DamageFoundWhileWritingSetsTheLogAsideAndGoesOnWithAFreshOne) {
  TempBase base;
  const std::string name = "X-1.ascension-log.sqlite3";
  fs::create_directories(base.path() + "/logs/raw");
  const std::string path = base.path() + "/logs/raw/" + name;
  {
    Database::Database db = Database::open(path);
    KoL::do_db_exec(db, Server::pageloads_table_statement);
    KoL::do_db_exec(db, "BEGIN");
    for (int n = 0; n < 300; ++n)
      KoL::do_db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl, pagetext) VALUES('t', 's', 'u', ?)",
                      {std::string(300, 'p')});
    KoL::do_db_exec(db, "COMMIT");
  }
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (size_t i = 8192; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

  KoL::ConsoleCapture console;
  auto map = Server::make_log_db_map();
  const auto insert = [&](const std::string& url) {
    map->submit(name, [url](Database::Database& db) {
      KoL::do_db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl) VALUES('t', 's', ?)", {url});
    });
  };
  insert("first");
  insert("second");
  ASSERT_TRUE(map->drain_for(10s));

  bool set_aside = false;
  for (const auto& line : console.lines())
    set_aside |= line.rfind("WARNING: The database \"" + path + "\" is damaged (", 0) == 0;
  EXPECT_TRUE(set_aside) << ::testing::PrintToString(console.lines());
  std::vector<std::string> asides;
  for (const auto& entry : fs::directory_iterator(base.path() + "/logs/raw"))
    if (entry.path().filename().string().find(".damaged-") != std::string::npos) asides.push_back(entry.path());
  ASSERT_EQ(asides.size(), 1u);
  {
    std::ifstream in(asides[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), bytes);
  }
  Database::Database fresh = Database::open(path);
  std::vector<std::string> urls;
  for (const auto& row : KoL::do_db_query(fresh, "SELECT requestedurl FROM pageloads ORDER BY idx")) urls.push_back(*row.at(0));
  // The row that met the damage is lost with it; the next one is kept.
  EXPECT_EQ(urls, std::vector<std::string>{"second"});
}

// ---------------------------------------------------------------------------------------
// A log that cannot be opened

// Each kind names its files, in its warnings, in the folder the directory helpers make.
TEST(DatabaseKinds, TheFolderOfEachKindIsWhereItsFilesGo) {
  TempBase base;
  for (const Server::DatabaseKind* kind : {&Server::ascension_log_database_kind(), &Server::state_database_kind()}) {
    SCOPED_TRACE(kind->owner_label);
    EXPECT_EQ(KoL::get_file_path(kind->directory_kind, "n.sqlite3"),
              KoL::get_base_directory() + kind->folder + "n.sqlite3");
  }
}

// An owner without a database loses its rows quietly, tries the open again at most once
// per interval (never once per row), and keeps rows again once an open succeeds; the fault
// is reported once at its start and once at its end, with the rows lost.
TEST_F(GroupFixture, AnUnopenedLogTriesTheOpenAtMostOncePerInterval) {
  KoL::ConsoleCapture console;
  constexpr auto interval = 100ms;
  std::atomic<bool> broken{true};
  std::atomic<int> attempts{0};
  Server::DatabaseOwner::Options options;
  options.file_path = path_;
  options.counts_lost_rows = true;
  options.reopen_interval = interval;
  options.reopen = [this, &broken, &attempts] {
    ++attempts;
    if (broken) {
      // As the real open fails when its table statement does: the query's lines, then a throw.
      Database::Database scratch = Database::open(":memory:");
      KoL::do_db_exec(scratch, "INSERT INTO missing VALUES (1)");
    }
    return Database::open(path_);
  };
  const auto started = std::chrono::steady_clock::now();
  auto log = std::make_shared<Server::DatabaseOwner>("vrn:dblogchan", Server::UnopenedDatabase{"planted open failure"},
                                                     std::chrono::milliseconds::zero(), std::move(options));
  std::vector<std::string> rows;
  const auto insert_into = [&](int n) {
    rows.push_back(std::to_string(n));
    log->submit([n](Database::Database& db) { KoL::do_db_exec(db, "INSERT INTO t VALUES (?)", {std::to_string(n)}); });
  };
  insert_into(0);
  ASSERT_TRUE(console.wait_for_lines(1, 10s));
  for (int n = 1; n < 40; ++n) {
    insert_into(n);
    std::this_thread::sleep_for(5ms);
  }
  broken = false;
  // Past the interval from the last failed attempt (made before the mend): the next row opens.
  std::this_thread::sleep_for(interval + 50ms);
  for (int n = 40; n < 45; ++n) insert_into(n);
  ASSERT_TRUE(log->drain_for(10s));
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // Each attempt comes at least an interval after the one before; the first, an interval
  // after the failed open the owner started with.
  EXPECT_GE(attempts.load(), 1);
  EXPECT_LE(attempts.load(), static_cast<int>(elapsed / interval)) << "attempts in " << (elapsed / 1ms) << " ms";
  // The rows kept are the last ones: all after the mend, maybe a few queued just before.
  const auto kept = committed_rows();
  ASSERT_GE(kept.size(), 5u);
  ASSERT_LT(kept.size(), rows.size());
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), rows.end() - static_cast<std::ptrdiff_t>(kept.size())));
  const std::string shown = "\"" + path_ + "\"";
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{
                "WARNING: vrn:dblogchan exception: planted open failure (database " + shown + "; rows are being lost)",
                "WARNING: vrn:dblogchan: the database " + shown + " is written again; " +
                    std::to_string(rows.size() - kept.size()) + " rows were lost."}));
}

// Faults that stop the page-load log's open, and how the player mends them. They hold for
// root too (tests may run as root). A folder or file of the player's own with a narrow mode
// is no such fault: opening gives them back their owner's modes.
struct OpenFaultCase {
  const char* name;
  std::function<void(const std::string& folder, const std::string& file)> plant;
  std::function<void(const std::string& folder, const std::string& file)> mend;
  const char* says; // in the warning's text of the failure
};

void PrintTo(const OpenFaultCase& c, std::ostream* out) { *out << c.name; }

class LogOpenFaultTest : public ::testing::TestWithParam<OpenFaultCase> {};

// A page-load log that cannot be opened is a lasting fault like one met while writing: the
// opening line and one warning naming the file once, whatever the number of pages; rows
// counted as lost, never a failure thrown at the page; once the player mends the fault,
// the file opens again (its table made), rows are kept, and the end is reported once.
TEST_P(LogOpenFaultTest, IsReportedOnceCountedAndEndsWhenTheFileOpensAgain) {
  const OpenFaultCase& c = GetParam();
  TempBase base;
  const std::string name = "Q-2.ascension-log.sqlite3";
  const std::string folder = base.path() + "/logs/raw";
  const std::string path = folder + "/" + name;
  fs::create_directories(base.path() + "/logs");
  c.plant(folder, path);
  KoL::ConsoleCapture console;
  Server::DatabaseKind kind = Server::ascension_log_database_kind();
  kind.reopen_interval = 50ms;
  auto map = std::make_shared<Server::DatabaseOwnerMap>(kind);
  std::vector<std::string> urls;
  const auto insert = [&](const std::string& url) {
    urls.push_back(url);
    EXPECT_NO_THROW(Server::submit_to_log_db(*map, name, [url](Database::Database& db) {
      KoL::do_db_exec(db, "INSERT INTO pageloads(time, sessionid, requestedurl) VALUES('t', 's', ?)", {url});
    }));
  };
  for (int n = 0; n < 6; ++n) {
    insert("/during.php?n=" + std::to_string(n));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(map->size(), 1u);
  ASSERT_TRUE(console.wait_for_lines(2, 10s)) << ::testing::PrintToString(console.lines());
  c.mend(folder, path);
  std::this_thread::sleep_for(kind.reopen_interval + 50ms);
  for (int n = 0; n < 3; ++n) insert("/after.php?n=" + std::to_string(n));
  ASSERT_TRUE(map->drain_for(10s));

  std::vector<std::string> kept;
  {
    Database::Database db = Database::open(path);
    for (const auto& row : KoL::do_db_query(db, "SELECT requestedurl FROM pageloads ORDER BY idx"))
      kept.push_back(*row.at(0));
  }
  ASSERT_GE(kept.size(), 3u);
  ASSERT_LT(kept.size(), urls.size());
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), urls.end() - static_cast<std::ptrdiff_t>(kept.size())));
  const std::string shown = "\"" + path + "\"";
  const auto lines = console.lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "DB: Opening log database: " + name);
  EXPECT_EQ(lines[1].rfind("WARNING: vrn:dblogchan exception: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(c.says), std::string::npos) << lines[1];
  const std::string lasting = " (database " + shown + "; rows are being lost)";
  EXPECT_TRUE(lines[1].ends_with(lasting)) << lines[1];
  EXPECT_EQ(lines[2], "WARNING: vrn:dblogchan: the database " + shown + " is written again; " +
                          std::to_string(urls.size() - kept.size()) + " rows were lost.");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LogOpenFaultTest,
    ::testing::Values(
        OpenFaultCase{"directory in place of the file",
                      [](const std::string&, const std::string& file) { fs::create_directories(file); },
                      [](const std::string&, const std::string& file) { fs::remove_all(file); },
                      "ErrorCan'tOpen"},
        OpenFaultCase{"log folder is a regular file",
                      [](const std::string& folder, const std::string&) { std::ofstream(folder) << "not a folder"; },
                      [](const std::string& folder, const std::string&) { fs::remove(folder); },
                      "cannot create directories"}),
    [](const ::testing::TestParamInfo<OpenFaultCase>& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// Shutdown does not wait on a log that never opens: the drain ends at once, and the fault
// still lasting is closed with its count.
TEST(DatabaseOwnerMap, ALogThatNeverOpensStillDrainsWithinItsBound) {
  TempBase base;
  const std::string name = "N-1.ascension-log.sqlite3";
  const std::string path = base.path() + "/logs/raw/" + name;
  fs::create_directories(path);
  KoL::ConsoleCapture console;
  Server::DatabaseKind kind = Server::ascension_log_database_kind();
  kind.reopen_interval = std::chrono::milliseconds::zero(); // every group tries: the drain's worst case
  auto map = std::make_shared<Server::DatabaseOwnerMap>(kind);
  for (int n = 0; n < 3; ++n) map->submit(name, [](Database::Database&) { ADD_FAILURE() << "ran without a database"; });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(map->drain_for(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const std::string shown = "\"" + path + "\"";
  const auto lines = console.lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "DB: Opening log database: " + name);
  EXPECT_TRUE(lines[1].ends_with(" (database " + shown + "; rows are being lost)")) << lines[1];
  EXPECT_EQ(lines[2], "WARNING: vrn:dblogchan: the database " + shown + " was still failing at the end; 3 rows were lost.");
}

} // namespace
