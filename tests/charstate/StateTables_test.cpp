// State tables: the fight alias, table names by kind, the state key, reading one value,
// the trimmed day table and the stored-settings equality, and the SQL texts.
#include "charstate/StateTables.hpp"

#include "KoL/Json.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using namespace CharState;

// "PHPSESSID=abc" as the session id of the key and the session table.
const std::string abc_sessid = KoL::get_md5("abc");

// Splices the given members into the "status" object and parses the result. The literal opens two
// objects, and the appended "}}" closes "status" and then the outer one, so the argument must be a
// bare member list without its own braces. Bad JSON throws here and is not passed on as an empty
// answer.
KoL::JsonRef status_answer(const std::string& status_members) {
  auto parsed = KoL::parse_json(R"({"status": {)" + status_members + "}}");
  if (!parsed) throw std::runtime_error("bad JSON in test");
  return std::make_shared<const KoL::JsonValue>(std::move(parsed).value());
}

// The game's "ascensions" counts finished runs, so "11" here gives ascension 12 in keys and table
// names: day 3 of this status becomes "day_12_3". The numbers arrive as JSON strings and are
// converted by the code under test.
const char* const quux_12_3 =
    R"("name": "Quux", "ascensions": "11", "daysthisrun": "3", "turnsplayed": "4567", "pwd": "tok")";

// A readable context with the given status members and cookie, holding `tables` when given.
KoL::RefType context(const std::string& status_members, std::optional<std::string> cookie = "PHPSESSID=abc",
                     std::optional<StateTables> tables = std::nullopt) {
  // Without tables, the cell in state_holder exists but holds a null pointer. That is the "nothing
  // loaded" case, which differs from state_valid being false.
  KoL::RefType ref;
  ref.state_valid = true;
  ref.otherstuff.connection.cookie = std::move(cookie);
  KoL::JsonRef answer = status_answer(status_members);
  // The lambda keeps its own shared reference to the parsed answer, so the status stays readable
  // after this function returns and when the context is copied.
  ref.processingstuff.statusfunc = [answer](const KoL::RefType&) { return answer; };
  ref.otherstuff.sessiondata.state_holder = KoL::make_shared_cell<std::shared_ptr<LoadedState>>();
  if (tables) {
    // The loaded state's key is fixed to Quux, ascension 12, day 3, whatever status_members says.
    // Callers that pass tables should therefore pass quux_12_3 as well, so that key and status
    // agree.
    ref.otherstuff.sessiondata.state_holder->set(
        std::make_shared<LoadedState>(StateKey{"Quux", 12, 3, abc_sessid}, *tables));
  }
  return ref;
}

// The value, "absent", or "fail: " + the failure's text.
template <typename F>
std::string outcome(F&& f) {
  // Folds three results into one string so that table rows can compare them directly: the value,
  // no value, or a failure. A stored value that reads "absent" or starts with "fail: " could not
  // be told apart, so test values must avoid both.
  try {
    std::optional<std::string> value = f();
    return value ? *value : "absent";
  } catch (const std::exception& e) {
    return std::string("fail: ") + e.what();
  }
}

// A fight value lives in the day table under the prefix "fight.", so ("fight", "round") becomes
// ("day", "fight.round"). An empty name still gets the prefix and becomes "fight.". The match is
// exact: "Fight" passes through unchanged, and so does a day name that already has the prefix.
TEST(MapStateset, OnlyTheFightKindIsAnAlias) {
  struct Row {
    const char* kind;
    const char* name;
    const char* want_kind;
    const char* want_name;
  };
  const Row rows[] = {
      {"fight", "round", "day", "fight.round"},
      {"fight", "", "day", "fight."},
      {"day", "fight.round", "day", "fight.round"},
      {"Fight", "round", "Fight", "round"},
      {"session", "x", "session", "x"},
  };
  for (const Row& row : rows) {
    const auto [kind, name] = map_stateset(row.kind, row.name);
    EXPECT_EQ(kind, row.want_kind) << row.kind << "/" << row.name;
    EXPECT_EQ(name, row.want_name) << row.kind << "/" << row.name;
  }
}

TEST(StateTableName, NamesByKind) {
  struct Row {
    const char* name;
    const char* status;
    std::optional<std::string> cookie;
    const char* kind;
    std::string expected; // the name, or "fail: " + text
  };
  // Zero is a legal count: ascensions "0" gives ascension 1, and day 0 is kept as it is, hence
  // "day_1_0".
  const char* first_day = R"("name": "Quux", "ascensions": "0", "daysthisrun": "0", "pwd": "t")";
  // Ascensions "-5" gives -4, and the "-" makes "ascension_-4" an invalid table name. The name
  // check matters because table names are joined into the SQL text and cannot be bound as
  // parameters.
  const char* negative = R"("name": "Quux", "ascensions": "-5", "daysthisrun": "3", "pwd": "t")";
  // Each kind asks for no more than it needs: "character" works without a session id while
  // "session" fails without one. "fight" is refused here because the alias is resolved by
  // map_stateset before a table name is built.
  const Row rows[] = {
      {"ascension", quux_12_3, "PHPSESSID=abc", "ascension", "ascension_12"},
      {"character", quux_12_3, "PHPSESSID=abc", "character", "character"},
      {"day", quux_12_3, "PHPSESSID=abc", "day", "day_12_3"},
      {"session", quux_12_3, "PHPSESSID=abc", "session", "session_12_3_" + abc_sessid},
      {"first day", first_day, "PHPSESSID=abc", "day", "day_1_0"},
      {"first session", first_day, "PHPSESSID=abc", "session", "session_1_0_" + abc_sessid},
      {"request has no table", quux_12_3, "PHPSESSID=abc", "request", "fail: Internal error: Invalid state table type: request"},
      {"fight is not resolved", quux_12_3, "PHPSESSID=abc", "fight", "fail: Internal error: Invalid state table type: fight"},
      {"kinds are case-sensitive", quux_12_3, "PHPSESSID=abc", "Day", "fail: Internal error: Invalid state table type: Day"},
      {"session without session id", quux_12_3, std::nullopt, "session", "fail: Error loading state"},
      {"character needs no session id", quux_12_3, std::nullopt, "character", "character"},
      {"negative number never reaches SQL", negative, "PHPSESSID=abc", "ascension",
       "fail: Internal error: Invalid state table name: \"ascension_-4\""},
      {"status without members", R"("x": 1)", "PHPSESSID=abc", "day",
       "fail: Internal error: Error parsing API number ascensions"},
  };
  for (const Row& row : rows) {
    const KoL::RefType ref = context(row.status, row.cookie);
    // state_table_name returns a plain string. It is wrapped in an optional because outcome
    // expects one, so "absent" cannot occur in this test.
    EXPECT_EQ(outcome([&] { return std::optional(state_table_name(ref, row.kind)); }), row.expected) << row.name;
  }
}

// The status is read before the kind is looked at. "character" fails although its table name
// contains no status number, and an unknown kind reports the login failure instead of the invalid
// type.
TEST(StateTableName, StatusFailureComesFirstForEveryKind) {
  KoL::RefType ref = context(quux_12_3);
  ref.processingstuff.statusfunc = [](const KoL::RefType&) -> KoL::JsonRef {
    throw KoL::QuillaneException::not_logged_in();
  };
  for (const char* kind : {"character", "request", "unknown"})
    EXPECT_EQ(outcome([&] { return std::optional(state_table_name(ref, kind)); }), "fail: Not logged in") << kind;
}

TEST(StateKey, FromStatusAndSessionCookie) {
  const StateKey key = state_key(context(quux_12_3));
  EXPECT_EQ(key, (StateKey{"Quux", 12, 3, abc_sessid}));

  // Another game session of the same character on the same day is another key.
  EXPECT_NE(state_key(context(quux_12_3, "PHPSESSID=abd")), key);

  // No cookie, a cookie without PHPSESSID and a cookie with two of them are treated alike. With
  // two ids there is no telling which session is meant, so the key is refused instead of one being
  // picked.
  for (const std::optional<std::string>& cookie :
       {std::optional<std::string>(), std::optional<std::string>("other=1"),
        std::optional<std::string>("PHPSESSID=a; PHPSESSID=b")}) {
    try {
      state_key(context(quux_12_3, cookie));
      // Reached when state_key returned without throwing. The loop then goes on, so one run
      // reports each cookie that was wrongly accepted.
      ADD_FAILURE() << cookie.value_or("no cookie");
    } catch (const KoL::QuillaneException& e) {
      EXPECT_EQ(e.kind(), KoL::QuillaneException::Kind::StateException);
      EXPECT_STREQ(e.what(), "Error loading state");
    }
  }

  KoL::RefType failing = context(quux_12_3);
  failing.processingstuff.statusfunc = [](const KoL::RefType&) -> KoL::JsonRef {
    throw KoL::QuillaneException::in_valhalla();
  };
  // A failing status reaches the caller of state_key, and no key is built from partial data.
  EXPECT_THROW(state_key(failing), KoL::QuillaneException);
}

TEST(GetStateValue, ReadsByKindAndName) {
  // Each table gets its own names and values, so a read from the wrong table shows up as "absent"
  // or as a different text. The session entry named "character" checks that a name equal to a kind
  // is still just a name.
  StateTables tables;
  tables.request = {{"r", "req"}};
  tables.session = {{"character", "Quux"}};
  tables.character = {{"c", "char"}};
  tables.ascension = {{"a", "asc"}};
  tables.day = {{"fight.round", "7"}, {"fight.", "empty name"}, {"d", "day"}};
  const KoL::RefType ref = context(quux_12_3, "PHPSESSID=abc", tables);

  struct Row {
    const char* kind;
    const char* name;
    const char* expected;
  };
  const Row rows[] = {
      {"fight", "round", "7"},
      {"day", "fight.round", "7"},
      {"fight", "", "empty name"},
      {"request", "r", "req"},
      {"session", "character", "Quux"},
      {"character", "c", "char"},
      {"ascension", "a", "asc"},
      {"day", "d", "day"},
      {"day", "missing", "absent"},
      {"Day", "d", "fail: Internal error: Invalid state table type: Day"},
      {"state", "d", "fail: Internal error: Invalid state table type: state"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(outcome([&] { return get_state_value(ref, row.kind, row.name); }), row.expected)
        << row.kind << "/" << row.name;
}

TEST(GetStateValue, NeedsReadableLoadedState) {
  KoL::RefType unreadable = context(quux_12_3, "PHPSESSID=abc", StateTables{});
  // The tables are loaded here and just the flag is off, so the failure must come from
  // state_valid. The second half is the reverse: the flag is on and the holder is empty.
  unreadable.state_valid = false;
  EXPECT_EQ(outcome([&] { return get_state_value(unreadable, "day", "x"); }),
            "fail: Internal error: Invalid state while trying to read");

  const KoL::RefType nothing_loaded = context(quux_12_3);
  EXPECT_EQ(outcome([&] { return get_state_value(nothing_loaded, "day", "x"); }),
            "fail: Internal error: No character state is loaded");
}

TEST(StoredSettings, ComparesCharacterAscensionAndDayWithoutFightValues) {
  StateTables tables;
  tables.character = {{"c", "1"}};
  tables.ascension = {{"a", "2"}};
  // Trimming goes by the exact prefix "fight.". The bare name "fight" and the capitalised
  // "Fight.x" are ordinary day values and stay.
  tables.day = {{"d", "3"}, {"fight.monster", "x"}, {"fight", "kept"}, {"Fight.x", "kept"}};
  EXPECT_EQ(trimmed_day_table(tables.day), (StateTable{{"d", "3"}, {"fight", "kept"}, {"Fight.x", "kept"}}));

  const StoredSettings base = stored_settings_of(tables);
  EXPECT_EQ(base.day(), trimmed_day_table(tables.day));

  // These three changes must not count as a difference: a fight value is trimmed from the day
  // table, and session and request values are not part of the stored settings. If they counted,
  // the account copy would be sent again for values it does not carry.
  StateTables other = tables;
  other.day["fight.round"] = "9";
  other.session["s"] = "ignored";
  other.request["r"] = "ignored";
  EXPECT_EQ(stored_settings_of(other), base);

  // Pointers to members let one loop add a value to each of the three compared tables in turn.
  // Every pass starts from a fresh copy, so a difference can come from that one table alone.
  for (StateTable StateTables::*member : {&StateTables::character, &StateTables::ascension, &StateTables::day}) {
    StateTables changed = tables;
    (changed.*member)["new"] = "v";
    EXPECT_NE(stored_settings_of(changed), base);
  }
}

// The table name is written into the text, while inserted names and values go through "?"
// parameters. "INSERT OR REPLACE" relies on the primary key on name: writing a name twice leaves
// one row with the later value.
TEST(StateTableSql, ExactTexts) {
  EXPECT_EQ(state_table_create_sql("day_12_3"),
            "CREATE TABLE IF NOT EXISTS day_12_3(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));");
  EXPECT_EQ(state_table_select_sql("character"), "SELECT name, value FROM character;");
  EXPECT_EQ(state_table_clear_sql("character"), "DELETE FROM character;");
  EXPECT_EQ(state_table_insert_sql("ascension_12"), "INSERT OR REPLACE INTO ascension_12(name, value) VALUES(?, ?);");
}

} // namespace
