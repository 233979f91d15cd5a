// Writing and deleting state variables of a session: the held tables change at once on the
// calling thread, the SQL is queued for the character's state database without waiting,
// and the change is noted (a store of the account copy for lasting kinds, and the turn
// stamp "turnsplayed last state change" in the database's character table).
//
// Invariants:
// - Reading the held state, checking the kind and replacing the tables is one atomic
//   update of the session's state cell: two writers never lose each other's change, and
//   the held StateKey stays.
// - A kind without a database table ("request", unknown kinds) is refused before anything
//   changes, after the "fight" alias is resolved.
// - Names and values reach SQL only as bound parameters; table names come from
//   state_table_name.
// - The turn stamp is written to the database only; memory sees it at the next load.
#pragma once

#include "KoL/UtilTypes.hpp"

#include <string_view>

namespace CharState {

// An empty value deletes the variable (unset_state_var); any other value writes it.
void set_state_value(const KoL::RefType& ref, std::string_view kind, std::string_view name, std::string_view value);

// Writes one variable: held tables, then the queued "CREATE TABLE IF NOT EXISTS" and
// "INSERT OR REPLACE", then note_state_change.
// Failures: not readable: InternalError "Invalid state while trying to read"; nothing
// loaded: InternalError; a kind without a table: InternalError
// "Invalid state table type: " + kind (nothing changed). Later failures (naming the
// table, queueing, the store) reach the caller with the held change kept.
void set_state_var(const KoL::RefType& ref, std::string_view kind, std::string_view name, std::string_view value);

// Deletes one variable: as set_state_var, with "DELETE FROM <t> WHERE name = ?;". A name
// that is not held leaves the tables unchanged but is still deleted in the database and
// noted.
void unset_state_var(const KoL::RefType& ref, std::string_view kind, std::string_view name);

// For an already resolved kind and name: "character", "ascension" and "day" store the
// account copy with the reason "wrote <kind>/<name>"; every kind then queues the turn
// stamp (the status summary's turnsplayed, read before the store) into the database's
// character table, also when the store failed (its failure is raised afterwards).
void note_state_change(const KoL::RefType& ref, std::string_view kind, std::string_view name);

// Deletes every "fight." value of the held day table, one unset_state_var per name in
// ascending order. The first failure ends it; names deleted before it stay deleted.
void reset_fight_state(const KoL::RefType& ref);

} // namespace CharState
