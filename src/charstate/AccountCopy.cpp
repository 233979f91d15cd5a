// The account copy objects "quillane state" and "quillane json state".
#include "charstate/AccountCopy.hpp"

#include "KoL/Api.hpp"
#include "KoL/Console.hpp"
#include "KoL/ValueNotation.hpp"

#include <memory>
#include <string>

namespace CharState {

namespace {

using KoL::JsonValue;

// The texts taken from the request's ApiInfo, all read before the state is.
struct Identity {
  std::string name;
  std::string ascension;     // "12"
  std::string ascension_day; // "12-3"
  std::string turns;         // "4567"
};

Identity identity_of(const KoL::RefType& ref) {
  const KoL::ApiInfo info = KoL::get_api_info(ref);
  Identity id;
  id.name = info.name();
  id.ascension = std::to_string(info.ascension());
  // The merge at login compares this text whole with one it builds the same way, so another
  // separator or order here would keep the day table from loading.
  id.ascension_day = id.ascension + "-" + std::to_string(info.daysthisrun());
  id.turns = std::to_string(info.turnsplayed());
  return id;
}

// One table's object: its identifying member, then "state".
JsonValue table_object(const char* id_member, const std::string& id_value, JsonValue state) {
  return JsonValue::object({{id_member, JsonValue::string(id_value)}, {"state", std::move(state)}});
}

// The whole table becomes one JSON string, because the merge refuses a copy with a member that is
// not a text and reads the table back from this notation.
JsonValue notation_state(const StateTable& table) { return JsonValue::string(KoL::to_notation(table)); }

// The converted table; entries that are not JSON are reported and left out.
JsonValue json_state(const StateTable& table, bool& failed) {
  JsonValue::Object members;
  for (const auto& [name, value] : table) {
    if (std::optional<JsonValue> parsed = state_value_as_json(value)) {
      members.emplace_back(name, std::move(*parsed));
    } else {
      KoL::console_line("ERROR: could not convert JSON: " + KoL::to_notation(std::pair(name, value)));
      // Set but never cleared here, so one flag can gather the outcome of several tables.
      failed = true;
    }
  }
  return JsonValue::object(std::move(members));
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

// The empty test must come first, since front() and back() are undefined on an empty view. For
// example, "12" gives a number, while "12 " and "" give nothing.
std::optional<JsonValue> state_value_as_json(std::string_view text) {
  // The reader allows white space around the value; a stored value may not have any.
  if (text.empty() || is_json_space(text.front()) || is_json_space(text.back())) return std::nullopt;
  KoL::JsonParseResult parsed = KoL::parse_json(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

JsonValue make_server_state(const KoL::RefType& ref) {
  const Identity id = identity_of(ref);
  // The shared pointer keeps the tables alive while the reference is in use; a merge meanwhile
  // puts a new LoadedState in the cell and leaves this one as it was.
  const std::shared_ptr<LoadedState> held = held_state(ref);
  const StateTables& tables = held->tables();
  // The turn count goes in as a string: an integer would fail the merge's shape check and make the
  // entire copy unreadable at login.
  return JsonValue::object({
      {"character", table_object("name", id.name, notation_state(tables.character))},
      {"ascension", table_object("ascension", id.ascension, notation_state(tables.ascension))},
      {"day", table_object("ascension-day", id.ascension_day, notation_state(trimmed_day_table(tables.day)))},
      {"timestamp", JsonValue::object({{"turnsplayed", JsonValue::string(id.turns)}})},
  });
}

JsonValue make_server_json_state(const KoL::RefType& ref, std::pair<int64_t, int64_t> stamp) {
  const Identity id = identity_of(ref);
  const std::shared_ptr<LoadedState> held = held_state(ref);
  const StateTables& tables = held->tables();
  bool failed = false;
  // Converting in separate statements fixes the order of the console reports and settles the flag
  // before it is tested.
  JsonValue character = json_state(tables.character, failed);
  JsonValue ascension = json_state(tables.ascension, failed);
  JsonValue day = json_state(trimmed_day_table(tables.day), failed);
  if (failed) KoL::console_line("ERROR: Error(s) converting JSON");
  // The stamp can be integers because the merge reads only the other object. The store counts
  // copies per turn: after (4567, 2), another at turn 4567 carries (4567, 3), and one at 4568
  // carries (4568, 1).
  return JsonValue::object({
      {"character", table_object("name", id.name, std::move(character))},
      {"ascension", table_object("ascension", id.ascension, std::move(ascension))},
      {"day", table_object("ascension-day", id.ascension_day, std::move(day))},
      {"timestamp", JsonValue::object({{"turnsplayed", JsonValue::integer(stamp.first)},
                                       {"writes", JsonValue::integer(stamp.second)}})},
  });
}

} // namespace CharState
