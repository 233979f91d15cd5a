// The global record and the log queues: text logs opened for appending, the chat-log
// database with its five tables, the secret key, flags and the data-file update time, the
// discard queue running nothing, the text-log thread going on after a failing write, and the
// bounded drain.
#include "server/GlobalRecord.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"

#include "support/Files.hpp"
#include <gtest/gtest.h>

#include <iterator>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A temporary tree: base directory (QUILLANE_DIRECTORY) and a "logs/info/" directory.
class TempTree {
public:
  // The base directory itself is not created, so the code under test has to make it, while
  // logs/info/ must exist beforehand because the start fails without it. mkdtemp replaces the X
  // characters in place, which is why it gets the string's own buffer.
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "quillane-global-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    fs::create_directories(info_dir());
    if (const char* old = std::getenv("QUILLANE_DIRECTORY")) saved_ = old;
    setenv("QUILLANE_DIRECTORY", (path_ + "/base").c_str(), 1);
  }
  // Puts the environment back as it was, so that later tests in the same process see the caller's
  // setting.
  ~TempTree() {
    if (saved_) setenv("QUILLANE_DIRECTORY", saved_->c_str(), 1);
    else unsetenv("QUILLANE_DIRECTORY");
    // The overload taking an error code reports a failed removal through it instead of throwing
    // out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Ends with a slash, because the tests append file names to it directly.
  std::string info_dir() const { return path_ + "/logs/info/"; }
  std::string chatlog_path() const { return path_ + "/base/logs/chat/chat-log.sqlite3"; }

private:
  std::string path_;
  // Empty when the variable was not set before, which is different from set to an empty text: the
  // destructor then unsets it.
  std::optional<std::string> saved_;
};

// The text logs carry the player's URLs and forms: owner-only files in an owner-only folder,
// also when an earlier run left them open to others.
TEST(GlobalRecord, TextLogsAndTheirFolderAreOwnerOnly) {
  TempTree tree;
  KoL::ConsoleCapture console;
  ::chmod(tree.info_dir().c_str(), 0755);
  // One of the four logs exists beforehand with wide permissions, so the test covers both
  // tightening an old file and creating new ones. The stream is a temporary and closes at the end
  // of its statement, so the line is on disk before the start opens the file.
  const std::string old_log = tree.info_dir() + "timing-log.txt";
  { std::ofstream(old_log) << "old line\n"; }
  ::chmod(old_log.c_str(), 0644);

  Server::LoggingAndGlobals lg = Server::init_logging_and_globals(tree.info_dir());

  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits that st_mode also carries, leaving the permission bits to
    // compare with 0700 and 0600.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(tree.info_dir()), 0700u);
  for (const char* name : {"files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"}) {
    EXPECT_EQ(mode(tree.info_dir() + name), 0600u) << name;
  }
  EXPECT_EQ(testsupport::read_file_or_empty(old_log), "old line\n"); // appended to, not replaced
  ASSERT_TRUE(lg.drain_for(5s));
}

TEST(GlobalRecord, BuildsTheRecordWithItsInitialValues) {
  TempTree tree;
  KoL::ConsoleCapture console;
  // The two clock readings enclose the start. The update time is set to 60000 seconds before a
  // moment between them, so it must lie between before - 60000s and after - 60000s, without any
  // tolerance for a slow machine.
  const auto before = KoL::Clock::now();
  Server::LoggingAndGlobals lg = Server::init_logging_and_globals(tree.info_dir());
  const auto after = KoL::Clock::now();
  const KoL::GlobalRefStuff& g = lg.globals;

  EXPECT_EQ(g.timing_depth->load(), 0);
  EXPECT_FALSE(g.lua_blocked->load());
  EXPECT_FALSE(g.shutdown_flag->load());
  EXPECT_FALSE(g.slow_http_flag->load());
  const auto last = g.last_datafile_update->load();
  EXPECT_GE(last, before - 60000s);
  EXPECT_LE(last, after - 60000s);

  // The key is 32 lowercase hexadecimal digits; finding no character outside that set proves the
  // second half.
  ASSERT_EQ(g.secret_key.size(), 32u);
  EXPECT_EQ(g.secret_key.find_first_not_of("0123456789abcdef"), std::string::npos);

  for (const char* name : {"files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"}) {
    EXPECT_TRUE(fs::exists(tree.info_dir() + name)) << name;
  }
  EXPECT_EQ(g.files_downloaded_log->path(), tree.info_dir() + "files-downloaded.txt");
  EXPECT_EQ(g.http_log->path(), tree.info_dir() + "http-log.txt");
  EXPECT_NE(lg.logchan, nullptr);
  EXPECT_NE(lg.droplogchan, nullptr);
  // The two queues must be different objects, since jobs written to one run and jobs written to
  // the other are dropped.
  EXPECT_NE(lg.logchan, lg.droplogchan);
  EXPECT_TRUE(lg.drain_for(5s));
}

// The action runs on the database owner's thread, so the names come back through a mailbox and are
// checked on the test thread. SQLite adds sqlite_sequence by itself for AUTOINCREMENT tables, and
// the query leaves it out.
TEST(GlobalRecord, ChatLogDatabaseHasItsFiveTablesAndTheSubmitterReachesIt) {
  TempTree tree;
  KoL::ConsoleCapture console;
  Server::LoggingAndGlobals lg = Server::init_logging_and_globals(tree.info_dir());
  KoL::Mailbox<std::vector<std::string>> tables;
  lg.globals.chatlogdb_submit([&](Database::Database& db) {
    KoL::do_db_exec(db, "INSERT INTO oldchat(text) VALUES (?)", {std::string("hello")});
    std::vector<std::string> names;
    for (const auto& row : KoL::do_db_query(
             db, "SELECT name FROM sqlite_master WHERE type='table' AND name != 'sqlite_sequence' ORDER BY name"))
      names.push_back(*row.at(0));
    tables.put(names);
  });
  auto names = tables.take_for(5s);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"oldchat", "other", "private", "public", "unrecognized"}));
  EXPECT_TRUE(lg.drain_for(5s));
  EXPECT_TRUE(fs::exists(tree.chatlog_path()));
}

// A chat log that is no database is moved aside at start (its bytes kept) and a fresh one
// with the five tables takes its place; the owner names the file when rows are lost.
TEST(GlobalRecord, ADamagedChatLogIsSetAsideAndItsOwnerNamesTheFile) {
  TempTree tree;
  fs::create_directories(fs::path(tree.chatlog_path()).parent_path());
  const std::string junk(4096, 'x');
  std::ofstream(tree.chatlog_path(), std::ios::binary) << junk;
  KoL::ConsoleCapture console;
  Server::LoggingAndGlobals lg = Server::init_logging_and_globals(tree.info_dir());
  lg.globals.chatlogdb_submit([](Database::Database& db) { KoL::do_db_exec(db, "INSERT INTO nosuchtable VALUES (1)"); });
  auto done = std::make_shared<KoL::Mailbox<bool>>();
  lg.globals.chatlogdb_submit([done](Database::Database& db) {
    KoL::do_db_exec(db, "INSERT INTO oldchat(text) VALUES ('kept')");
    done->put(true);
  });
  ASSERT_TRUE(done->take_for(5s).has_value());
  EXPECT_TRUE(lg.drain_for(5s));

  std::vector<std::string> asides;
  for (const auto& entry : fs::directory_iterator(fs::path(tree.chatlog_path()).parent_path()))
    if (entry.path().string().find(".damaged-") != std::string::npos) asides.push_back(entry.path());
  ASSERT_EQ(asides.size(), 1u);
  std::ifstream in(asides[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), junk);
  const std::string shown = "\"" + tree.chatlog_path() + "\"";
  int set_aside = 0, named = 0;
  for (const auto& line : console.lines()) {
    set_aside += line.rfind("WARNING: The database " + shown + " is damaged (", 0) == 0;
    named += line.rfind("WARNING: vrn:chatlogchan exception: ", 0) == 0 &&
             line.find("(database " + shown + "; rows are being lost)") != std::string::npos;
  }
  EXPECT_EQ(set_aside, 1) << ::testing::PrintToString(console.lines());
  EXPECT_EQ(named, 1) << ::testing::PrintToString(console.lines());
  Database::Database db = Database::open(tree.chatlog_path());
  EXPECT_EQ(*KoL::do_db_query(db, "SELECT text FROM oldchat").at(0).at(0), "kept");
}

// Ordering by rowid lists the tables as they were created, so this fixes the order of the
// statements as well as their columns. Changing a column text here means that databases already on
// disk keep the older form.
TEST(GlobalRecord, ChatLogTablesHaveTheirExactColumns) {
  TempTree tree;
  KoL::ConsoleCapture console;
  Server::LoggingAndGlobals lg = Server::init_logging_and_globals(tree.info_dir());
  KoL::Mailbox<std::vector<std::string>> schemas;
  lg.globals.chatlogdb_submit([&](Database::Database& db) {
    std::vector<std::string> sql;
    for (const auto& row : KoL::do_db_query(
             db, "SELECT sql FROM sqlite_master WHERE type='table' AND name != 'sqlite_sequence' ORDER BY rowid"))
      sql.push_back(*row.at(0));
    schemas.put(sql);
  });
  auto sql = schemas.take_for(5s);
  ASSERT_TRUE(sql.has_value());
  // SQLite keeps each statement as written, without "IF NOT EXISTS" and the final ";".
  const std::vector<std::string> expected = {
      "CREATE TABLE public(mid INTEGER PRIMARY KEY NOT NULL, time INTEGER NOT NULL, channel TEXT NOT NULL, "
      "playerid INTEGER NOT NULL, msg TEXT NOT NULL, rawjson TEXT NOT NULL)",
      "CREATE TABLE private(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time INTEGER NOT NULL, playerid "
      "INTEGER NOT NULL, msg TEXT NOT NULL, rawjson TEXT NOT NULL)",
      "CREATE TABLE other(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time INTEGER NOT NULL, msg TEXT NOT "
      "NULL, rawjson TEXT NOT NULL)",
      "CREATE TABLE unrecognized(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, rawjson TEXT NOT NULL)",
      "CREATE TABLE oldchat(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, text TEXT NOT NULL)",
  };
  EXPECT_EQ(*sql, expected);
  EXPECT_TRUE(lg.drain_for(5s));
}

TEST(GlobalRecord, SecondStartKeepsRowsAndAppendsToTextLogs) {
  TempTree tree;
  KoL::ConsoleCapture console;
  std::string first_key;
  {
    // The first record lives in this inner block, so it is drained and destroyed before the second
    // start opens the same files.
    Server::LoggingAndGlobals lg = Server::init_logging_and_globals(tree.info_dir());
    first_key = lg.globals.secret_key;
    lg.globals.chatlogdb_submit([](Database::Database& db) {
      KoL::do_db_exec(db, "INSERT INTO oldchat(text) VALUES (?)", {std::string("kept")});
    });
    // The log is captured by value, so the queued job does not depend on the record's own variable
    // when it runs later.
    lg.logchan->write([log = lg.globals.timing_log] { log->write_line("first run"); });
    ASSERT_TRUE(lg.drain_for(5s));
  }
  Server::LoggingAndGlobals lg = Server::init_logging_and_globals(tree.info_dir());
  // The key is made anew at each start, so a key remembered from an earlier run no longer matches.
  EXPECT_NE(lg.globals.secret_key, first_key);
  KoL::Mailbox<size_t> rows;
  lg.globals.chatlogdb_submit([&](Database::Database& db) {
    rows.put(KoL::do_db_query(db, "SELECT text FROM oldchat").size());
  });
  // Exactly one row: the second start neither drops the table nor inserts anything itself.
  EXPECT_EQ(rows.take_for(5s), std::optional<size_t>(1));
  lg.logchan->write([log = lg.globals.timing_log] { log->write_line("second run"); });
  ASSERT_TRUE(lg.drain_for(5s));
  EXPECT_EQ(testsupport::read_file_or_empty(tree.info_dir() + "timing-log.txt"), "first run\nsecond run\n");
}

// The first job throws and the second is queued behind it, so its line in the file proves that the
// thread survived. The console must hold the one report and nothing else.
TEST(GlobalRecord, TextLogThreadReportsAFailingWriteAndGoesOn) {
  TempTree tree;
  KoL::ConsoleCapture console;
  Server::LoggingAndGlobals lg = Server::init_logging_and_globals(tree.info_dir());
  lg.logchan->write([] { throw KoL::QuillaneException::internal("write failed"); });
  lg.logchan->write([log = lg.globals.lua_log] { log->write_line("still written"); });
  ASSERT_TRUE(lg.drain_for(5s));
  EXPECT_EQ(testsupport::read_file_or_empty(tree.info_dir() + "lua-log.txt"), "still written\n");
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"DEBUG: writelog exception: Internal error: write failed"});
}

TEST(GlobalRecord, DiscardQueueRunsNothing) {
  TempTree tree;
  KoL::ConsoleCapture console;
  Server::LoggingAndGlobals lg = Server::init_logging_and_globals(tree.info_dir());
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) lg.droplogchan->write([&ran] { ++ran; });
  // The discard queue is drained first by itself, so the counter is read after its five jobs were
  // taken. The counter would reach 5 if they were run instead of dropped.
  ASSERT_TRUE(lg.discard_owner->drain_for(5s));
  ASSERT_TRUE(lg.drain_for(5s));
  EXPECT_EQ(ran.load(), 0);
}

TEST(GlobalRecord, DrainIsBoundedWhenTheChatLogOwnerHangs) {
  TempTree tree;
  KoL::ConsoleCapture console;
  Server::LoggingAndGlobals lg = Server::init_logging_and_globals(tree.info_dir());
  KoL::Mailbox<bool> release;
  // This take has no time limit, so the owner stays stuck until the test puts a value.
  lg.globals.chatlogdb_submit([&](Database::Database&) { release.take(); });
  const auto start = std::chrono::steady_clock::now();
  // A drain that runs out of time returns false instead of waiting on. The 3 second limit leaves
  // room for a slow machine while still telling a bounded wait from an endless one.
  EXPECT_FALSE(lg.drain_for(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The action refers to the local mailbox, so it must be let go and drained before the mailbox
  // leaves scope. The second drain also shows that one which timed out can be repeated.
  release.put(true);
  EXPECT_TRUE(lg.drain_for(5s));
}

// Unlike the base directory, the text log directory is not created on demand; a missing one stops
// the start with an exception.
TEST(GlobalRecord, MissingLogDirectoryFailsTheStart) {
  TempTree tree;
  KoL::ConsoleCapture console;
  EXPECT_ANY_THROW(Server::init_logging_and_globals(tree.info_dir() + "missing/"));
}

} // namespace
