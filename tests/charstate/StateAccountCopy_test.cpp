// The account copy objects: member order and values of "quillane state" and
// "quillane json state", which value texts are JSON, the console lines of values that are
// not, fight values left out, double escaping read back, and the failures.
#include "charstate/AccountCopy.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace CharState;
using KoL::JsonValue;
using Lines = std::vector<std::string>;

// The copies show one more than the answer's ascensions: "11" with daysthisrun "3" gives ascension
// "12" and ascension-day "12-3". The numbers are JSON strings here, which is why the text form's
// turnsplayed comes out quoted.
const char* const quux_12_3 =
    R"({"status": {"name": "Quux", "ascensions": "11", "daysthisrun": "3", "turnsplayed": "4567", "pwd": "tok"}})";

// Builds the request context both copy functions read from. The status answer is parsed once and
// shared by the status calls; the holder cell is made even without tables, so std::nullopt gives a
// cell holding a null pointer, the "nothing loaded" case, while StateTables{} gives a loaded but
// empty state.
KoL::RefType context(std::optional<StateTables> tables, const char* status = quux_12_3) {
  KoL::RefType ref;
  ref.state_valid = true;
  auto parsed = KoL::parse_json(status);
  if (!parsed) throw std::runtime_error("bad JSON in test");
  auto answer = std::make_shared<const JsonValue>(std::move(parsed).value());
  ref.processingstuff.statusfunc = [answer](const KoL::RefType&) { return answer; };
  ref.otherstuff.sessiondata.state_holder = KoL::make_shared_cell<std::shared_ptr<LoadedState>>();
  if (tables) {
    ref.otherstuff.sessiondata.state_holder->set(
        std::make_shared<LoadedState>(StateKey{"Quux", 12, 3, "s"}, std::move(*tables)));
  }
  return ref;
}

// The example of the format: character a=1, empty ascension, day fight.monster=3 and
// note=[1,2], pair (4567, 2).
StateTables example_tables() {
  StateTables tables;
  tables.session = {{"character", "Quux"}};
  tables.request = {{"r", "1"}};
  tables.character = {{"a", "1"}};
  tables.day = {{"fight.monster", "3"}, {"note", "[1,2]"}};
  return tables;
}

TEST(MakeServerState, TablesInTheTextNotationInFixedMemberOrder) {
  KoL::ConsoleCapture console;
  const JsonValue state = make_server_state(context(example_tables()));
  // Comparing the whole text fixes the member order as well as the values. The session and request
  // tables do not appear, fight.monster is missing from the day, and the empty ascension is still
  // written as "fromList []".
  EXPECT_EQ(KoL::write_json(state),
            R"({"character":{"name":"Quux","state":"fromList [(\"a\",\"1\")]"},)"
            R"("ascension":{"ascension":"12","state":"fromList []"},)"
            R"("day":{"ascension-day":"12-3","state":"fromList [(\"note\",\"[1,2]\")]"},)"
            R"("timestamp":{"turnsplayed":"4567"}})");
  EXPECT_TRUE(console.lines().empty());
}

TEST(MakeServerState, EscapedTwiceAndReadBackUnchanged) {
  StateTables tables;
  // The quote, the backslash and the bytes 0x01, 0x7f and 0xff need escapes in the table notation,
  // and the backslashes of those escapes need escaping again inside a JSON string. Parsing the
  // JSON undoes the outer layer, read_maybe the inner one.
  tables.character = {{"q\"uote", "back\\slash \"x\""}, {"\x7f\xff", "\x01"}};
  const JsonValue state = make_server_state(context(tables));
  // What a reader of the written JSON gets back from the "state" string.
  auto reread = KoL::parse_json(KoL::write_json(state));
  ASSERT_TRUE(reread);
  const JsonValue* text = reread.value().find("character")->find("state");
  ASSERT_TRUE(text && text->is_string());
  EXPECT_EQ(KoL::read_maybe<StateTable>(text->as_string()), tables.character);
}

TEST(MakeServerJsonState, ValuesParsedAsJsonWithANumericStamp) {
  KoL::ConsoleCapture console;
  // The pair supplies the timestamp: 4567 becomes turnsplayed and 2 becomes writes, both as JSON
  // numbers.
  const JsonValue state = make_server_json_state(context(example_tables()), {4567, 2});
  EXPECT_EQ(KoL::write_json(state),
            R"({"character":{"name":"Quux","state":{"a":1}},"ascension":{"ascension":"12","state":{}},)"
            R"("day":{"ascension-day":"12-3","state":{"note":[1,2]}},"timestamp":{"turnsplayed":4567,"writes":2}})");
  EXPECT_TRUE(console.lines().empty());

  // A value that is not JSON is left out, with its line and one summary line.
  StateTables with_word = example_tables();
  with_word.character["b"] = "x";
  // Equal to the earlier result, so the whole entry b is gone; a null or a string in its place
  // would make the two differ.
  EXPECT_EQ(make_server_json_state(context(with_word), {4567, 2}), state);
  EXPECT_EQ(console.lines(),
            (Lines{"ERROR: could not convert JSON: (\"b\",\"x\")", "ERROR: Error(s) converting JSON"}));
}

TEST(StateValueAsJson, WholeTextIsExactlyOneValue) {
  struct Row {
    const char* text;
    const char* written; // nullptr: not JSON
  };
  // Blanks within a value are accepted and dropped on writing, but a blank, tab or line feed
  // before or after it makes the text no JSON value: "5" converts, "5 " does not. Two values such
  // as "1 2" fail as well.
  const Row rows[] = {
      {"5", "5"},
      {"true", "true"},
      {"null", "null"},
      {"[1,2]", "[1,2]"},
      {"\"quoted\"", "\"quoted\""},
      {"{\"b\": 1, \"a\": 2}", "{\"b\":1,\"a\":2}"}, // own member order kept
      {"", nullptr},
      {"word", nullptr},
      {"5 ", nullptr},
      {" 5", nullptr},
      {"\n5", nullptr},
      {"5\t", nullptr},
      {"1 2", nullptr},
      {"[1,2", nullptr},
  };
  for (const Row& row : rows) {
    const std::optional<JsonValue> value = state_value_as_json(row.text);
    if (row.written == nullptr) {
      EXPECT_FALSE(value) << '"' << row.text << '"';
    } else {
      ASSERT_TRUE(value) << row.text;
      EXPECT_EQ(KoL::write_json(*value), row.written);
    }
  }
}

TEST(MakeServerJsonState, EveryBadValueReportedInTableOrderThenOneSummary) {
  StateTables tables;
  // The table sorts its names, so a is reported before b although b is listed first; character
  // comes before day. fight.bad is no JSON either but gives no line, because fight values do not
  // reach the conversion.
  tables.character = {{"b", "plain"}, {"a", ""}, {"c", "3"}};
  tables.ascension = {{"fine", "{}"}};
  tables.day = {{"z", "5 "}, {"fight.bad", "not json either"}};
  KoL::ConsoleCapture console;
  const JsonValue state = make_server_json_state(context(tables), {1, 1});
  EXPECT_EQ(console.lines(), (Lines{"ERROR: could not convert JSON: (\"a\",\"\")",
                                    "ERROR: could not convert JSON: (\"b\",\"plain\")",
                                    "ERROR: could not convert JSON: (\"z\",\"5 \")", "ERROR: Error(s) converting JSON"}));
  // A bad value costs only its own entry: c and fine survive, and a day with nothing left is still
  // an object.
  EXPECT_EQ(KoL::write_json(*state.find("character")->find("state")), R"({"c":3})");
  EXPECT_EQ(KoL::write_json(*state.find("ascension")->find("state")), R"({"fine":{}})");
  EXPECT_EQ(KoL::write_json(*state.find("day")->find("state")), "{}");
}

TEST(AccountCopy, OnlyFightValuesGiveEmptyDayForms) {
  StateTables tables;
  tables.day = {{"fight.a", "1"}, {"fight.b", "2"}};
  const KoL::RefType ref = context(tables);
  EXPECT_EQ(KoL::write_json(*make_server_state(ref).find("day")), R"({"ascension-day":"12-3","state":"fromList []"})");
  EXPECT_EQ(KoL::write_json(*make_server_json_state(ref, {0, 1}).find("day")),
            R"({"ascension-day":"12-3","state":{}})");
}

TEST(AccountCopy, FailuresBuildNothing) {
  struct Row {
    const char* name;
    KoL::RefType ref;
    const char* failure;
  };
  KoL::RefType unreadable = context(StateTables{});
  unreadable.state_valid = false;
  // Neither a status nor a loaded state is available here. The expected "Not logged in" shows that
  // the status is asked for before the holder is looked at.
  KoL::RefType status_fails = context(std::nullopt);
  status_fails.processingstuff.statusfunc = [](const KoL::RefType&) -> KoL::JsonRef {
    throw KoL::QuillaneException::not_logged_in();
  };
  const Row rows[] = {
      {"state not readable", unreadable, "Internal error: Invalid state while trying to read"},
      {"nothing loaded", context(std::nullopt), "Internal error: No character state is loaded"},
      {"status fails first", status_fails, "Not logged in"},
      {"status lacks a member", context(StateTables{}, R"({"status": {"name": "Quux"}})"),
       "Internal error: Error parsing API number ascensions"},
  };
  for (const Row& row : rows) {
    KoL::ConsoleCapture console;
    for (int which = 0; which < 2; ++which) {
      try {
        // Both copies run against each row and must fail with the same text; without an exception
        // ADD_FAILURE records the row and the loop goes on.
        if (which == 0) make_server_state(row.ref);
        else make_server_json_state(row.ref, {1, 1});
        ADD_FAILURE() << row.name;
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), row.failure) << row.name;
      }
    }
    EXPECT_TRUE(console.lines().empty()) << row.name;
  }
}

} // namespace
