// get_state and set_state from scripts: admitted state sets, absent values as "", the
// check of readable state before anything else, the writer's arguments, argument types,
// and one write and deletion through the character state's own writer.
#include "Scripting/ScriptStateAccess.hpp"

#include "KoL/Json.hpp"
#include "charstate/StateTables.hpp"
#include "support/LuaChunks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using CharState::LoadedState;
using CharState::StateTables;

// A context whose session holds the given tables.
KoL::RefType context_holding(StateTables tables, bool state_valid = true) {
  // The readable flag is set independently of the tables, so a test can hold loaded values and
  // still have the state count as unreadable.
  KoL::RefType ref;
  ref.state_valid = state_valid;
  ref.otherstuff.sessiondata.state_holder = KoL::make_shared_cell<std::shared_ptr<LoadedState>>(
      std::make_shared<LoadedState>(CharState::StateKey{"Me", 2, 3, "sid"}, std::move(tables)));
  return ref;
}

// There is no table for the fight set: its hp value lives in the day table under "fight.hp". The
// key "5" serves a lookup by number, and the character value holds bytes that are not valid UTF-8,
// which must come back unchanged.
StateTables sample_tables() {
  StateTables tables;
  tables.request = {{"r", "q"}};
  tables.session = {{"x", "1"}, {"5", "five"}};
  tables.day = {{"fight.hp", "10"}, {"a", "b"}};
  tables.character = {{"c", "\xE9\x01"}};
  return tables;
}

// A Lua state whose set_state only records its arguments, so writes made through it do not change
// the tables that get_state reads. The recorder captures this, so the object must stay in place
// for as long as its scripts can call set_state.
struct LuaWithState {
  Scripting::OwnedLuaState owned = Scripting::newstate();
  lua_State* L = owned.get();
  using Write = std::tuple<std::string, std::string, std::string>;
  std::vector<Write> writes;

  explicit LuaWithState(const KoL::RefType& ref) {
    // The libraries come first because eval relies on pcall and tostring.
    Scripting::openlibs(L);
    Scripting::register_get_state(L, ref);
    Scripting::register_set_state(L, ref,
                                  [this](const KoL::RefType&, std::string_view set, std::string_view name,
                                         std::string_view value) {
                                    // The arguments arrive as views, and storing them as strings
                                    // copies the bytes, so the record does not depend on memory
                                    // that belongs to the call.
                                    writes.emplace_back(set, name, value);
                                  });
  }
  // The value of the expression, or "error: " + the message.
  std::string eval(const std::string& expression) {
    // Only the first result is kept, and nil becomes the text "nil". The and/or choice works
    // because tostring gives a string, and in Lua even an empty string is true, so the error
    // branch is taken only when pcall failed.
    const std::string failure = testsupport::run_chunk(
        L, "local ok, r = pcall(function() return " + expression + " end)\n"
           "result = ok and tostring(r) or ('error: ' .. r)");
    if (!failure.empty()) return "chunk failed: " + failure;
    // The chunk leaves its answer in a global. It is pushed, copied out as bytes and popped, so
    // repeated calls leave the stack at the same height.
    Scripting::getfield(L, "result");
    std::string result = Scripting::tobytestring(L, -1);
    Scripting::pop(L, 1);
    return result;
  }
};

TEST(GetState, ReadsAdmittedSetsOnly) {
  LuaWithState lua(context_holding(sample_tables()));
  struct Row {
    const char* expression;
    std::string expected;
  };
  // The request table does hold "r", so its refusal depends on the name of the set and not on a
  // missing value. Names are case-sensitive, which is why "Day" is refused. Reading "c" from
  // ascension gives an empty text although character has it: one set does not fall back to
  // another. The number 5 is looked up as the key "5".
  const Row rows[] = {
      {R"(get_state("session", "x"))", "1"},
      {R"(get_state("session", "never set"))", ""},
      {R"(get_state("fight", "hp"))", "10"},
      {R"(get_state("day", "fight.hp"))", "10"},
      {R"(get_state("day", "a"))", "b"},
      {R"(get_state("character", "c"))", "\xE9\x01"},
      {R"(get_state("ascension", "c"))", ""},
      {R"(get_state("session", 5))", "five"},
      {R"(get_state("request", "r"))", R"(error: Lua error: cannot read stateset "request")"},
      {R"(get_state("Day", "a"))", R"(error: Lua error: cannot read stateset "Day")"},
      {R"(get_state("x\"y", "a"))", R"(error: Lua error: cannot read stateset "x\"y")"},
      {R"(get_state("session", {}))", "error: bad argument #2 to '?' (string expected, got table)"},
      {R"(get_state("session"))", "error: bad argument #2 to '?' (string expected, got no value)"},
  };
  for (const Row& row : rows) EXPECT_EQ(lua.eval(row.expression), row.expected) << row.expression;
}

TEST(SetState, HandsAdmittedWritesToTheWriter) {
  LuaWithState lua(context_holding(sample_tables()));
  struct Row {
    const char* expression;
    std::string expected;
  };
  // The select call counts results and shows that set_state returns exactly one value, which the
  // next rows show to be nil. Numbers are accepted for both name and value.
  const Row rows[] = {
      {R"(select('#', set_state("session", "x", "2")))", "1"},
      {R"(set_state("fight", "hp", ""))", "nil"},
      {R"(set_state("day", 7, 8))", "nil"},
      {R"(set_state("request", "r", "v"))", R"(error: Lua error: cannot write to stateset "request")"},
      {R"(set_state("Session", "x", "v"))", R"(error: Lua error: cannot write to stateset "Session")"},
      {R"(set_state("session", "x", nil))", "error: bad argument #3 to '?' (string expected, got nil)"},
  };
  for (const Row& row : rows) EXPECT_EQ(lua.eval(row.expression), row.expected) << row.expression;
  using W = LuaWithState::Write;
  // The refused rows leave no record. The fight write reaches the writer as "fight" and "hp", not
  // yet joined to the day key "fight.hp", and an empty value is handed on like any other.
  EXPECT_EQ(lua.writes, (std::vector<W>{W{"session", "x", "2"}, W{"fight", "hp", ""}, W{"day", "7", "8"}}));
}

TEST(StateAccess, UnreadableStateRefusesBothBeforeTheStateSet) {
  LuaWithState lua(context_holding(sample_tables(), false));
  EXPECT_EQ(lua.eval(R"(get_state("session", "x"))"),
            R"(error: Lua error: Error: Trying to get state "x" before state is available.)");
  // The request set would be refused anyway. Getting the message about availability instead shows
  // which check comes first.
  EXPECT_EQ(lua.eval(R"(get_state("request", "x"))"),
            R"(error: Lua error: Error: Trying to get state "x" before state is available.)");
  EXPECT_EQ(lua.eval(R"(set_state("session", "y", "1"))"),
            R"(error: Lua error: Error: Trying to set state "y" before state is available.)");
  // The name 3 is turned into text before the state check, since the message quotes it.
  EXPECT_EQ(lua.eval(R"(set_state("Day", 3, "1"))"),
            R"(error: Lua error: Error: Trying to set state "3" before state is available.)");
  EXPECT_TRUE(lua.writes.empty());
}

TEST(StateAccess, NoLoadedStateFailsWithTheStateText) {
  KoL::RefType ref;
  ref.state_valid = true;
  // The cell exists but holds a null pointer, while the flag says the state is readable. The
  // failure then comes from the state lookup, and its text lacks the "Lua error: " prefix of the
  // refusals above.
  ref.otherstuff.sessiondata.state_holder = KoL::make_shared_cell<std::shared_ptr<LoadedState>>();
  LuaWithState lua(ref);
  EXPECT_EQ(lua.eval(R"(get_state("session", "x"))"), "error: Internal error: No character state is loaded");
}

TEST(StateAccess, CharacterStateWriterChangesTheHeldTablesAtOnce) {
  KoL::RefType ref = context_holding(sample_tables());
  ref.otherstuff.connection.cookie = "PHPSESSID=abc123";
  auto answer = KoL::parse_json(
      R"({"status": {"name": "Me", "ascensions": "1", "daysthisrun": "3", "turnsplayed": "40", "pwd": "t"}})");
  // Must stop the test on failure, because the next line takes the value out of the answer.
  ASSERT_TRUE(answer);
  const KoL::JsonRef status = std::make_shared<const KoL::JsonValue>(std::move(answer).value());
  ref.processingstuff.statusfunc = [status](const KoL::RefType&) { return status; };
  auto queued = std::make_shared<int>(0);
  // The database action is counted and dropped. A change seen by the script therefore comes from
  // the held tables and not from a finished database write.
  ref.otherstuff.sessiondata.statedb_submit = [queued](const KoL::RefType&, KoL::DbAction) { ++*queued; };

  Scripting::OwnedLuaState owned = Scripting::newstate();
  lua_State* L = owned.get();
  Scripting::openlibs(L);
  Scripting::register_get_state(L, ref);
  // Without a writer argument, set_state uses the character state's own writer.
  Scripting::register_set_state(L, ref);
  // A failed assert would come back as a non-empty text, so the empty result means that both reads
  // saw the write just before them.
  EXPECT_EQ(testsupport::run_chunk(L, R"(
    set_state("session", "y", "v")
    assert(get_state("session", "y") == "v")
    set_state("session", "y", "")
    assert(get_state("session", "y") == "")
  )"),
            "");
  const auto held = CharState::held_state(ref);
  // The script cannot tell a deleted name from one stored empty, as both read as "", so the table
  // itself is examined.
  EXPECT_EQ(held->tables().session.count("y"), 0u) << "deleted, not stored empty";
  EXPECT_EQ(held->tables().session.at("x"), "1");
  EXPECT_GT(*queued, 0) << "the database work was queued";
}

} // namespace
