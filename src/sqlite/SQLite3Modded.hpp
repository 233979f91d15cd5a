// The program's own binding to SQLite: RAII handles for a connection and a prepared
// statement, the SQLData value type, and one checked call per SQLite operation.
//
// Invariants: every handle is released exactly once, on every path (destructors close or
// finalize silently; `close`/`finalize` do it explicitly and report the result). Text and
// blob parameters are copied by SQLite before the bind returns. Bytes cross unchanged.
// A failing call throws SQLiteError whose display text is
//   "user error (SQLite3 returned <ErrorName> while attempting to perform <action><tail>)"
// with tail ": " + sqlite3_errmsg for close and prepare, "." for everything else.
// A handle is used by one thread at a time (its owner thread).
// Work that may only happen once a transaction has committed (answering a waiting caller,
// a "stored" line) is registered with `after_commit`: it runs when the outermost
// transaction commits, and is dropped when the work that registered it is rolled back.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace Database {

// SQLite's primary result codes.
enum class Error {
  ErrorOK = 0, ErrorError = 1, ErrorInternal = 2, ErrorPermission = 3, ErrorAbort = 4,
  ErrorBusy = 5, ErrorLocked = 6, ErrorNoMemory = 7, ErrorReadOnly = 8, ErrorInterrupt = 9,
  ErrorIO = 10, ErrorCorrupt = 11, ErrorNotFound = 12, ErrorFull = 13, ErrorCantOpen = 14,
  ErrorProtocol = 15, ErrorEmpty = 16, ErrorSchema = 17, ErrorTooBig = 18,
  ErrorConstraint = 19, ErrorMismatch = 20, ErrorMisuse = 21, ErrorNoLargeFileSupport = 22,
  ErrorAuthorization = 23, ErrorFormat = 24, ErrorRange = 25, ErrorNotADatabase = 26,
  ErrorRow = 100, ErrorDone = 101,
};

// The alternative's name as shown in messages ("ErrorCan't" + "Open" for 14).
const char* error_name(Error error);
// Decodes a result code; a code outside the table throws InternalError
// "impossible decodeError value".
Error decode_error(int code);

enum class ColumnType { IntegerColumn = 1, FloatColumn = 2, TextColumn = 3, BlobColumn = 4, NullColumn = 5 };
// A code outside 1..5 throws InternalError "impossible decodeColumnType value".
ColumnType decode_column_type(int code);

enum class StepOutcome { Row, Done };

// The database failure: an input/output failure of the user kind.
class SQLiteError : public std::runtime_error {
public:
  SQLiteError(Error error, std::string message);
  Error error() const { return error_; }
  // "SQLite3 returned ... while attempting to perform ...", without the "user error" frame.
  const std::string& message() const { return message_; }

private:
  Error error_;
  std::string message_;
};

struct SQLInteger { int64_t value; friend bool operator==(const SQLInteger&, const SQLInteger&) = default; };
struct SQLFloat { double value; friend bool operator==(const SQLFloat&, const SQLFloat&) = default; };
struct SQLText { std::string value; friend bool operator==(const SQLText&, const SQLText&) = default; };
struct SQLBlob { std::string value; friend bool operator==(const SQLBlob&, const SQLBlob&) = default; };
struct SQLNull { friend bool operator==(const SQLNull&, const SQLNull&) = default; };
using SQLData = std::variant<SQLInteger, SQLFloat, SQLText, SQLBlob, SQLNull>;

// Whether the failure says the file is damaged or is no database at all.
bool is_damage(Error error);
// Whether a call on this thread has failed with a damage code since the last `take`.
// The database owners read it after each action: the action itself may have caught the
// failure and answered its caller.
bool take_damage_seen();

// An open connection. Move-only; the destructor closes it (errors ignored).
class KeptStatement;
class Database;
KeptStatement prepare_kept(Database& db, const std::string& sql);

class Database {
public:
  Database() = default;
  explicit Database(sqlite3* handle) : handle_(handle) {}
  sqlite3* raw() const { return handle_.get(); }
  explicit operator bool() const { return handle_ != nullptr; }
  // Finalizes the kept statements first, so that the handle can be closed at once.
  sqlite3* release();

  // Work waiting for the commit of the open transaction (see `after_commit`).
  size_t pending_after_commit() const { return after_commit_.size(); }
  // Drops the waiting work registered from position `from` on (its work was rolled back).
  void drop_after_commit(size_t from);
  // Runs, in order, the waiting work from position `from` on, and forgets it. A hook that
  // throws does not stop the others; the first failure is raised once all have run.
  void run_after_commit(size_t from = 0);

private:
  friend void after_commit(Database& db, std::function<void()> hook);
  std::vector<std::function<void()>> after_commit_;
  friend class KeptStatement;
  friend KeptStatement prepare_kept(Database& db, const std::string& sql);
  struct Closer { void operator()(sqlite3* db) const { sqlite3_close_v2(db); } };
  struct KeptSet;
  struct KeptSetDeleter { void operator()(KeptSet* set) const; };
  std::unique_ptr<sqlite3, Closer> handle_;
  // Statements kept for reuse by `prepare_kept`. Declared after the handle, so that they
  // are finalized before it closes.
  std::unique_ptr<KeptSet, KeptSetDeleter> kept_;
};

// A prepared statement. Move-only; the destructor finalizes it (errors ignored).
// Must not outlive its Database.
class Statement {
public:
  Statement() = default;
  Statement(sqlite3_stmt* handle, sqlite3* db) : handle_(handle), db_(db) {}
  sqlite3_stmt* raw() const { return handle_.get(); }
  sqlite3* db() const { return db_; }
  explicit operator bool() const { return handle_ != nullptr; }
  sqlite3_stmt* release() { return handle_.release(); }

private:
  struct Finalizer { void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); } };
  std::unique_ptr<sqlite3_stmt, Finalizer> handle_;
  sqlite3* db_ = nullptr;
};

// A statement of a connection's statement cache, lent out by `prepare_kept`: handed out
// with no bindings and not yet stepped, and reset again when the lease ends, so that no
// statement stays active between uses. Preparing the same few statements for every row
// cost more than running them. A statement already lent out, or one beyond the cache's
// bound, is prepared afresh and finalized at the end of the lease instead.
class KeptStatement {
public:
  KeptStatement(const KeptStatement&) = delete;
  KeptStatement& operator=(const KeptStatement&) = delete;
  ~KeptStatement();
  Statement& get() { return kept_ != nullptr ? *kept_ : own_; }

private:
  friend KeptStatement prepare_kept(Database& db, const std::string& sql);
  KeptStatement(Statement* kept, bool* lent, Statement own)
      : kept_(kept), lent_(lent), own_(std::move(own)) {}
  Statement* kept_;
  bool* lent_;
  Statement own_;
};
// As `prepare`, through the connection's statement cache; the same errors on a first use.
KeptStatement prepare_kept(Database& db, const std::string& sql);
// Runs `hook` once the work done so far is committed: at once when no transaction is open,
// else when the outermost transaction commits (by the owner's COMMIT or the release of an
// outermost Savepoint). Dropped, unrun, when the savepoint or transaction around it rolls
// back. Used only by the thread that uses `db`.
void after_commit(Database& db, std::function<void()> hook);

inline constexpr std::chrono::milliseconds default_busy_timeout{10000};
// Opens (creating when missing) with a busy timeout (10000 ms unless a test shortens it).
Database open(const std::string& path, std::chrono::milliseconds busy_timeout = default_busy_timeout);
// Closes; the handle is released whatever the outcome.
void close(Database& db);
// Compiles the first statement of `sql`; the rest of the text is ignored.
Statement prepare(Database& db, const std::string& sql);
StepOutcome step(Statement& stmt);
void reset(Statement& stmt);
// Finalizes; the handle is released whatever the outcome.
void finalize(Statement& stmt);

// Binds the values to the parameters 1, 2, ... in order; the first failure ends the binding.
void bind(Statement& stmt, const std::vector<SQLData>& values);
void bindInt64(Statement& stmt, int index, int64_t value);
void bindDouble(Statement& stmt, int index, double value);
void bindText(Statement& stmt, int index, const std::string& bytes);
void bindBlob(Statement& stmt, int index, const std::string& bytes);
void bindNull(Statement& stmt, int index);

// The value of a column (from 0) of the current row.
SQLData column(Statement& stmt, int index);
std::vector<SQLData> columns(Statement& stmt);

// Prepares and steps one statement without parameters to its end, rows discarded: the
// transaction statements (BEGIN, COMMIT, SAVEPOINT ...).
void run_statement(Database& db, const std::string& sql);

// Whether a transaction is open on the connection.
bool in_transaction(const Database& db);

// A named savepoint around one piece of work that must be atomic. The constructor opens
// it; `release` keeps the work; the destructor, when `release` did not run, rolls the work
// back and releases the savepoint. Savepoints nest: inside an open transaction this one is
// undone alone, and outside any transaction it is the transaction itself. Code that needs
// atomic work uses a savepoint, never BEGIN, so that it runs the same whether or not its
// caller already holds a transaction (the database owners commit their actions in groups).
// The name is a fixed identifier chosen by the program (letters, digits, "_").
class Savepoint {
public:
  Savepoint(Database& db, std::string name);
  ~Savepoint();
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  // Keeps the work (RELEASE). Throws SQLiteError when SQLite refuses, and the destructor
  // then rolls back.
  void release();

private:
  Database& db_;
  std::string name_;
  bool done_ = false;
  bool outermost_ = false;   // no transaction was open: this savepoint is the transaction
  size_t hooks_from_ = 0;    // after_commit work registered inside it starts here
};

} // namespace Database
