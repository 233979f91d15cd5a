// The character state and its database: loading the state a request belongs to, and
// storing the loaded character, ascension and day tables in one transaction.
//
// Both reach the character's state database only through the session's submit function
// (`ref_statedb_submit`): the SQL runs on the database's owner thread, and the caller
// waits for the outcome in a one-slot reply mailbox that travels inside the queued action.
//
// Invariants:
// - The queued action catches every failure of its own and hands it back through the
//   mailbox; the owner thread never sees it and goes on with the next action.
// - A value is answered only once the work behind it is committed (Database::after_commit):
//   the owner may lose a group's transaction and run the action again, and the caller must
//   hear the final outcome, never "done" for a store that was then rolled back. A failure
//   is answered at once; an action already answered does nothing when run again.
// - Every wait ends: the action answers even when it is dropped unrun (the owner's queue
//   was closed), and the caller gives up after a bounded time.
// - A failed load or store leaves the session's held state and script cache unchanged; a
//   failed store leaves no transaction open on the database connection.
#pragma once

#include "KoL/UtilTypes.hpp"
#include "charstate/StateTables.hpp"
#include "sqlite/SQLite3Modded.hpp"

#include <chrono>
#include <string_view>

namespace CharState {

// How long a caller waits for its action on the state database. Well beyond the busy
// timeout of one statement, so it only ends a wait on a stalled or lost owner thread.
inline constexpr std::chrono::milliseconds state_db_wait{std::chrono::seconds(60)};

// Makes sure the session holds the tables of the request's StateKey and returns them.
// An unchanged key costs nothing more than the key. Otherwise, inside the timed section
// "read state from db": prints "INFO: Loading local state from database...", reads the
// four stored tables on the state database's owner thread and waits for them (at most
// `wait`); on success empties the session's script cache, then stores the new pair.
// A failure of the key or of queueing is raised unchanged; a failure of the read (or the
// wait) prints "DEBUG loadState exception: " + text and is raised again.
StateTables loadState(const KoL::RefType& ref, std::chrono::milliseconds wait = state_db_wait);

// One stored table of a kind, created when missing: every row must be two present texts
// (otherwise InternalError "Error loading state from database"). Runs on the owner thread.
StateTable load_state_table(const KoL::RefType& ref, Database::Database& db, std::string_view kind);

// The tables as loading reads them (session, character, ascension, day; request empty).
// A stored session table without "character" is replaced by the session data taken from
// the request's ApiInfo ("character", "pwd", "ascension number", "day"), in memory only.
StateTables read_state_tables(const KoL::RefType& ref, Database::Database& db);

// Writes the held character, ascension and day tables into the state database in one
// transaction, so that each stored table holds exactly the held entries, and waits (at
// most `wait`) until it is committed. The owner thread prints
// "INFO: stored loaded settings in database." after the commit. Raises the failure that
// stopped it; a failed store is rolled back.
void store_loaded_state(const KoL::RefType& ref, std::chrono::milliseconds wait = state_db_wait);

} // namespace CharState
