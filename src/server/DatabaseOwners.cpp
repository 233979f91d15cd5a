// Database owners: the owner thread of one open database, the two maps of per-character
// databases opened on first use, and the checked file names of a character's databases.
#include "server/DatabaseOwners.hpp"

#include "KoL/Console.hpp"
#include "KoL/ValueNotation.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "sqlite/SQLite3Modded.hpp"

#include <deque>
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

// Runs the groups of one owner: every action in a savepoint of its own inside the group's
// transaction. Touched only by the owner thread.
class GroupRunner {
public:
  GroupRunner(Database::Database& db, std::string failure_prefix)
      : db_(db), failure_prefix_(std::move(failure_prefix)) {}

  void run(std::deque<KoL::DbAction>& group) {
    for (KoL::DbAction& action : group) {
      if (!action) continue;
      // Without a group transaction (BEGIN failed) the action's savepoint is its own
      // transaction.
      if (!open_) begin();
      run_in_savepoint(action);
      if (std::chrono::steady_clock::now() - opened_at_ >= DatabaseOwner::max_group_time) commit();
      // The action and what it holds (page text, replies) go now, not with the group.
      action = nullptr;
    }
    commit();
  }

private:
  void report() { KoL::console_line(failure_prefix_ + KoL::exception_text(std::current_exception())); }

  void begin() {
    try {
      Database::run_statement(db_, "BEGIN");
    } catch (...) {
      report();
      return;
    }
    open_ = true;
    opened_at_ = std::chrono::steady_clock::now();
  }

  void commit() {
    if (!open_) return;
    open_ = false;
    if (!Database::in_transaction(db_)) return; // a failure already ended it; reported then
    try {
      Database::run_statement(db_, "COMMIT");
    } catch (...) {
      report();
      if (Database::in_transaction(db_)) {
        try {
          Database::run_statement(db_, "ROLLBACK");
        } catch (...) {
          report();
        }
      }
    }
  }

  // A failing action is reported; its savepoint undoes its own work and nothing else.
  void run_in_savepoint(const KoL::DbAction& action) {
    try {
      Database::Savepoint savepoint(db_, action_savepoint);
      action(db_);
      savepoint.release();
    } catch (...) {
      report();
    }
    // Some failures (I/O, memory) make SQLite end the whole transaction; then the group
    // starts afresh with the next action.
    if (!Database::in_transaction(db_)) open_ = false;
  }

  Database::Database& db_;
  const std::string failure_prefix_;
  bool open_ = false; // a group transaction was begun and not yet committed
  std::chrono::steady_clock::time_point opened_at_;
};

} // namespace

bool is_group_commit_statement(std::string_view sql) {
  const std::string savepoint(action_savepoint);
  return sql == "BEGIN" || sql == "COMMIT" || sql == "ROLLBACK" || sql == "SAVEPOINT " + savepoint ||
         sql == "RELEASE " + savepoint || sql == "ROLLBACK TO " + savepoint;
}

DatabaseOwner::DatabaseOwner(std::string label, Database::Database db, std::chrono::milliseconds linger)
    : label_(std::move(label)),
      queue_(std::make_shared<KoL::Channel<KoL::DbAction>>()),
      finished_(std::make_shared<KoL::Mailbox<bool>>()) {
  auto handle = std::make_shared<Database::Database>(std::move(db));
  KoL::fork_labelled(label_, [queue = queue_, finished = finished_, handle, linger,
                              prefix = "WARNING: " + label_ + " exception: "] {
    GroupRunner runner(*handle, prefix);
    const auto next_group = [&] { return queue->read_batch_lingering(linger, max_group_actions); };
    for (std::deque<KoL::DbAction> group = next_group(); !group.empty(); group = next_group()) {
      runner.run(group);
    }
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
  static const DatabaseKind kind{"DB: Opening log database: ", "sqlite3 log", "vrn:dblogchan",
                                 pageloads_table_statement, "", DatabaseOwner::group_linger};
  return kind;
}

const DatabaseKind& state_database_kind() {
  static const DatabaseKind kind{"  DB: Opening state database: ", "state", "vrn:dbstatechan",
                                 "", "  DB: State database loaded.", std::chrono::milliseconds::zero()};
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
      Database::Database db = KoL::open_db(kind_.directory_kind, file_name);
      if (!kind_.create_statement.empty()) KoL::do_db_exec(db, kind_.create_statement);
      if (!kind_.opened_line.empty()) KoL::console_line(kind_.opened_line);
      owner = std::make_shared<DatabaseOwner>(kind_.owner_label, std::move(db), kind_.linger);
      owners_.emplace(file_name, owner);
    }
  }
  owner->submit(std::move(action));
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
      name.find('\0') != std::string::npos) {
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
