// Loading the character state from its database and storing the loaded state back.
#include "charstate/StateDatabase.hpp"

#include "KoL/Api.hpp"
#include "KoL/Concurrency.hpp"
#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "charstate/Logging.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace CharState {

namespace {

// ---------------------------------------------------------------------------------------
// Work on the owner thread with a waiting caller

template <typename T>
struct Outcome {
  std::exception_ptr failure;
  std::optional<T> value;
};

template <typename T>
using OutcomeBox = KoL::Mailbox<Outcome<T>>;

// The answering end of one wait. Produced by the queued action (on the owner thread),
// consumed by the caller through the mailbox. Never blocks: the slot is answered at most
// once with try_put. When the action is destroyed without having run (its queue was
// closed), the last copy's destruction answers with a failure, so the caller never waits
// for an answer that cannot come.
template <typename T>
class Reply {
public:
  explicit Reply(std::shared_ptr<OutcomeBox<T>> box) : box_(std::move(box)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    if (answered_.load()) return;
    box_->try_put({std::make_exception_ptr(KoL::QuillaneException::internal(
                       "The state database dropped an action before running it")),
                   std::nullopt});
  }

  void answer(Outcome<T> outcome) {
    answered_.store(true);
    box_->try_put(std::move(outcome));
  }
  bool answered() const { return answered_.load(); }

private:
  std::shared_ptr<OutcomeBox<T>> box_; // shared with the waiting caller
  std::atomic<bool> answered_{false};
};

// The caller's end: waits at most `wait` for the answer and returns the value or raises
// the failure.
template <typename T>
class PendingReply {
public:
  explicit PendingReply(std::shared_ptr<OutcomeBox<T>> box) : box_(std::move(box)) {}

  T await(std::chrono::milliseconds wait) {
    std::optional<Outcome<T>> outcome = box_->take_for(wait);
    if (!outcome) throw KoL::QuillaneException::internal("Timed out waiting for the state database");
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    return std::move(*outcome->value);
  }

private:
  std::shared_ptr<OutcomeBox<T>> box_;
};

// Queues `work` for the request's state database and returns the caller's end of the
// reply. A failure of queueing itself is raised here; every failure of `work` is caught
// on the owner thread and travels through the reply.
template <typename T>
PendingReply<T> queue_state_db_work(const KoL::RefType& ref, std::function<T(Database::Database&)> work) {
  auto box = std::make_shared<OutcomeBox<T>>();
  auto reply = std::make_shared<Reply<T>>(box);
  KoL::ref_statedb_submit(ref, [reply, work = std::move(work)](Database::Database& db) {
    // The owner runs an action again when the transaction it ran in was lost; an answer
    // already given is final.
    if (reply->answered()) return;
    auto outcome = std::make_shared<Outcome<T>>();
    std::exception_ptr failure;
    try {
      outcome->value.emplace(work(db));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Answered outside the handler, so that this thread holds no part of the failure
      // once the caller has it: the caller, who reads it, is the one that frees it.
      outcome->failure = std::move(failure);
      reply->answer(std::move(*outcome));
      return;
    }
    // A value is answered once the work behind it is committed: a store the caller is told
    // about can no longer be rolled back, and a load never shows a write that was lost.
    Database::after_commit(db, [reply, outcome] { reply->answer(std::move(*outcome)); });
  });
  return PendingReply<T>(std::move(box));
}

// ---------------------------------------------------------------------------------------
// Loading

StateTable read_rows(const std::vector<KoL::DbRow>& rows) {
  StateTable table;
  for (const KoL::DbRow& row : rows) {
    if (row.size() != 2 || !row[0].has_value() || !row[1].has_value())
      throw KoL::QuillaneException::internal("Error loading state from database");
    table.insert_or_assign(*row[0], *row[1]);
  }
  return table;
}

// The session data made from the request's ApiInfo when the stored session table does
// not name the character. Every field is read before the name is printed.
StateTable make_session_data(const KoL::RefType& ref) {
  KoL::console_line("  DB: Creating session data...");
  const KoL::ApiInfo info = KoL::get_api_info(ref);
  StateTable session;
  session["character"] = info.name();
  session["pwd"] = info.pwd();
  session["ascension number"] = std::to_string(info.ascension());
  session["day"] = std::to_string(info.daysthisrun());
  KoL::console_line("    API: Retrieved name = " + session["character"]);
  return session;
}

// ---------------------------------------------------------------------------------------
// Storing

struct StoreSnapshot {
  StateTable character;
  StateTable ascension;
  StateTable day;
};

void replace_stored_table(const KoL::RefType& ref, Database::Database& db, std::string_view kind,
                          const StateTable& entries) {
  const std::string table = state_table_name(ref, kind);
  KoL::do_db_exec(db, state_table_create_sql(table));
  KoL::do_db_exec(db, state_table_clear_sql(table));
  const std::string insert = state_table_insert_sql(table);
  for (const auto& [name, value] : entries) KoL::do_db_exec(db, insert, {name, value});
}

bool store_snapshot(const KoL::RefType& ref, Database::Database& db, const StoreSnapshot& snapshot) {
  // A savepoint, not BEGIN: the database owner may already hold a transaction around
  // this action. A failure rolls back the three tables together.
  Database::Savepoint savepoint(db, "store_state");
  replace_stored_table(ref, db, "character", snapshot.character);
  replace_stored_table(ref, db, "ascension", snapshot.ascension);
  replace_stored_table(ref, db, "day", snapshot.day);
  savepoint.release();
  Database::after_commit(db, [] { KoL::console_line("INFO: stored loaded settings in database."); });
  return true;
}

} // namespace

StateTable load_state_table(const KoL::RefType& ref, Database::Database& db, std::string_view kind) {
  const std::string table = state_table_name(ref, kind);
  KoL::do_db_exec(db, state_table_create_sql(table));
  return read_rows(KoL::do_db_query(db, state_table_select_sql(table)));
}

StateTables read_state_tables(const KoL::RefType& ref, Database::Database& db) {
  StateTables tables;
  tables.session = load_state_table(ref, db, "session");
  if (!tables.session.contains("character")) tables.session = make_session_data(ref);
  tables.character = load_state_table(ref, db, "character");
  tables.ascension = load_state_table(ref, db, "ascension");
  tables.day = load_state_table(ref, db, "day");
  return tables;
}

StateTables loadState(const KoL::RefType& ref, std::chrono::milliseconds wait) {
  // Steps 1-2: the key; an unchanged key keeps the held tables.
  StateKey key = state_key(ref);
  const KoL::SessionDataType& session = KoL::ref_sessiondata(ref);
  if (const std::shared_ptr<LoadedState> held = session.state_holder->get(); held && held->key() == key)
    return held->tables();

  // Steps 3-9.
  return log_timed_action(ref, "read state from db", [&] {
    KoL::console_line("INFO: Loading local state from database...");
    PendingReply<StateTables> pending = queue_state_db_work<StateTables>(
        ref, [ref](Database::Database& db) { return read_state_tables(ref, db); });
    StateTables tables;
    try {
      tables = pending.await(wait);
    } catch (...) {
      KoL::console_line("DEBUG loadState exception: " + KoL::exception_text(std::current_exception()));
      throw;
    }
    session.lua_script_cache->set(KoL::ScriptCache{});
    session.state_holder->set(std::make_shared<LoadedState>(std::move(key), tables));
    return tables;
  });
}

void store_loaded_state(const KoL::RefType& ref, std::chrono::milliseconds wait) {
  const std::shared_ptr<LoadedState> held = held_state(ref);
  StoreSnapshot snapshot{held->tables().character, held->tables().ascension, held->tables().day};
  PendingReply<bool> pending = queue_state_db_work<bool>(
      ref, [ref, snapshot = std::move(snapshot)](Database::Database& db) { return store_snapshot(ref, db, snapshot); });
  pending.await(wait);
}

} // namespace CharState
