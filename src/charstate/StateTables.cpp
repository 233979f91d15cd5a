// State tables, state key, table names and the read of one state value.
#include "charstate/StateTables.hpp"

#include "KoL/Api.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"

#include <array>

namespace CharState {

namespace {

// Shared by map_stateset, which adds it, and trimmed_day_table, which filters on it; both need the
// same text.
constexpr std::string_view fight_prefix = "fight.";

// The tables a kind names, in the order the kinds are compared.
struct KindTable {
  std::string_view kind;
  StateTable StateTables::*table;
};
constexpr std::array<KindTable, 5> kind_tables = {{
    {"ascension", &StateTables::ascension},
    {"character", &StateTables::character},
    {"day", &StateTables::day},
    {"request", &StateTables::request},
    {"session", &StateTables::session},
}};

// Gives null for an unknown kind. "fight" is unknown here too, so callers that accept it go
// through map_stateset first.
StateTable StateTables::*table_member(std::string_view kind) {
  for (const KindTable& entry : kind_tables)
    if (entry.kind == kind) return entry.table;
  return nullptr;
}

// Being noreturn lets state_table_name end in this call without returning a value.
[[noreturn]] void invalid_kind(std::string_view kind) {
  throw KoL::QuillaneException::internal("Invalid state table type: " + std::string(kind));
}

// The name goes into SQL text, so it may hold only what the names built from the game's
// non-negative numbers and an MD5 digest hold.
std::string checked_table_name(std::string name) {
  for (const char c : name) {
    // "day_12_3" passes, while a negative number, as in "day_-1_3", fails on its minus sign.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) throw KoL::QuillaneException::internal("Invalid state table name: " + KoL::to_notation(name));
  }
  return name;
}

std::string session_id_of(const KoL::RefType& ref) {
  std::optional<std::string> sessid = KoL::get_ref_sessid(ref);
  if (!sessid) throw KoL::QuillaneException::state();
  return std::move(*sessid);
}

} // namespace

// Works on a copy, so the given table keeps its fight entries. The dot counts: "fight.x" is
// dropped, "fights" stays.
StateTable trimmed_day_table(const StateTable& day) {
  StateTable trimmed;
  for (const auto& [name, value] : day)
    if (!std::string_view(name).starts_with(fight_prefix)) trimmed.emplace_hint(trimmed.end(), name, value);
  return trimmed;
}

StoredSettings stored_settings_of(const StateTables& tables) {
  return StoredSettings(tables.character, tables.ascension, trimmed_day_table(tables.day));
}

// loadState compares this key with the held one and rereads the database only when they differ.
StateKey state_key(const KoL::RefType& ref) {
  // Every field is read before the session id, as one whole ApiInfo would be.
  const KoL::ApiInfo info = KoL::get_api_info(ref);
  StateKey key;
  key.character = info.name();
  key.ascension = info.ascension();
  key.days = info.daysthisrun();
  key.session_id = session_id_of(ref);
  return key;
}

// With ascension 12 and day 3 the names are "ascension_12", "day_12_3" and "session_12_3_" plus
// the session id, so a new day or ascension starts with a new table. "character" is one fixed
// table that outlasts both. "request" has no stored table and throws like an unknown kind.
std::string state_table_name(const KoL::RefType& ref, std::string_view kind) {
  const KoL::ApiInfo info = KoL::get_api_info(ref);
  if (kind == "ascension") return checked_table_name("ascension_" + std::to_string(info.ascension()));
  if (kind == "character") return "character";
  if (kind == "day") {
    const int64_t ascension = info.ascension();
    const int64_t days = info.daysthisrun();
    return checked_table_name("day_" + std::to_string(ascension) + "_" + std::to_string(days));
  }
  if (kind == "session") {
    const int64_t ascension = info.ascension();
    const int64_t days = info.daysthisrun();
    return checked_table_name("session_" + std::to_string(ascension) + "_" + std::to_string(days) + "_" +
                              session_id_of(ref));
  }
  invalid_kind(kind);
}

// ("fight", "x") becomes ("day", "fight.x"); other pairs pass through unchanged, and the kind is
// not checked here.
std::pair<std::string, std::string> map_stateset(std::string_view kind, std::string_view name) {
  if (kind == "fight") return {"day", std::string(fight_prefix) + std::string(name)};
  return {std::string(kind), std::string(name)};
}

// The result points into `tables` and is valid only as long as that object lives.
const StateTable* state_table_of_kind(const StateTables& tables, std::string_view kind) {
  StateTable StateTables::*member = table_member(kind);
  return member ? &(tables.*member) : nullptr;
}

StateTable* state_table_of_kind(StateTables& tables, std::string_view kind) {
  StateTable StateTables::*member = table_member(kind);
  return member ? &(tables.*member) : nullptr;
}

// The returned pointer shares ownership, so the state stays alive for the caller even if loadState
// puts another in the holder meanwhile.
std::shared_ptr<LoadedState> held_state(const KoL::RefType& ref) {
  std::shared_ptr<LoadedState> held = KoL::get_state_holder(ref)->get();
  if (!held) throw KoL::QuillaneException::internal("No character state is loaded");
  return held;
}

std::optional<std::string> get_state_value(const KoL::RefType& ref, std::string_view kind,
                                           std::string_view name) {
  // Kept in a local because `table` and `found` below point into it.
  const std::shared_ptr<LoadedState> held = held_state(ref);
  const auto [table_kind, table_name] = map_stateset(kind, name);
  const StateTable* table = state_table_of_kind(held->tables(), table_kind);
  if (!table) invalid_kind(table_kind);
  const auto found = table->find(table_name);
  // A missing name is an ordinary empty result, whereas an unknown kind throws.
  if (found == table->end()) return std::nullopt;
  return found->second;
}

// SQL cannot bind a table name as a parameter, so it is spliced in; pass only names from
// state_table_name.
std::string state_table_create_sql(const std::string& table) {
  return "CREATE TABLE IF NOT EXISTS " + table + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));";
}

std::string state_table_select_sql(const std::string& table) { return "SELECT name, value FROM " + table + ";"; }

// replace_stored_table runs this before its inserts, so names no longer held disappear from the
// database.
std::string state_table_clear_sql(const std::string& table) { return "DELETE FROM " + table + ";"; }

// Name and value are bound, so they may hold any characters. A name already present gets the new
// value instead of failing on the primary key.
std::string state_table_insert_sql(const std::string& table) {
  return "INSERT OR REPLACE INTO " + table + "(name, value) VALUES(?, ?);";
}

} // namespace CharState
