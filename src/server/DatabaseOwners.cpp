// Database owners: the owner thread of one open database, the two maps of per-character
// databases opened on first use, and the checked file names of a character's databases.
#include "server/DatabaseOwners.hpp"

#include "KoL/Console.hpp"
#include "KoL/FileIO.hpp"
#include "KoL/ValueNotation.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "sqlite/SQLite3Modded.hpp"

#include <deque>
#include <vector>
#include <utility>

namespace Server {

const char* const pageloads_table_statement =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "time TEXT NOT NULL, statusbefore TEXT, statusafter TEXT, statebefore TEXT, stateafter "
    "TEXT, sessionid TEXT NOT NULL, requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl "
    "TEXT, pagetext TEXT);";

// ---------------------------------------------------------------------------------------
// One database and its owner

namespace {

constexpr const char* action_savepoint = "owner_action";
// IMMEDIATE: the write lock is taken at the start, where SQLite waits for it up to the busy
// timeout. A deferred transaction that reads first is refused the upgrade to a writer at
// once (SQLITE_BUSY without waiting) while another connection writes.
constexpr const char* begin_statement = "BEGIN IMMEDIATE";

// Runs the groups of one owner: every action in a savepoint of its own inside the group's
// transaction. When the group's transaction is lost (its BEGIN or COMMIT fails, or a
// failure makes SQLite end it), the actions that had done their work in it run again one
// at a time, each committed on its own, so that only an action that fails by itself is
// lost. Work an action registers with Database::after_commit (a waiting caller's answer)
// runs only once its work is committed; a lost transaction drops it, and the re-run
// registers it again. Without a database, every action is lost (a log counts it) until
// the open, tried again at most once per reopen interval, succeeds. Touched only by the
// owner thread.
class GroupRunner {
public:
  // `unopened_why`: why the owner starts without a database (empty when it has one).
  GroupRunner(std::shared_ptr<Database::Database> db, std::string label, DatabaseOwner::Options options,
              std::string unopened_why)
      : db_(std::move(db)), label_(std::move(label)), options_(std::move(options)),
        unopened_why_(unopened_why.empty() ? "no open database" : std::move(unopened_why)),
        last_open_attempt_(std::chrono::steady_clock::now()) {}
  GroupRunner(const GroupRunner&) = delete;
  GroupRunner& operator=(const GroupRunner&) = delete;

  void run(std::deque<KoL::DbAction>& group) {
    size_t next = 0;
    while (next < group.size()) {
      if (!group[next]) {
        ++next;
      } else if (!db() && !reopen_when_due()) {
        // Its work has nowhere to go.
        report_failure_text(unopened_why_);
        group[next++] = nullptr;
      } else if (!begin()) {
        // The lock stayed taken past the busy timeout: this action waits once more on its own.
        run_alone(group[next]);
        group[next++] = nullptr;
      } else {
        next = run_open_group(group, next);
      }
    }
  }

  // The owner thread ends: a fault still lasting is closed with its count.
  void finish() {
    if (failing_) {
      KoL::console_line("WARNING: " + label_ + ": the database " + KoL::shown_path(options_.file_path) +
                        " was still failing at the end; " + std::to_string(lost_) + " rows were lost.");
    }
  }

private:
  Database::Database& db() { return *db_; }

  // Opens the database again when this owner can and the last attempt is at least the
  // reopen interval ago. Quiet: the failed open before it has been reported, and the
  // failing open's query lines would otherwise come once per attempt. True when the owner
  // has a database now.
  bool reopen_when_due() {
    if (!options_.reopen) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_open_attempt_ < options_.reopen_interval) return false;
    last_open_attempt_ = now;
    const KoL::QuietDbExceptionLines quiet(true);
    try {
      *db_ = options_.reopen();
    } catch (...) {
      unopened_why_ = KoL::exception_text(std::current_exception());
    }
    // A damaged file is the opener's to set aside; what it saw is not the next action's.
    Database::take_damage_seen();
    return static_cast<bool>(db());
  }

  bool begin() {
    if (!db()) return false;
    try {
      Database::run_statement(db(), begin_statement);
    } catch (...) {
      return false;
    }
    return true;
  }

  // Runs actions from `next` inside the open transaction until the group ends, the group
  // has been open for max_group_time, or the transaction is lost; then commits or re-runs.
  // Returns the position after the last action taken.
  size_t run_open_group(std::deque<KoL::DbAction>& group, size_t next) {
    const auto opened_at = std::chrono::steady_clock::now();
    std::vector<KoL::DbAction*> done; // kept their work in the open transaction
    bool lost = false;
    bool damaged = false;
    while (next < group.size() && !lost) {
      KoL::DbAction& action = group[next++];
      if (!action) continue;
      const bool ok = run_in_savepoint(action);
      damaged = Database::take_damage_seen();
      lost = damaged || !Database::in_transaction(db());
      // An action that caught its own failure still counts as done: when the transaction
      // is lost its work (if any) went with it, so it runs again too.
      if (ok) done.push_back(&action);
      else action = nullptr;
      if (std::chrono::steady_clock::now() - opened_at >= DatabaseOwner::max_group_time) break;
    }
    if (!lost) lost = !commit();
    if (!lost) {
      kept(done.size());
      for (KoL::DbAction* action : done) *action = nullptr; // what they hold goes now
      return next;
    }
    abandon_transaction();
    if (damaged) replace_damaged("damage found while writing");
    for (KoL::DbAction* action : done) {
      run_alone(*action);
      *action = nullptr;
    }
    return next;
  }

  // COMMIT; then the work waiting for it. False (nothing committed) when it fails.
  bool commit() {
    if (!Database::in_transaction(db())) return false;
    try {
      Database::run_statement(db(), "COMMIT");
    } catch (...) {
      return false;
    }
    run_committed_work();
    return true;
  }

  void run_committed_work() {
    try {
      db().run_after_commit();
    } catch (...) {
      report_failure();
    }
  }

  // Rolls back whatever is still open and drops the work that waited for its commit.
  void abandon_transaction() {
    if (db() && Database::in_transaction(db())) {
      try {
        Database::run_statement(db(), "ROLLBACK");
      } catch (...) {
        // Nothing more to undo than SQLite already did.
      }
    }
    if (db()) db().drop_after_commit(0);
  }

  // A failing action is reported; its savepoint undoes its own work and nothing else.
  bool run_in_savepoint(const KoL::DbAction& action) {
    const KoL::QuietDbExceptionLines quiet(failing_);
    try {
      Database::Savepoint savepoint(db(), action_savepoint);
      action(db());
      savepoint.release();
      return true;
    } catch (...) {
      report_failure();
      return false;
    }
  }

  // One action in a transaction of its own, committed before the next one runs.
  void run_alone(const KoL::DbAction& action) {
    if (!db()) {
      report_failure_text(unopened_why_);
      return;
    }
    bool ok = true;
    {
      const KoL::QuietDbExceptionLines quiet(failing_);
      try {
        KoL::do_db_exec(db(), begin_statement);
        {
          Database::Savepoint savepoint(db(), action_savepoint);
          action(db());
          savepoint.release();
        }
        KoL::do_db_exec(db(), "COMMIT");
      } catch (...) {
        ok = false;
        report_failure();
      }
    }
    const bool damaged = Database::take_damage_seen();
    if (!ok) abandon_transaction();
    if (ok) {
      run_committed_work();
      kept(1);
    }
    if (damaged) replace_damaged("damage found while writing");
  }

  // Swaps the damaged file for a fresh one (set aside, never deleted). False when this
  // owner cannot, or the swap fails.
  bool replace_damaged(const std::string& why) {
    if (!options_.replace_damaged) return false;
    abandon_transaction();
    *db_ = Database::Database(); // closed before its file is moved
    try {
      *db_ = options_.replace_damaged(why);
      return true;
    } catch (...) {
      report_failure();
    }
    try {
      *db_ = Database::open(options_.file_path);
    } catch (...) {
      report_failure();
      // Without a database now: the next attempt to open it again waits its interval.
      unopened_why_ = KoL::exception_text(std::current_exception());
      last_open_attempt_ = std::chrono::steady_clock::now();
    }
    return false;
  }

  void report_failure() { report_failure_text(KoL::exception_text(std::current_exception())); }

  // An action whose work is lost. The state owner reports every one; the log owners report
  // the start of a lasting fault and then count rows until one is kept again.
  void report_failure_text(const std::string& text) {
    const std::string where = options_.file_path.empty() ? "" : " (database " + KoL::shown_path(options_.file_path);
    if (!options_.counts_lost_rows) {
      KoL::console_line("WARNING: " + label_ + " exception: " + text + (where.empty() ? "" : where + ")"));
      return;
    }
    ++lost_;
    if (failing_) return;
    failing_ = true;
    KoL::console_line("WARNING: " + label_ + " exception: " + text +
                      (where.empty() ? " (rows are being lost)" : where + "; rows are being lost)"));
  }

  // Work was committed: a lasting fault has ended.
  void kept(size_t count) {
    if (count == 0 || !failing_) return;
    KoL::console_line("WARNING: " + label_ + ": the database " + KoL::shown_path(options_.file_path) +
                      " is written again; " + std::to_string(lost_) + " rows were lost.");
    failing_ = false;
    lost_ = 0;
  }

  std::shared_ptr<Database::Database> db_;
  const std::string label_;
  const DatabaseOwner::Options options_;
  bool failing_ = false; // a log owner has reported a fault and not yet kept a row since
  size_t lost_ = 0;      // rows lost since that report
  std::string unopened_why_;                           // why there is no database, when there is none
  std::chrono::steady_clock::time_point last_open_attempt_; // the failed open behind it
};

} // namespace

bool is_group_commit_statement(std::string_view sql) {
  const std::string savepoint(action_savepoint);
  return sql == begin_statement || sql == "BEGIN" || sql == "COMMIT" || sql == "ROLLBACK" ||
         sql == "SAVEPOINT " + savepoint || sql == "RELEASE " + savepoint || sql == "ROLLBACK TO " + savepoint;
}

DatabaseOwner::DatabaseOwner(std::string label, Database::Database db, std::chrono::milliseconds linger,
                             Options options)
    : label_(std::move(label)),
      queue_(std::make_shared<KoL::Channel<KoL::DbAction>>()),
      finished_(std::make_shared<KoL::Mailbox<bool>>()) {
  start(std::move(db), "", linger, std::move(options));
}

DatabaseOwner::DatabaseOwner(std::string label, UnopenedDatabase unopened, std::chrono::milliseconds linger,
                             Options options)
    : label_(std::move(label)),
      queue_(std::make_shared<KoL::Channel<KoL::DbAction>>()),
      finished_(std::make_shared<KoL::Mailbox<bool>>()) {
  start(Database::Database(), std::move(unopened.why), linger, std::move(options));
}

void DatabaseOwner::start(Database::Database db, std::string unopened_why, std::chrono::milliseconds linger,
                          Options options) {
  auto handle = std::make_shared<Database::Database>(std::move(db));
  KoL::fork_labelled(label_, [queue = queue_, finished = finished_, handle, linger, label = label_,
                              options = std::move(options), why = std::move(unopened_why)]() mutable {
    GroupRunner runner(handle, label, std::move(options), std::move(why));
    const auto next_group = [&] { return queue->read_batch_lingering(linger, max_group_actions); };
    for (std::deque<KoL::DbAction> group = next_group(); !group.empty(); group = next_group()) {
      runner.run(group);
    }
    runner.finish();
    finished->try_put(true);
  });
}

DatabaseOwner::~DatabaseOwner() { queue_->close(); }

bool DatabaseOwner::submit(KoL::DbAction action) { return queue_->write(std::move(action)); }

bool DatabaseOwner::drain_until(std::chrono::steady_clock::time_point deadline) {
  queue_->close();
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return finished_->try_read().has_value();
  return finished_->read_for(left).has_value();
}

bool DatabaseOwner::drain_for(std::chrono::steady_clock::duration bound) {
  return drain_until(std::chrono::steady_clock::now() + bound);
}

// ---------------------------------------------------------------------------------------
// The two kinds

const DatabaseKind& ascension_log_database_kind() {
  static const DatabaseKind kind{.opening_line_prefix = "DB: Opening log database: ",
                                 .directory_kind = "sqlite3 log",
                                 .owner_label = "vrn:dblogchan",
                                 .create_statement = pageloads_table_statement,
                                 .opened_line = "",
                                 .linger = DatabaseOwner::group_linger,
                                 .probe = KoL::DamageProbe::Schema,
                                 .counts_lost_rows = true,
                                 .folder = "logs/raw/"};
  return kind;
}

const DatabaseKind& state_database_kind() {
  static const DatabaseKind kind{.opening_line_prefix = "  DB: Opening state database: ",
                                 .directory_kind = "state",
                                 .owner_label = "vrn:dbstatechan",
                                 .create_statement = "",
                                 .opened_line = "  DB: State database loaded.",
                                 .linger = std::chrono::milliseconds::zero(),
                                 .probe = KoL::DamageProbe::Thorough,
                                 .counts_lost_rows = false,
                                 .folder = "state/"};
  return kind;
}

// ---------------------------------------------------------------------------------------
// Maps of per-character databases

DatabaseOwnerMap::DatabaseOwnerMap(DatabaseKind kind) : kind_(std::move(kind)) {}

void DatabaseOwnerMap::submit(const std::string& file_name, KoL::DbAction action) {
  std::shared_ptr<DatabaseOwner> owner;
  {
    // Held from the lookup to storing a new owner, so one file never gets two owners.
    std::lock_guard lock(mutex_);
    if (closed_) {
      throw KoL::QuillaneException::internal("database owners are shut down; dropped action for " +
                                             file_name);
    }
    if (auto found = owners_.find(file_name); found != owners_.end()) {
      owner = found->second;
    } else {
      KoL::check_file_name(file_name);
      KoL::console_line(kind_.opening_line_prefix + file_name);
      owner = open_owner(file_name);
      owners_.emplace(file_name, owner);
    }
  }
  owner->submit(std::move(action));
}

std::shared_ptr<DatabaseOwner> DatabaseOwnerMap::open_owner(const std::string& file_name) const {
  KoL::DbPrepare prepare;
  if (!kind_.create_statement.empty()) {
    prepare = [statement = kind_.create_statement](Database::Database& db) { KoL::do_db_exec(db, statement); };
  }
  const auto open = [directory_kind = kind_.directory_kind, file_name, prepare, probe = kind_.probe] {
    return KoL::open_db_replacing_damaged(directory_kind, file_name, prepare, probe);
  };
  DatabaseOwner::Options options;
  try {
    options.file_path = KoL::get_file_path(kind_.directory_kind, file_name);
  } catch (const std::exception&) {
    // The folder cannot be made; the open below fails on it too and the warning names the file.
    options.file_path = KoL::get_base_directory() + kind_.folder + file_name;
  }
  options.counts_lost_rows = kind_.counts_lost_rows;
  options.replace_damaged = [directory_kind = kind_.directory_kind, file_name, prepare](const std::string& why) {
    return KoL::replace_damaged_db(directory_kind, file_name, why, prepare);
  };
  const auto opened = [&](Database::Database db) {
    if (!kind_.opened_line.empty()) KoL::console_line(kind_.opened_line);
    return std::make_shared<DatabaseOwner>(kind_.owner_label, std::move(db), kind_.linger, std::move(options));
  };
  // The state loader hears of a failed open and has its own road for it.
  if (!kind_.counts_lost_rows) return opened(open());

  // A log that cannot be opened is a lasting fault like one met while writing: its owner
  // reports it once, counts the rows lost and opens the file again on its own thread.
  options.reopen = open;
  options.reopen_interval = kind_.reopen_interval;
  Database::Database db;
  std::string why;
  try {
    db = open();
  } catch (...) {
    why = KoL::exception_text(std::current_exception());
  }
  if (db) return opened(std::move(db));
  Database::take_damage_seen(); // this thread's, not the owner's
  return std::make_shared<DatabaseOwner>(kind_.owner_label, UnopenedDatabase{std::move(why)}, kind_.linger,
                                         std::move(options));
}

bool DatabaseOwnerMap::drain_until(std::chrono::steady_clock::time_point deadline) {
  std::map<std::string, std::shared_ptr<DatabaseOwner>> owners;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    owners = owners_;
  }
  bool all_finished = true;
  for (auto& [name, owner] : owners) {
    if (!owner->drain_until(deadline)) all_finished = false;
  }
  return all_finished;
}

bool DatabaseOwnerMap::drain_for(std::chrono::steady_clock::duration bound) {
  return drain_until(std::chrono::steady_clock::now() + bound);
}

size_t DatabaseOwnerMap::size() const {
  std::lock_guard lock(mutex_);
  return owners_.size();
}

DatabaseOwnerMapRef make_log_db_map() {
  return std::make_shared<DatabaseOwnerMap>(ascension_log_database_kind());
}

DatabaseOwnerMapRef make_state_db_map() {
  return std::make_shared<DatabaseOwnerMap>(state_database_kind());
}

namespace {
void submit_checked(DatabaseOwnerMap& map, const DatabaseKind& expected,
                    const std::string& file_name, KoL::DbAction action) {
  // The two maps are separate; a map of the other kind is a wiring mistake.
  if (map.kind().owner_label != expected.owner_label) {
    throw KoL::QuillaneException::internal("database map of the wrong kind: " +
                                           map.kind().owner_label);
  }
  map.submit(file_name, std::move(action));
}
} // namespace

void submit_to_log_db(DatabaseOwnerMap& log_dbs, const std::string& file_name, KoL::DbAction action) {
  submit_checked(log_dbs, ascension_log_database_kind(), file_name, std::move(action));
}

void submit_to_state_db(DatabaseOwnerMap& state_dbs, const std::string& file_name,
                        KoL::DbAction action) {
  submit_checked(state_dbs, state_database_kind(), file_name, std::move(action));
}

FileDbSubmitFn bind_submitter(DatabaseOwnerMapRef map) {
  return [map = std::move(map)](const std::string& file_name, KoL::DbAction action) {
    map->submit(file_name, std::move(action));
  };
}

// ---------------------------------------------------------------------------------------
// File names of a character's databases

void check_character_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      KoL::has_control_byte(name)) {
    throw KoL::QuillaneException::internal("Invalid character name for a file name: " +
                                           KoL::to_notation(std::string_view(name)));
  }
}

std::string ascension_log_file_name(const std::string& character_name, int64_t ascension) {
  check_character_name(character_name);
  return character_name + "-" + std::to_string(ascension) + ".ascension-log.sqlite3";
}

std::string state_file_name(const std::string& character_name) {
  check_character_name(character_name);
  return "character-" + character_name + ".state.sqlite3";
}

} // namespace Server
