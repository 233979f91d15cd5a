// Database owners: every database that stays open for the run belongs to one labelled
// thread, which runs the actions queued for it, one at a time, in arrival order.
//
// - DatabaseOwner: one open database handle and its owner thread ("vrn:chatlogchan",
//   "vrn:dblogchan", "vrn:dbstatechan"). Only the owner thread touches the handle. A failing
//   action is reported as "WARNING: " + label + " exception: " + text and the owner goes on
//   with the next action.
//   Group commit: the owner takes every action it finds queued (at most
//   `max_group_actions`) and runs them in arrival order inside one transaction, each in a
//   savepoint of its own, so a failing action is rolled back alone and the others keep
//   their work. The transaction is committed once the group is done, or earlier once it
//   has been open for `max_group_time`, so one commit never holds much work. One commit
//   (and its fsyncs) then serves a whole burst instead of every row paying its own.
//   Actions that need atomic work of their own use a savepoint (Database::Savepoint),
//   never BEGIN. Groups begin IMMEDIATE, so a write waits up to the busy timeout for a
//   lock another connection holds instead of failing at once.
//   A group whose transaction is lost (BEGIN or COMMIT refused, or a failure that makes
//   SQLite end the transaction) runs its actions again one at a time, each committed on
//   its own: only an action that fails by itself loses its work. An action may therefore
//   run twice; its first run's work was rolled back by then. What an action tells a
//   waiting caller goes through Database::after_commit, so the caller hears the outcome
//   only once the work is committed (or the failure that ended it).
//   A failure that says the file is damaged (SQLITE_CORRUPT, SQLITE_NOTADB) makes an owner
//   with `replace_damaged` set the file aside and go on with a fresh one.
//   Warnings name the file. A log owner (page loads, chat) reports a lasting fault when it
//   starts and when a row is kept again (or the owner ends), with the count of rows lost.
//   An owner may also be without a database: its first open failed, or a damaged file
//   could not be replaced. Its actions are then lost (a log counts them as the rows of a
//   lasting fault) and, when it has a `reopen`, the owner thread tries the open again, at
//   most once per `reopen_interval`, so the pages queuing rows never pay for it.
//   Once woken, an owner may linger a little for the rest of a burst before it takes its
//   group (a page's row and its neighbours then share a commit). That delays every action,
//   so only owners whose callers never wait for an action linger: the page-load logs and
//   the chat log do, the state databases (a state load waits for its rows) do not.
// - DatabaseOwnerMap: the per-character databases of one kind (ascension logs or state),
//   opened on first use under the map's lock and never closed during the run. A file name
//   is one path component: names with "/", a control byte, "." or ".." are refused before any
//   file is touched.
// - The file names of a character's databases, built from a checked character name.
//
// Shutdown: `drain_until` closes every owner's queue and waits, never past the deadline,
// for the actions queued before the close to finish.
#pragma once

#include "KoL/Tuning.hpp"
#include "KoL/Util.hpp"
#include "KoL/UtilTypes.hpp"
#include "server/QueueOwner.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace Server {

// What an owner knows about its file beyond the handle.
struct DatabaseOwnerOptions {
  std::string file_path;         // named in its warnings; empty: unnamed (tests)
  bool counts_lost_rows = false; // a log: a lasting fault is reported once, then counted
  // Sets the damaged file aside and opens a fresh one (the failure's text given); empty:
  // the owner keeps the damaged file.
  std::function<Database::Database(const std::string& why)> replace_damaged;
  // Opens the file again while the owner has no database; empty: it stays without one.
  std::function<Database::Database()> reopen;
  // The least time between two attempts of `reopen` (the failed open that left the owner
  // without a database counts as the first).
  std::chrono::milliseconds reopen_interval = KoL::database_reopen_interval;
};

// An owner that starts without a database, because opening it failed with `why`.
struct UnopenedDatabase {
  std::string why;
};

// An open database and the thread that owns it. Submitters on any thread; the handle is
// used only by the owner thread.
class DatabaseOwner {
public:
  static constexpr size_t max_group_actions = 512;
  static constexpr std::chrono::milliseconds max_group_time{200};
  // The linger of an owner nobody waits on: how long the woken owner waits for more
  // actions (ended early by a full group or by close) before it runs its group. Each commit
  // syncs the file several times; at a player's pace of one page after another, a shorter
  // linger committed every few rows and made the syncs the owner's main cost.
  static constexpr std::chrono::milliseconds group_linger{50};

  using Options = DatabaseOwnerOptions;

  // Takes the open handle and starts the owner thread `label`, which lingers `linger`
  // before each group (zero: runs what it finds at once; for owners with waiting callers).
  DatabaseOwner(std::string label, Database::Database db, std::chrono::milliseconds linger,
                Options options = {});
  // Starts the owner thread without a database: actions are lost, and counted by a log,
  // until `options.reopen` succeeds.
  DatabaseOwner(std::string label, UnopenedDatabase unopened, std::chrono::milliseconds linger,
                Options options = {});
  // Closes the queue; the thread finishes what is queued and ends. Does not wait.
  ~DatabaseOwner();
  DatabaseOwner(const DatabaseOwner&) = delete;
  DatabaseOwner& operator=(const DatabaseOwner&) = delete;

  // Queues the action and returns at once; false (action dropped) after close.
  bool submit(KoL::DbAction action);
  // Closes, then waits until every action queued before the close has run and been
  // committed (true) or the deadline has passed (false).
  bool drain_until(std::chrono::steady_clock::time_point deadline);
  bool drain_for(std::chrono::steady_clock::duration bound);
  const std::string& label() const { return label_; }
  // Actions queued and not yet taken by the owner.
  size_t backlog() const { return queue_->size(); }

private:
  void start(Database::Database db, std::string unopened_why, std::chrono::milliseconds linger, Options options);

  // Constant after construction; the queue and the finished mailbox are shared with the
  // owner thread, which holds the handle itself.
  std::string label_;
  std::shared_ptr<KoL::Channel<KoL::DbAction>> queue_;
  std::shared_ptr<KoL::Mailbox<bool>> finished_;
};

// Whether `sql` is one of the statements an owner runs around its actions (the group's
// BEGIN, COMMIT or ROLLBACK, and each action's own savepoint).
bool is_group_commit_statement(std::string_view sql);

// What differs between the two kinds of per-character database.
struct DatabaseKind {
  std::string opening_line_prefix; // printed + file name before opening
  std::string directory_kind;      // for KoL::open_db
  std::string owner_label;         // label of the owner threads
  std::string create_statement;    // run once after opening; empty: none
  std::string opened_line;         // printed after a successful open; empty: none
  std::chrono::milliseconds linger; // the owners' linger before each group
  // How far opening reads the file for damage: the logs only grow and can be large (their
  // schema is read), a state database is small (read whole).
  KoL::DamageProbe probe;
  bool counts_lost_rows; // a log: lasting faults reported at start and end, with a count
  // The kind's folder under the base directory, as KoL::get_file_path makes it: names the
  // file in warnings when that folder itself cannot be made.
  std::string folder;
  // The owners' least time between two attempts to open a file that failed to open (for
  // the kinds that count lost rows).
  std::chrono::milliseconds reopen_interval = KoL::database_reopen_interval;
};

// "DB: Opening log database: ", "sqlite3 log", "vrn:dblogchan", the pageloads table;
// lingers, as nobody waits for a page-load row.
const DatabaseKind& ascension_log_database_kind();
// "  DB: Opening state database: ", "state", "vrn:dbstatechan", "  DB: State database loaded.";
// no linger, as loading and storing the state wait for the owner's answer.
const DatabaseKind& state_database_kind();

// The statement that creates the page-load table of every ascension-log database.
extern const char* const pageloads_table_statement;

// The open databases of one kind, by file name. Any thread may submit.
class DatabaseOwnerMap {
public:
  explicit DatabaseOwnerMap(DatabaseKind kind);
  DatabaseOwnerMap(const DatabaseOwnerMap&) = delete;
  DatabaseOwnerMap& operator=(const DatabaseOwnerMap&) = delete;

  // Queues `action` for the owner of `file_name`, opening the database and starting its
  // owner first when this is the file's first use. Returns once the action is queued.
  // Throws (nothing queued, map unchanged) when the name is refused or the map has been
  // drained for shutdown. When opening fails, a kind that counts lost rows (the page-load
  // logs) starts the owner without a database all the same, and the fault is reported and
  // counted like any other lasting one; the state kind throws, map unchanged, and the next
  // submit tries again.
  void submit(const std::string& file_name, KoL::DbAction action);

  // Refuses new files, then drains every owner within the deadline; true when all finished.
  bool drain_until(std::chrono::steady_clock::time_point deadline);
  bool drain_for(std::chrono::steady_clock::duration bound);

  // Number of files opened so far.
  size_t size() const;
  const DatabaseKind& kind() const { return kind_; }

private:
  // Opens the file and starts its owner (without a database when the open fails and the
  // kind counts lost rows). Called under mutex_.
  std::shared_ptr<DatabaseOwner> open_owner(const std::string& file_name) const;

  const DatabaseKind kind_; // constant after construction

  mutable std::mutex mutex_; // held from lookup to storing a new owner, open included
  std::map<std::string, std::shared_ptr<DatabaseOwner>> owners_; // guarded by mutex_
  bool closed_ = false;                                          // guarded by mutex_
};

using DatabaseOwnerMapRef = std::shared_ptr<DatabaseOwnerMap>;

DatabaseOwnerMapRef make_log_db_map();
DatabaseOwnerMapRef make_state_db_map();

// The submitters travel through the program as (file name, action) functions.
using FileDbSubmitFn = std::function<void(const std::string& file_name, KoL::DbAction action)>;

void submit_to_log_db(DatabaseOwnerMap& log_dbs, const std::string& file_name, KoL::DbAction action);
void submit_to_state_db(DatabaseOwnerMap& state_dbs, const std::string& file_name,
                        KoL::DbAction action);
// The map bound into a submitter; the function keeps the map alive.
FileDbSubmitFn bind_submitter(DatabaseOwnerMapRef map);

// Throws InternalError "Invalid character name for a file name: " + quoted name when the
// name is empty, ".", "..", or holds "/" or a control byte (a name with CR or LF would also
// forge console lines).
void check_character_name(const std::string& name);
// name + "-" + ascension + ".ascension-log.sqlite3", the name checked first.
std::string ascension_log_file_name(const std::string& character_name, int64_t ascension);
// "character-" + name + ".state.sqlite3", the name checked first.
std::string state_file_name(const std::string& character_name);

} // namespace Server
