// The two members that carry a character's lasting state tables inside the game account's
// combat-bar object: "quillane state" (the tables in the text notation, every leaf a JSON
// string; read back at login) and "quillane json state" (every stored value parsed as
// JSON, with a numeric time stamp; written only).
//
// Invariants:
// - Both are built from one read of the session's held state and the request's current
//   ApiInfo; the session and request tables and the day table's "fight." entries are
//   never part of them.
// - Members stand in a fixed order ("character", "ascension", "day", "timestamp"; each
//   identifying member before its "state"); table entries in ascending name order.
// - A value that is not exactly one JSON value never fails the build: it is reported on
//   the console and left out.
#pragma once

#include "KoL/Json.hpp"
#include "KoL/UtilTypes.hpp"
#include "charstate/StateTables.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace CharState {

// The value of "quillane state". Failures: those of get_api_info (first), then of reading
// the held state (not readable, or none loaded). Prints nothing.
KoL::JsonValue make_server_state(const KoL::RefType& ref);

// The value of "quillane json state", with "timestamp" holding the caller's
// (turns played, writes) as integers. Each value that is not JSON prints
// "ERROR: could not convert JSON: " + the (name, value) pair in the text notation; when
// any did, "ERROR: Error(s) converting JSON" follows once. Failures as make_server_state.
KoL::JsonValue make_server_json_state(const KoL::RefType& ref, std::pair<int64_t, int64_t> stamp);

// The JSON value a stored value text holds: exactly one value of any kind filling the
// whole text, with no white space before or after it; absent otherwise.
std::optional<KoL::JsonValue> state_value_as_json(std::string_view text);

} // namespace CharState
