// The character state of a server session: the five state tables, the key that says to
// which character, ascension, day and game session they belong, the loaded state held in
// the session's `state_holder`, the settings value remembered after a copy was stored in
// the game account, the names of the database tables and the read of one value.
//
// Invariants:
// - A LoadedState is immutable. Every change builds a new one and stores it into the
//   session's cell as a whole, so a reader always sees one consistent set of five tables.
// - Table names pasted into SQL text hold only lower-case letters, digits and "_": a name
//   built from anything else is refused before any SQL is made from it.
// - Names and values are byte strings and only ever reach SQL as bound parameters.
#pragma once

#include "KoL/UtilTypes.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace CharState {

// One state table: name -> value, ordered by name (bytes compared as unsigned).
using StateTable = std::map<std::string, std::string>;

// The five tables of a session, in their fixed order.
struct StateTables {
  StateTable request;   // emptied at every load, never stored
  StateTable session;   // one game session on one day of one ascension
  StateTable character; // the character
  StateTable ascension; // one ascension
  StateTable day;       // one day of one ascension, "fight." names included

  friend bool operator==(const StateTables&, const StateTables&) = default;
};

// The identity of a held StateTables.
struct StateKey {
  std::string character; // ApiInfo name
  int64_t ascension = 0; // ApiInfo ascension (the game's count plus one)
  int64_t days = 0;      // ApiInfo daysthisrun
  std::string session_id; // get_ref_sessid: MD5 of the game session cookie

  friend bool operator==(const StateKey&, const StateKey&) = default;
};

// The loaded state held in a session's `state_holder`: a key and its tables. Immutable
// once built; shared between the request worker and the threads of script host functions.
class LoadedState {
public:
  LoadedState(StateKey key, StateTables tables) : key_(std::move(key)), tables_(std::move(tables)) {}
  LoadedState(const LoadedState&) = delete;
  LoadedState& operator=(const LoadedState&) = delete;

  const StateKey& key() const { return key_; }
  const StateTables& tables() const { return tables_; }

private:
  const StateKey key_;
  const StateTables tables_;
};

// The day table without the entries whose names begin with "fight." (exact, case-sensitive).
StateTable trimmed_day_table(const StateTable& day);

// What the session remembers of the last copy stored in the game account (its
// `stored_server_state`): the character, ascension and trimmed day tables. Two values are
// equal exactly when those three tables are equal; the session and request tables and the
// fight values play no part.
class StoredSettings {
public:
  StoredSettings(StateTable character, StateTable ascension, StateTable trimmed_day)
      : character_(std::move(character)), ascension_(std::move(ascension)),
        day_(std::move(trimmed_day)) {}

  const StateTable& character() const { return character_; }
  const StateTable& ascension() const { return ascension_; }
  const StateTable& day() const { return day_; } // without "fight." names

  friend bool operator==(const StoredSettings&, const StoredSettings&) = default;

private:
  StateTable character_;
  StateTable ascension_;
  StateTable day_;
};

// The settings value of the given tables (the day table trimmed).
StoredSettings stored_settings_of(const StateTables& tables);

// ---------------------------------------------------------------------------------------
// Keys, kinds and table names

// The request's key: its ApiInfo (name, ascension, daysthisrun; failures pass through) and
// its session id (none: StateException).
StateKey state_key(const KoL::RefType& ref);

// The database table of a kind: "ascension_<a>", "character", "day_<a>_<d>",
// "session_<a>_<d>_<session id>". The request's ApiInfo is obtained first for every kind.
// Any other kind ("request", "fight", unknown): InternalError
// "Invalid state table type: " + kind. A session table without a session id:
// StateException. A name that would hold anything but [a-z0-9_] (a negative number from
// the game status): InternalError "Invalid state table name: " + quoted name.
std::string state_table_name(const KoL::RefType& ref, std::string_view kind);

// Resolves the alias: ("fight", n) -> ("day", "fight." + n); any other pair unchanged.
std::pair<std::string, std::string> map_stateset(std::string_view kind, std::string_view name);

// The table of a kind ("ascension", "character", "day", "request", "session"); null for
// any other kind (the alias "fight" is not resolved here).
const StateTable* state_table_of_kind(const StateTables& tables, std::string_view kind);
StateTable* state_table_of_kind(StateTables& tables, std::string_view kind);

// The loaded state of the request's session. Not readable: InternalError "Invalid state
// while trying to read"; readable but nothing loaded: InternalError
// "No character state is loaded".
std::shared_ptr<LoadedState> held_state(const KoL::RefType& ref);

// The held value of one name after resolving the alias; absent when the name is not held.
// Unknown kind: InternalError "Invalid state table type: " + the resolved kind. Touches
// neither the database nor the network.
std::optional<std::string> get_state_value(const KoL::RefType& ref, std::string_view kind,
                                           std::string_view name);

// ---------------------------------------------------------------------------------------
// SQL of the stored tables (the table name comes from state_table_name)

// "CREATE TABLE IF NOT EXISTS <t>(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));"
std::string state_table_create_sql(const std::string& table);
// "SELECT name, value FROM <t>;"
std::string state_table_select_sql(const std::string& table);
// "DELETE FROM <t>;"
std::string state_table_clear_sql(const std::string& table);
// "INSERT OR REPLACE INTO <t>(name, value) VALUES(?, ?);" (name, value bound)
std::string state_table_insert_sql(const std::string& table);

} // namespace CharState
