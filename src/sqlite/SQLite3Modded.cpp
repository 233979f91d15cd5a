// The SQLite binding: one checked call per operation. A result code is decoded by the
// table of SQLite's primary codes; anything but the operation's success value becomes an
// SQLiteError naming the code and the action. Handles are owned by RAII types, so a failing
// call never leaks a connection or a statement.
#include "sqlite/SQLite3Modded.hpp"

#include "KoL/QuillaneException.hpp"
#include "KoL/ValueNotation.hpp"

#include <array>
#include <cstdio>
#include <exception>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <utility>

namespace Database {

namespace {

// The program's quoted text notation of a byte string.
std::string quoted(const std::string& text) { return KoL::to_notation(std::string_view(text)); }

thread_local bool damage_seen = false;

[[noreturn]] void sql_error(Error error, const std::string& action, const std::string& tail) {
  if (is_damage(error)) damage_seen = true;
  throw SQLiteError(error, "SQLite3 returned " + std::string(error_name(error)) +
                               " while attempting to perform " + action + tail);
}

std::string errmsg_tail(sqlite3* db) {
  const char* msg = sqlite3_errmsg(db);
  return ": " + std::string(msg != nullptr ? msg : "");
}

// Checks a binder's result code.
// SQLite takes lengths as int; a longer value is refused before the call.
void check_size(const std::string& bytes, const char* action) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    sql_error(Error::ErrorTooBig, action, ".");
  }
}

void check_bind(int rc, const char* action) {
  const Error error = decode_error(rc);
  if (error != Error::ErrorOK) sql_error(error, action, ".");
}

} // namespace

const char* error_name(Error error) {
  switch (error) {
  case Error::ErrorOK: return "ErrorOK";
  case Error::ErrorError: return "ErrorError";
  case Error::ErrorInternal: return "ErrorInternal";
  case Error::ErrorPermission: return "ErrorPermission";
  case Error::ErrorAbort: return "ErrorAbort";
  case Error::ErrorBusy: return "ErrorBusy";
  case Error::ErrorLocked: return "ErrorLocked";
  case Error::ErrorNoMemory: return "ErrorNoMemory";
  case Error::ErrorReadOnly: return "ErrorReadOnly";
  case Error::ErrorInterrupt: return "ErrorInterrupt";
  case Error::ErrorIO: return "ErrorIO";
  case Error::ErrorCorrupt: return "ErrorCorrupt";
  case Error::ErrorNotFound: return "ErrorNotFound";
  case Error::ErrorFull: return "ErrorFull";
  case Error::ErrorCantOpen: return "ErrorCan'tOpen";
  case Error::ErrorProtocol: return "ErrorProtocol";
  case Error::ErrorEmpty: return "ErrorEmpty";
  case Error::ErrorSchema: return "ErrorSchema";
  case Error::ErrorTooBig: return "ErrorTooBig";
  case Error::ErrorConstraint: return "ErrorConstraint";
  case Error::ErrorMismatch: return "ErrorMismatch";
  case Error::ErrorMisuse: return "ErrorMisuse";
  case Error::ErrorNoLargeFileSupport: return "ErrorNoLargeFileSupport";
  case Error::ErrorAuthorization: return "ErrorAuthorization";
  case Error::ErrorFormat: return "ErrorFormat";
  case Error::ErrorRange: return "ErrorRange";
  case Error::ErrorNotADatabase: return "ErrorNotADatabase";
  case Error::ErrorRow: return "ErrorRow";
  case Error::ErrorDone: return "ErrorDone";
  }
  return "ErrorUnknown";
}

Error decode_error(int code) {
  if ((code >= 0 && code <= 26) || code == 100 || code == 101) return static_cast<Error>(code);
  throw KoL::QuillaneException::internal("impossible decodeError value");
}

ColumnType decode_column_type(int code) {
  if (code >= 1 && code <= 5) return static_cast<ColumnType>(code);
  throw KoL::QuillaneException::internal("impossible decodeColumnType value");
}

SQLiteError::SQLiteError(Error error, std::string message)
    : std::runtime_error("user error (" + message + ")"), error_(error),
      message_(std::move(message)) {}

bool is_damage(Error error) { return error == Error::ErrorCorrupt || error == Error::ErrorNotADatabase; }

bool take_damage_seen() { return std::exchange(damage_seen, false); }

void Database::drop_after_commit(size_t from) {
  if (from < after_commit_.size()) after_commit_.resize(from);
}

void Database::run_after_commit(size_t from) {
  if (from >= after_commit_.size()) return;
  std::vector<std::function<void()>> due(std::make_move_iterator(after_commit_.begin() + static_cast<std::ptrdiff_t>(from)),
                                         std::make_move_iterator(after_commit_.end()));
  after_commit_.resize(from);
  std::exception_ptr first;
  for (auto& hook : due) {
    try {
      hook();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void after_commit(Database& db, std::function<void()> hook) {
  if (!in_transaction(db)) {
    hook();
    return;
  }
  db.after_commit_.push_back(std::move(hook));
}

Database open(const std::string& path, std::chrono::milliseconds busy_timeout) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open(path.c_str(), &raw);
  // SQLite may hand back a handle even when the open failed; own it so it is released.
  Database db(raw);
  const Error error = decode_error(rc);
  if (error != Error::ErrorOK) sql_error(error, "open " + quoted(path), ".");
  sqlite3_busy_timeout(db.raw(), static_cast<int>(busy_timeout.count()));
  return db;
}

void close(Database& db) {
  sqlite3* raw = db.release();
  if (raw == nullptr) return;
  const int rc = sqlite3_close(raw);
  const Error error = decode_error(rc);
  if (error != Error::ErrorOK) {
    // Statements are still open: read the message, then let SQLite release the handle
    // once they are finalized, so it is not leaked.
    const std::string tail = errmsg_tail(raw);
    sqlite3_close_v2(raw);
    sql_error(error, "close", tail);
  }
}

struct Database::KeptSet {
  struct Kept {
    Statement statement;
    bool lent = false;
  };
  std::unordered_map<std::string, Kept> statements;
};

void Database::KeptSetDeleter::operator()(KeptSet* set) const { std::default_delete<KeptSet>()(set); }

sqlite3* Database::release() {
  kept_.reset();
  return handle_.release();
}

namespace {
constexpr std::size_t kept_statements_bound = 128;
} // namespace

KeptStatement::~KeptStatement() {
  if (kept_ == nullptr) return;
  sqlite3_reset(kept_->raw()); // its error, if any, was thrown by the failing step
  sqlite3_clear_bindings(kept_->raw());
  *lent_ = false;
}

KeptStatement prepare_kept(Database& db, const std::string& sql) {
  if (!db.kept_) db.kept_.reset(std::make_unique<Database::KeptSet>().release());
  auto& statements = db.kept_->statements;
  auto found = statements.find(sql);
  if (found == statements.end() || found->second.lent) {
    Statement fresh = prepare(db, sql);
    if (found != statements.end() || !fresh || statements.size() >= kept_statements_bound) {
      return KeptStatement(nullptr, nullptr, std::move(fresh));
    }
    found = statements.emplace(sql, Database::KeptSet::Kept{std::move(fresh), false}).first;
  }
  found->second.lent = true;
  return KeptStatement(&found->second.statement, &found->second.lent, Statement());
}

Statement prepare(Database& db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db.raw(), sql.c_str(), -1, &raw, nullptr);
  Statement stmt(raw, db.raw());
  const Error error = decode_error(rc);
  if (error != Error::ErrorOK) sql_error(error, "prepare " + quoted(sql), errmsg_tail(db.raw()));
  return stmt;
}

StepOutcome step(Statement& stmt) {
  const Error error = decode_error(sqlite3_step(stmt.raw()));
  if (error == Error::ErrorRow) return StepOutcome::Row;
  if (error == Error::ErrorDone) return StepOutcome::Done;
  sql_error(error, "step", ".");
}

void reset(Statement& stmt) {
  const Error error = decode_error(sqlite3_reset(stmt.raw()));
  if (error != Error::ErrorOK) sql_error(error, "reset", ".");
}

void finalize(Statement& stmt) {
  sqlite3_stmt* raw = stmt.release();
  if (raw == nullptr) return;
  const Error error = decode_error(sqlite3_finalize(raw));
  if (error != Error::ErrorOK) sql_error(error, "finalize", ".");
}

void bindInt64(Statement& stmt, int index, int64_t value) {
  check_bind(sqlite3_bind_int64(stmt.raw(), index, value), "bind int64");
}

void bindDouble(Statement& stmt, int index, double value) {
  check_bind(sqlite3_bind_double(stmt.raw(), index, value), "bind double");
}

void bindText(Statement& stmt, int index, const std::string& bytes) {
  check_size(bytes, "bind text");
  check_bind(sqlite3_bind_text(stmt.raw(), index, bytes.data(), static_cast<int>(bytes.size()),
                               SQLITE_TRANSIENT),
             "bind text");
}

void bindBlob(Statement& stmt, int index, const std::string& bytes) {
  check_size(bytes, "bind blob");
  check_bind(sqlite3_bind_blob(stmt.raw(), index, bytes.data(), static_cast<int>(bytes.size()),
                               SQLITE_TRANSIENT),
             "bind blob");
}

void bindNull(Statement& stmt, int index) {
  check_bind(sqlite3_bind_null(stmt.raw(), index), "bind null");
}

void bind(Statement& stmt, const std::vector<SQLData>& values) {
  int index = 1;
  for (const SQLData& value : values) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, SQLInteger>) bindInt64(stmt, index, v.value);
          else if constexpr (std::is_same_v<V, SQLFloat>) bindDouble(stmt, index, v.value);
          else if constexpr (std::is_same_v<V, SQLText>) bindText(stmt, index, v.value);
          else if constexpr (std::is_same_v<V, SQLBlob>) bindBlob(stmt, index, v.value);
          else bindNull(stmt, index);
        },
        value);
    ++index;
  }
}

SQLData column(Statement& stmt, int index) {
  sqlite3_stmt* raw = stmt.raw();
  switch (decode_column_type(sqlite3_column_type(raw, index))) {
  case ColumnType::IntegerColumn:
    return SQLInteger{sqlite3_column_int64(raw, index)};
  case ColumnType::FloatColumn:
    return SQLFloat{sqlite3_column_double(raw, index)};
  case ColumnType::TextColumn: {
    // All of the text's bytes: a stored page or state value holding a NUL byte must come
    // back whole, not cut at the NUL.
    const unsigned char* text = sqlite3_column_text(raw, index);
    const int size = sqlite3_column_bytes(raw, index);
    return SQLText{text != nullptr ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size))
                                   : std::string()};
  }
  case ColumnType::BlobColumn: {
    const void* blob = sqlite3_column_blob(raw, index);
    const int size = sqlite3_column_bytes(raw, index);
    return SQLBlob{blob != nullptr ? std::string(static_cast<const char*>(blob), static_cast<size_t>(size))
                                   : std::string()};
  }
  case ColumnType::NullColumn:
    return SQLNull{};
  }
  return SQLNull{};
}

std::vector<SQLData> columns(Statement& stmt) {
  const int count = sqlite3_column_count(stmt.raw());
  std::vector<SQLData> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(column(stmt, i));
  return out;
}

void run_statement(Database& db, const std::string& sql) {
  Statement stmt = prepare(db, sql);
  while (step(stmt) == StepOutcome::Row) {
  }
}

bool in_transaction(const Database& db) { return sqlite3_get_autocommit(db.raw()) == 0; }

namespace {

// A savepoint's statements come from the connection's statement cache: the owners open one
// per action, and preparing its two statements each time cost more than the row it guards.
void run_kept_statement(Database& db, const std::string& sql) {
  KeptStatement stmt = prepare_kept(db, sql);
  while (step(stmt.get()) == StepOutcome::Row) {
  }
}

} // namespace

Savepoint::Savepoint(Database& db, std::string name) : db_(db), name_(std::move(name)) {
  for (const char c : name_) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) throw KoL::QuillaneException::internal("invalid savepoint name: " + quoted(name_));
  }
  outermost_ = !in_transaction(db_);
  hooks_from_ = db_.pending_after_commit();
  run_kept_statement(db_, "SAVEPOINT " + name_);
}

void Savepoint::release() {
  run_kept_statement(db_, "RELEASE " + name_);
  done_ = true;
  // Releasing the outermost savepoint commits: its waiting work is due now.
  if (outermost_ && !in_transaction(db_)) db_.run_after_commit(hooks_from_);
}

Savepoint::~Savepoint() {
  if (done_) return;
  db_.drop_after_commit(hooks_from_);
  // A failure that already ended the whole transaction (SQLite does that on some I/O and
  // memory errors) has left nothing to roll back to.
  if (!in_transaction(db_)) return;
  try {
    run_kept_statement(db_, "ROLLBACK TO " + name_);
    run_kept_statement(db_, "RELEASE " + name_);
  } catch (const SQLiteError&) {
    // The failure that brought us here is the one the caller reports.
  }
}

} // namespace Database
