// The SQLite binding: result-code names, failure texts, binding and column reading.
#include "sqlite/SQLite3Modded.hpp"

#include "KoL/QuillaneException.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace Database;
using DB = ::Database::Database;

// The message of the SQLiteError that `f` throws.
template <typename F>
std::string failure_of(F&& f) {
  // An SQLiteError is caught here and its text checked in both forms: what() must be the bare
  // message wrapped as "user error (...)". Exceptions of other types pass through and fail the
  // calling test.
  try {
    f();
  } catch (const SQLiteError& e) {
    EXPECT_EQ(std::string(e.what()), "user error (" + e.message() + ")");
    return e.message();
  }
  // Reached when `f` returned normally. The empty string returned next also fails the caller's
  // comparison, so the report shows which message was expected.
  ADD_FAILURE() << "no SQLiteError";
  return {};
}

// The names keep their punctuation, as in "ErrorCan'tOpen", because the failure texts checked
// below are built from them.
TEST(SQLite3Modded, ErrorNames) {
  const struct {
    int code;
    const char* name;
  } cases[] = {{0, "ErrorOK"},         {1, "ErrorError"},         {11, "ErrorCorrupt"},
               {12, "ErrorNotFound"},  {14, "ErrorCan'tOpen"},    {19, "ErrorConstraint"},
               {25, "ErrorRange"},     {26, "ErrorNotADatabase"}, {100, "ErrorRow"},
               {101, "ErrorDone"}};
  for (const auto& c : cases) EXPECT_STREQ(error_name(decode_error(c.code)), c.name) << c.code;
}

TEST(SQLite3Modded, ImpossibleCodesAreInternalErrors) {
  // Values outside the known result codes must throw instead of getting a name. 266 is 256 + 10,
  // the form of SQLite's extended result codes: it is refused, not reduced to its low byte.
  for (int code : {-1, 27, 99, 102, 266}) {
    try {
      decode_error(code);
      ADD_FAILURE() << code;
    } catch (const KoL::QuillaneException& e) {
      EXPECT_EQ(e.display(), "Internal error: impossible decodeError value");
    }
  }
  // SQLite numbers its column types 1 to 5, so these are the neighbours on either side.
  for (int code : {0, 6}) {
    try {
      decode_column_type(code);
      ADD_FAILURE() << code;
    } catch (const KoL::QuillaneException& e) {
      EXPECT_EQ(e.display(), "Internal error: impossible decodeColumnType value");
    }
  }
}

TEST(SQLite3Modded, OpenInMissingDirectoryFails) {
  // SQLite creates a missing file but not a missing directory, so the open fails. The quote in the
  // name shows that the path is escaped in the message.
  const std::string path = "/nonexistent-dir-quillane/x\"y.sqlite3";
  EXPECT_EQ(failure_of([&] { open(path); }),
            "SQLite3 returned ErrorCan'tOpen while attempting to perform open "
            "\"/nonexistent-dir-quillane/x\\\"y.sqlite3\".");
}

TEST(SQLite3Modded, MalformedSqlFailsAtPrepareWithSqliteMessage) {
  DB db = open(":memory:");
  // A prepare failure carries SQLite's own explanation after the colon, unlike the open failure
  // above, which ends with a full stop.
  EXPECT_EQ(failure_of([&] { prepare(db, "SELEC 1"); }),
            "SQLite3 returned ErrorError while attempting to perform prepare \"SELEC 1\": "
            "near \"SELEC\": syntax error");
}

TEST(SQLite3Modded, QuotedSqlEscapesControlAndHighBytes) {
  DB db = open(":memory:");
  // The literal is split before "1" because a hex escape takes every hex digit that follows:
  // "\xa91" would be read as one escape.
  const std::string message = failure_of([&] { prepare(db, "\x0eH\n\xc3\xa9" "1 \\"); });
  // Only the part before the first colon is compared; SQLite's own text follows it. Byte 0x0e
  // becomes \SO, and the \& after it keeps the following H from reading as \SOH. The two high
  // bytes become decimal, \195 and \169, and a second \& separates 169 from the digit 1.
  EXPECT_EQ(message.substr(0, message.find(':')),
            "SQLite3 returned ErrorError while attempting to perform prepare "
            "\"\\SO\\&H\\n\\195\\169\\&1 \\\\\"");
}

TEST(SQLite3Modded, ConstraintFailureAtStepHasNoSqliteMessage) {
  DB db = open(":memory:");
  Statement create = prepare(db, "CREATE TABLE t (x INTEGER UNIQUE)");
  EXPECT_EQ(step(create), StepOutcome::Done);
  finalize(create);
  Statement insert = prepare(db, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(step(insert), StepOutcome::Done);
  finalize(insert);
  Statement again = prepare(db, "INSERT INTO t VALUES (1)");
  // The second row with value 1 breaks the UNIQUE rule only when the statement runs, so prepare
  // succeeds and step throws. The message names the action alone, without the SQL or SQLite's
  // explanation.
  EXPECT_EQ(failure_of([&] { step(again); }),
            "SQLite3 returned ErrorConstraint while attempting to perform step.");
}

TEST(SQLite3Modded, BindOutOfRangeAndMissingParameter) {
  DB db = open(":memory:");
  Statement stmt = prepare(db, "SELECT ?, ?");
  // Values are bound by position from 1. Two fit, and the third has no parameter to go to; the
  // action in the message follows the kind of the value that failed, here text.
  EXPECT_EQ(failure_of([&] {
              bind(stmt, {SQLInteger{1}, SQLInteger{2}, SQLText{"x"}});
            }),
            "SQLite3 returned ErrorRange while attempting to perform bind text.");

  Statement one = prepare(db, "SELECT ?, ?");
  // Giving fewer values than parameters is no error: the second parameter stays unbound and reads
  // back as NULL.
  bind(one, {SQLInteger{7}});
  ASSERT_EQ(step(one), StepOutcome::Row);
  EXPECT_EQ(columns(one), (std::vector<SQLData>{SQLInteger{7}, SQLNull{}}));

  const struct {
    SQLData value;
    const char* action;
  } binders[] = {{SQLInteger{1}, "bind int64"}, {SQLFloat{1.5}, "bind double"},
                 {SQLText{"t"}, "bind text"},   {SQLBlob{"b"}, "bind blob"},
                 {SQLNull{}, "bind null"}};
  // "SELECT 1" has no parameters, so position 1 is already out of range and each kind of value
  // must report its own action name.
  for (const auto& b : binders) {
    Statement none = prepare(db, "SELECT 1");
    EXPECT_EQ(failure_of([&] { bind(none, {b.value}); }),
              std::string("SQLite3 returned ErrorRange while attempting to perform ") + b.action +
                  ".");
  }
}

TEST(SQLite3Modded, OnlyFirstStatementRuns) {
  DB db = open(":memory:");
  // The text after the first semicolon is neither run nor reported as an error. The query of
  // sqlite_master below shows that only table a exists.
  Statement stmt = prepare(db, "CREATE TABLE a (x); CREATE TABLE b (x)");
  EXPECT_EQ(step(stmt), StepOutcome::Done);
  finalize(stmt);
  Statement check = prepare(db, "SELECT name FROM sqlite_master ORDER BY name");
  std::vector<SQLData> names;
  while (step(check) == StepOutcome::Row) names.push_back(column(check, 0));
  EXPECT_EQ(names, (std::vector<SQLData>{SQLText{"a"}}));
}

TEST(SQLite3Modded, ValuesRoundTripByKind) {
  DB db = open(":memory:");
  // Explicit lengths: six bytes that are not valid UTF-8, then five bytes with a NUL in the
  // middle. Without the 5 the string would end after "ab".
  const std::string bytes("\x01\xff\x80 \"\\", 6);
  const std::string with_nul("ab\0cd", 5);
  // The cast turns the blob with the NUL into text, so reading it back whole shows that text
  // columns are read by their byte length and not up to the first NUL.
  Statement stmt = prepare(db, "SELECT ?, ?, ?, ?, ?, ?, CAST(? AS TEXT)");
  // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
  // fit a long long literal. 2.25 is exact in binary, so it can be compared for equality.
  bind(stmt, {SQLInteger{-9223372036854775807LL - 1}, SQLFloat{2.25}, SQLText{bytes},
              SQLBlob{with_nul}, SQLNull{}, SQLText{""}, SQLBlob{with_nul}});
  ASSERT_EQ(step(stmt), StepOutcome::Row);
  // Kinds must survive as well as bytes: empty text comes back as text and not as NULL, and the
  // uncast blob stays a blob.
  EXPECT_EQ(columns(stmt),
            (std::vector<SQLData>{SQLInteger{-9223372036854775807LL - 1}, SQLFloat{2.25},
                                  SQLText{bytes}, SQLBlob{with_nul}, SQLNull{}, SQLText{""},
                                  SQLText{with_nul}}));
  EXPECT_EQ(step(stmt), StepOutcome::Done);
  // Reset rewinds a finished statement so that it can be stepped again; finalize then leaves the
  // handle empty, which the last check reads.
  reset(stmt);
  ASSERT_EQ(step(stmt), StepOutcome::Row);
  finalize(stmt);
  EXPECT_FALSE(stmt);
}

TEST(SQLite3Modded, BoundTextIsCopied) {
  DB db = open(":memory:");
  Statement stmt = prepare(db, "SELECT ?");
  {
    // The source string is overwritten and destroyed before the step. A binding that kept only a
    // pointer would read the z's or freed memory.
    std::string temporary(100, 'q');
    bindText(stmt, 1, temporary);
    temporary.assign(100, 'z');
  }
  ASSERT_EQ(step(stmt), StepOutcome::Row);
  EXPECT_EQ(column(stmt, 0), SQLData(SQLText{std::string(100, 'q')}));
}

TEST(SQLite3Modded, CloseWithOpenStatementFailsAndReleases) {
  DB db = open(":memory:");
  Statement stmt = prepare(db, "SELECT 1");
  // The close reports the open statement as an error but still empties the handle, so the caller
  // cannot use the connection again. Only the start of the message is compared, as SQLite's own
  // text follows.
  const std::string message = failure_of([&] { close(db); });
  EXPECT_EQ(message.rfind("SQLite3 returned ErrorBusy while attempting to perform close: ", 0), 0u)
      << message;
  EXPECT_FALSE(db);
  finalize(stmt); // the deferred close completes here
}

// Kept statements: prepared once per connection and lent out reset, with no bindings; one
// already lent out, or a failing one, costs nothing but a fresh prepare; the connection
// still closes at once.
TEST(SQLite3Modded, KeptStatementsAreReusedResetAndReleasedWithTheConnection) {
  DB db = open(":memory:");
  run_statement(db, "CREATE TABLE t (x INTEGER UNIQUE)");
  const std::string insert = "INSERT INTO t VALUES (?)";
  sqlite3_stmt* first = nullptr;
  {
    KeptStatement kept = prepare_kept(db, insert);
    // The raw pointer is kept as an identity, to tell later whether the same statement was lent
    // out again.
    first = kept.get().raw();
    bindInt64(kept.get(), 1, 1);
    EXPECT_EQ(step(kept.get()), StepOutcome::Done);
  }
  // With a null second argument SQLite returns a statement still held by the connection: the kept
  // one was not finalized when its scope ended, and the next check shows it is not in the middle
  // of a run.
  EXPECT_EQ(sqlite3_next_stmt(db.raw(), nullptr), first);
  EXPECT_FALSE(sqlite3_stmt_busy(first));
  {
    KeptStatement kept = prepare_kept(db, insert);
    EXPECT_EQ(kept.get().raw(), first);
    // The binding of the last use is gone: NULL goes in.
    EXPECT_EQ(step(kept.get()), StepOutcome::Done);
    // Lent out already: the same text gets a statement of its own.
    KeptStatement nested = prepare_kept(db, insert);
    EXPECT_NE(nested.get().raw(), first);
    // Value 1 is already in the table from the first use, so this separate statement fails while
    // the kept one is still lent out.
    bindInt64(nested.get(), 1, 1);
    EXPECT_EQ(failure_of([&] { step(nested.get()); }),
              "SQLite3 returned ErrorConstraint while attempting to perform step.");
  }
  {
    KeptStatement kept = prepare_kept(db, insert);
    bindInt64(kept.get(), 1, 1);
    EXPECT_EQ(failure_of([&] { step(kept.get()); }),
              "SQLite3 returned ErrorConstraint while attempting to perform step.");
  }
  {
    // After a failed step the statement serves on.
    KeptStatement kept = prepare_kept(db, insert);
    EXPECT_EQ(kept.get().raw(), first);
    bindInt64(kept.get(), 1, 2);
    EXPECT_EQ(step(kept.get()), StepOutcome::Done);
  }
  {
    KeptStatement rows = prepare_kept(db, "SELECT count(*), count(x) FROM t");
    ASSERT_EQ(step(rows.get()), StepOutcome::Row);
    // Three rows went in: 1, NULL and 2. count(*) gives 3 and count(x) skips the NULL, giving 2;
    // the two failed inserts left nothing.
    EXPECT_EQ(columns(rows.get()), (std::vector<SQLData>{SQLInteger{3}, SQLInteger{2}}));
  }
  EXPECT_EQ(failure_of([&] { prepare_kept(db, "SELEC 1"); }),
            "SQLite3 returned ErrorError while attempting to perform prepare \"SELEC 1\": near \"SELEC\": syntax error");
  // The test finalizes no kept statement itself, yet this close must not throw ErrorBusy as it
  // does with an ordinary open statement.
  close(db);
  EXPECT_FALSE(db);
}

TEST(SQLite3Modded, ConcurrentWriterWaitsForBusyTimeout) {
  char dir_template[] = "/tmp/quillane-sqlite-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  // A file is needed because each ":memory:" connection has a database of its own, and the two
  // connections here must compete for one lock.
  const std::string path = std::string(dir_template) + "/busy.sqlite3";
  DB a = open(path);
  DB b = open(path);
  Statement create = prepare(a, "CREATE TABLE t (x)");
  step(create);
  finalize(create);
  // IMMEDIATE takes the write lock at once, so b is shut out before the thread starts.
  Statement begin = prepare(a, "BEGIN IMMEDIATE");
  step(begin);
  finalize(begin);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Statement commit = prepare(a, "COMMIT");
    step(commit);
  });
  Statement insert = prepare(b, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(step(insert), StepOutcome::Done); // waited instead of failing with ErrorBusy
  // The thread uses connection a, so it must have ended before a is closed.
  release.join();
  finalize(insert);
  close(b);
  close(a);
  std::filesystem::remove_all(dir_template);
}

// Work registered with after_commit runs once the outermost transaction commits, and is
// dropped with the savepoint or transaction that rolls back around it.
TEST(SQLite3Modded, AfterCommitWaitsForTheOutermostCommit) {
  struct Case {
    const char* name;
    std::function<void(Database::Database&, std::vector<std::string>&)> run;
    std::vector<std::string> ran;
  };
  // The callback holds `ran` by reference, so the vector must outlive any pending work, but it
  // copies the text.
  const auto note = [](std::vector<std::string>& ran, std::string what) {
    return [&ran, what] { ran.push_back(what); };
  };
  const Case cases[] = {
      {"no transaction: at once",
       [&](Database::Database& db, std::vector<std::string>& ran) {
         Database::after_commit(db, note(ran, "now"));
         ran.push_back("after");
       },
       {"now", "after"}},
      {"outermost savepoint released",
       [&](Database::Database& db, std::vector<std::string>& ran) {
         // A savepoint opened outside a transaction starts one. Releasing the inner savepoint only
         // hands its work to the outer one, hence "inner released" comes first.
         Database::Savepoint outer(db, "outer");
         {
           Database::Savepoint inner(db, "inner");
           Database::after_commit(db, note(ran, "inner"));
           inner.release();
         }
         ran.push_back("inner released");
         outer.release();
       },
       {"inner released", "inner"}},
      {"inner savepoint rolled back",
       [&](Database::Database& db, std::vector<std::string>& ran) {
         Database::Savepoint outer(db, "outer");
         Database::after_commit(db, note(ran, "kept"));
         {
           // This savepoint ends its scope without release and so rolls back, taking its own work
           // with it; the work registered before it stays.
           Database::Savepoint inner(db, "inner");
           Database::after_commit(db, note(ran, "dropped"));
         }
         outer.release();
       },
       {"kept"}},
      {"BEGIN ... COMMIT run by the owner",
       [&](Database::Database& db, std::vector<std::string>& ran) {
         // The transaction is opened by a plain statement, so releasing the savepoint inside it is
         // not the commit. The owner has to call run_after_commit itself after COMMIT.
         Database::run_statement(db, "BEGIN IMMEDIATE");
         {
           Database::Savepoint action(db, "action");
           Database::after_commit(db, note(ran, "committed"));
           action.release();
         }
         ran.push_back("before commit");
         Database::run_statement(db, "COMMIT");
         db.run_after_commit();
       },
       {"before commit", "committed"}},
      {"transaction lost",
       [&](Database::Database& db, std::vector<std::string>& ran) {
         Database::run_statement(db, "BEGIN IMMEDIATE");
         Database::after_commit(db, note(ran, "lost"));
         Database::run_statement(db, "ROLLBACK");
         // A plain ROLLBACK is likewise followed by an explicit call, which leaves no work
         // pending.
         db.drop_after_commit(0);
       },
       {}},
  };
  for (const Case& c : cases) {
    Database::Database db = Database::open(":memory:");
    std::vector<std::string> ran;
    c.run(db, ran);
    EXPECT_EQ(ran, c.ran) << c.name;
    // Whether the work ran or was dropped, none may stay behind to run with a later transaction.
    EXPECT_EQ(db.pending_after_commit(), 0u) << c.name;
  }
}

} // namespace
