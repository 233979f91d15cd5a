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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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
  const auto lines = console.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "WARNING: vrn:dblogchan exception: Error loading state");
  int warnings = 0;
  for (const auto& l : lines) warnings += l.rfind("WARNING: vrn:dblogchan exception: ", 0) == 0;
  EXPECT_EQ(warnings, 2);
}

TEST(DatabaseOwnerMap, FailedOpenLeavesNoEntryAndIsTriedAgain) {
  TempBase base;
  KoL::ConsoleCapture console;
  auto map = Server::make_log_db_map();
  const std::string name = "Y-1.ascension-log.sqlite3";
  // A directory where the database file should be: the open (or the table statement) fails.
  fs::create_directories(base.path() + "/logs/raw/" + name);
  std::atomic<int> ran{0};
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_ANY_THROW(map->submit(name, [&](Database::Database&) { ++ran; }));
  }
  EXPECT_EQ(map->size(), 0u);
  int opening_lines = 0;
  for (const auto& l : console.lines()) opening_lines += l == "DB: Opening log database: " + name;
  EXPECT_EQ(opening_lines, 2);

  fs::remove_all(base.path() + "/logs/raw/" + name);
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
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.accepted) {
      EXPECT_EQ(Server::ascension_log_file_name(c.name, 7), c.name + "-7.ascension-log.sqlite3");
      EXPECT_EQ(Server::state_file_name(c.name), "character-" + c.name + ".state.sqlite3");
    } else {
      EXPECT_THROW(Server::ascension_log_file_name(c.name, 7), KoL::QuillaneException);
      EXPECT_THROW(Server::state_file_name(c.name), KoL::QuillaneException);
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
  // One commit for the hundred (the holding action's group wrote nothing: no commit hook).
  EXPECT_EQ(commits_.load(), 1);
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
  EXPECT_EQ(commits_.load(), 1);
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

} // namespace
