// Writing and deleting state variables, and noting each change.
#include "charstate/StateWriting.hpp"

#include "KoL/Api.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "charstate/AccountCopyStore.hpp"
#include "charstate/StateTables.hpp"

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CharState {

namespace {

constexpr std::string_view turn_stamp_name = "turnsplayed last state change";
constexpr std::string_view fight_prefix = "fight.";

// The kinds that have a database table.
constexpr std::array<std::string_view, 4> stored_kinds = {"session", "character", "ascension", "day"};
// The kinds whose changes are copied into the game account.
constexpr std::array<std::string_view, 3> copied_kinds = {"character", "ascension", "day"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& kinds, std::string_view kind) {
  for (std::string_view k : kinds)
    if (k == kind) return true;
  return false;
}

// Steps 2-4: sets (value present) or removes (absent) the name in the held table of the
// kind, as one update of the session's state cell.
void change_held_table(const KoL::RefType& ref, const std::string& kind, const std::string& name,
                       const std::optional<std::string>& value) {
  KoL::get_state_holder(ref)->update([&](std::shared_ptr<LoadedState>& current) {
    if (!current) throw KoL::QuillaneException::internal("No character state is loaded");
    if (!one_of(stored_kinds, kind)) throw KoL::QuillaneException::internal("Invalid state table type: " + kind);
    StateTables tables = current->tables();
    StateTable& table = *state_table_of_kind(tables, kind);
    if (value) {
      table.insert_or_assign(name, *value);
    } else if (table.erase(name) == 0) {
      return; // nothing held under that name: the tables stay as they are
    }
    current = std::make_shared<LoadedState>(current->key(), std::move(tables));
  });
}

// Queues the table's CREATE and then `sql` with `params` for the state database.
void queue_table_statement(const KoL::RefType& ref, const std::string& table, std::string sql, KoL::DbParams params) {
  KoL::ref_statedb_submit(ref, [table, sql = std::move(sql), params = std::move(params)](Database::Database& db) {
    KoL::do_db_exec(db, state_table_create_sql(table));
    KoL::do_db_exec(db, sql, params);
  });
}

std::string delete_sql(const std::string& table) { return "DELETE FROM " + table + " WHERE name = ?;"; }

// Writes (value present) or deletes (absent) one variable.
void change_state_var(const KoL::RefType& ref, std::string_view kind_in, std::string_view name_in,
                      const std::optional<std::string>& value) {
  const auto [kind, name] = map_stateset(kind_in, name_in);
  change_held_table(ref, kind, name, value);
  const std::string table = state_table_name(ref, kind);
  if (value)
    queue_table_statement(ref, table, state_table_insert_sql(table), {name, *value});
  else
    queue_table_statement(ref, table, delete_sql(table), {name});
  note_state_change(ref, kind, name);
}

} // namespace

void set_state_value(const KoL::RefType& ref, std::string_view kind, std::string_view name, std::string_view value) {
  if (value.empty())
    unset_state_var(ref, kind, name);
  else
    set_state_var(ref, kind, name, value);
}

void set_state_var(const KoL::RefType& ref, std::string_view kind, std::string_view name, std::string_view value) {
  change_state_var(ref, kind, name, std::string(value));
}

void unset_state_var(const KoL::RefType& ref, std::string_view kind, std::string_view name) {
  change_state_var(ref, kind, name, std::nullopt);
}

void note_state_change(const KoL::RefType& ref, std::string_view kind, std::string_view name) {
  // The stamp is written whatever the store's outcome. Without it, a failed store would
  // leave the older account copy looking recent, and the next login would overwrite this
  // newer local value with it. The turn count is read first, so a store that fails on the
  // game's side cannot take the stamp with it.
  const std::string turns = std::to_string(KoL::get_api_info(ref).turnsplayed());
  const std::string table = state_table_name(ref, "character");
  std::exception_ptr store_failure;
  if (one_of(copied_kinds, kind)) {
    try {
      store_server_state(ref, "wrote " + std::string(kind) + "/" + std::string(name));
    } catch (const std::exception&) {
      store_failure = std::current_exception();
    }
  }
  queue_table_statement(ref, table, state_table_insert_sql(table), {std::string(turn_stamp_name), turns});
  if (store_failure) std::rethrow_exception(store_failure);
}

void reset_fight_state(const KoL::RefType& ref) {
  const std::shared_ptr<LoadedState> held = held_state(ref);
  std::vector<std::string> names;
  for (const auto& [name, value] : held->tables().day)
    if (std::string_view(name).starts_with(fight_prefix)) names.push_back(name);
  for (const std::string& name : names) unset_state_var(ref, "day", name);
}

} // namespace CharState
