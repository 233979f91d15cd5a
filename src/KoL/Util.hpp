// Runtime helpers every subsystem calls: labelled threads and labelled runs with their
// console reports, environment lookup, the directories under the base directory, the
// version text and product token, MD5, the game session id, the regular-expression helper,
// URI construction and query decoding, the autoload script list, and the database open,
// query and exec helpers.
//
// Invariants: every lightweight thread the program starts goes through `fork_labelled`, and
// a failure escaping it is reported on the console, never lost. Names that become part of a
// path are checked (no "/", no NUL, not "", "." or ".."). SQL values are always bound, never
// spliced. Apart from the console, the thread pool and the session cookie pattern (compiled
// once, read-only afterwards), nothing here keeps state of its own.
#pragma once

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Uri.hpp"
#include "KoL/UtilTypes.hpp"
#include "sqlite/SQLite3Modded.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace KoL {

// ---------------------------------------------------------------------------------------
// Labelled threads and runs

// Runs `action` as a lightweight thread: on an idle OS thread of the program's pool, or on
// a new one (KoL::ThreadPool; it never waits behind busy threads). While the action runs,
// the OS thread's name is the first 15 bytes of `label`. A failure escaping the action
// prints "WARNING: " + label + " exception: " + its text. Never throws: when no thread can
// be started, the action is destroyed unrun (its guards answer their waiters) and that
// failure is printed the same way.
void fork_labelled(std::string label, std::function<void()> action);

// Prints "DEBUG: " + label + " exception: " + text for a failure; used by run_labelled.
void report_debug_failure(const std::string& label, const std::exception_ptr& failure);

// Loads the C library's time-zone data once, before the first time conversion of any
// thread (gmtime_r, localtime_r). The library loads it on first use inside a lock of its
// own that the thread sanitizer cannot see; loading it behind a guarded static orders that
// load before every conversion.
void load_time_zone_once();

// Runs `action` on this thread and returns its result; a failure is reported with a
// "DEBUG: " line and raised again unchanged.
template <typename F>
auto run_labelled(const std::string& label, F&& action) -> decltype(std::forward<F>(action)()) {
  try {
    return std::forward<F>(action)();
  } catch (...) {
    report_debug_failure(label, std::current_exception());
    throw;
  }
}

// ---------------------------------------------------------------------------------------
// Environment, directories, version

// The variable's value; empty when it is not set (a set-but-empty variable gives "").
std::optional<std::string> get_env_setting(const std::string& name);

// Base directory (QUILLANE_DIRECTORY when set and not empty, else $HOME/.quillane), ending
// in "/"; not created.
std::string get_base_directory();

// The directory of a kind ("detailed log", "log", "sqlite3 chatlog", "sqlite3 log",
// "state"), ending in "/", created with its parents when missing (the base directory with
// mode 0700 when it is created here). Unknown kind: InternalError
// "Invalid directory path type: " + kind. Creation failures: std::filesystem::filesystem_error.
std::string get_directory_path(const std::string& kind);

// get_directory_path(kind) + name. `name` must be a plain file name (check_file_name).
std::string get_file_path(const std::string& kind, const std::string& name);

// Whether `text` holds a control byte (0x00-0x1F or 0x7F). A name with one could forge
// console and log lines (CR, LF) or cut a path short (NUL).
bool has_control_byte(std::string_view text);

// Throws InternalError "Invalid file name: " + quoted name when `name` is empty, ".", "..",
// or holds "/" or a control byte.
void check_file_name(const std::string& name);

// The version text, e.g. "0.1-dev".
std::string quillane_version_number();
// "quillane/" + version text.
std::string quillane_version_string();

// ---------------------------------------------------------------------------------------
// Text helpers

// MD5 of the bytes, as 32 lower-case hex digits.
std::string get_md5(std::string_view bytes);

// Equality of a secret (the control key, the form token) with what a request gave, in the
// same time whatever the position of the first difference; only the length shows.
bool same_token(std::string_view given, std::string_view expected);

// All non-overlapping leftmost-longest matches of a POSIX extended pattern (line feed
// ordinary), each as the texts of its capture groups (a group that took no part: "").
// A pattern that does not compile: InternalError.
std::vector<std::vector<std::string>> get_regex_matches(const std::string& pattern,
                                                        const std::string& text);

// md5 of the value of the one PHPSESSID cookie made of [0-9a-z]; empty when there is no
// cookie text, no such cookie, or more than one.
std::optional<std::string> get_sessid(const std::optional<std::string>& cookie);
std::optional<std::string> get_ref_sessid(const RefType& ref);

// Parses a URI reference; throws UriParseError when the text is not one.
Uri mkuri(const std::string& text);

// The query of `uri` decoded as a form; empty when the URI has no query.
std::optional<FormParams> get_uri_params(const Uri& uri);

// Decodes application/x-www-form-urlencoded text: "&"-separated fields, name and value
// split at the first "=", "+" is a blank, %XX escapes give bytes (a malformed escape is
// kept as written). A field without "=" has the empty value.
// One form component: "+" -> blank, %XX -> the byte; a "%" without two hex digits stays.
std::string url_decode_component(std::string_view text);
FormParams decode_form(std::string_view text);

// Text made safe inside HTML text and attribute values: & < > " ' become entities.
std::string html_escape(std::string_view text);

// "[" and "]" percent-encoded (%5B, %5D), so that a URI parser takes them as data.
std::string escape_brackets(std::string_view text);

bool state_is_valid(const RefType& ref);

// Names in "scripts/custom-autoload" ending in ".lua", in directory order.
// A missing directory: std::filesystem::filesystem_error.
std::vector<std::string> custom_autoload_script_files();

// ---------------------------------------------------------------------------------------
// Database helpers

// A value of a result row: absent (NULL), present text (text, or an integer in decimal), or
// a float/blob column, which throws InternalError "Unexpected database contents" when used.
class DbValue {
public:
  DbValue() = default;
  explicit DbValue(std::optional<std::string> value) : value_(std::move(value)) {}
  static DbValue unexpected();

  // The value; throws for a float or blob column.
  const std::optional<std::string>& value() const;
  operator const std::optional<std::string>&() const { return value(); }
  bool has_value() const { return value().has_value(); }
  const std::string& operator*() const { return *value(); }

  friend bool operator==(const DbValue& a, const std::optional<std::string>& b) {
    return a.value() == b;
  }

private:
  std::optional<std::string> value_;
  bool unexpected_ = false;
};
using DbRow = std::vector<DbValue>;
using DbParams = std::vector<std::optional<std::string>>;

// Opens get_file_path(kind, name) with the binding's busy timeout, runs
// "PRAGMA fullfsync = 1;" and returns the handle. The databases hold the player's pages,
// chat and state: the base directory and the kind's folders are tightened to 0700, and the
// file (with its -wal/-journal, whose mode SQLite copies from it) to 0600, also when an
// earlier run or a loose umask left them open to others.
Database::Database open_db(const std::string& kind, const std::string& name);

// Work that makes a freshly opened database ready (its tables); runs on the opening thread.
using DbPrepare = std::function<void(Database::Database&)>;
// How far opening reads a database to find out whether it is damaged.
enum class DamageProbe {
  Schema,   // the schema only: cheap for the large, append-only logs
  Thorough, // "PRAGMA quick_check": the small state databases, read whole
};
// open_db, the probe, then `prepare`. When one of them fails with ErrorCorrupt or
// ErrorNotADatabase, the file is set aside (set_aside_damaged_database) and a fresh one is
// opened and prepared in its place. Other failures are raised.
Database::Database open_db_replacing_damaged(const std::string& kind, const std::string& name,
                                             const DbPrepare& prepare, DamageProbe probe);
// Sets the damaged file aside (it failed with `why`), then opens and prepares a fresh one.
Database::Database replace_damaged_db(const std::string& kind, const std::string& name,
                                      const std::string& why, const DbPrepare& prepare);
// Moves a damaged database at `path` aside, never overwriting or deleting anything: to
// path + ".damaged-YYYYMMDD-HHMMSS" (UTC), or with "-2", "-3", ... added when that name is
// taken; its -wal, -journal and -shm files go along. Prints one line naming both paths and
// `why`; returns the new path. Failures: std::system_error.
std::string set_aside_damaged_database(const std::string& path, const std::string& why);

// While one lives on a thread, that thread's failing queries print no "db exception"
// lines: a database owner that has reported a lasting fault counts what it loses instead.
class QuietDbExceptionLines {
public:
  explicit QuietDbExceptionLines(bool quiet);
  ~QuietDbExceptionLines();
  QuietDbExceptionLines(const QuietDbExceptionLines&) = delete;
  QuietDbExceptionLines& operator=(const QuietDbExceptionLines&) = delete;

private:
  bool saved_;
};

// Runs the first statement of `sql` with `params` bound in order (absent as NULL, present
// as text) and returns all rows. A failure prints "db exception: " + text and
// "  for query: " + sql, then is raised again.
std::vector<DbRow> do_db_query(Database::Database& db, const std::string& sql,
                               const DbParams& params = {});
// do_db_query, rows discarded.
void do_db_exec(Database::Database& db, const std::string& sql, const DbParams& params = {});
// do_db_exec with the statement kept on the connection for reuse (reset between uses):
// for the statements a database's owner runs for every row it writes.
void do_db_exec_kept(Database::Database& db, const std::string& sql, const DbParams& params = {});

} // namespace KoL
