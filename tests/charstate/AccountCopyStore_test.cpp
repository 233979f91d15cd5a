// Storing the account copy against the game-server double: when a store sends and when it
// does nothing, the fetch only without a held object, the POST's fields and the object's
// member order, the copy count, the bookkeeping cells after success and after each
// failure, a held object of another character, and overlapping stores of one session.
#include "charstate/AccountCopyStore.hpp"

#include "KoL/Console.hpp"
#include "KoL/FastQueue.hpp"
#include "KoL/Http.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"
#include "charstate/AccountCopyFetch.hpp"
#include "charstate/StateTables.hpp"

#include "support/FakeGame.hpp"
#include "support/StateSession.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace CharState;
using namespace std::chrono_literals;
using KoL::JsonValue;
using testsupport::FakeGame;
using testsupport::failure_of;
using Lines = std::vector<std::string>;
using Count = std::pair<int64_t, int64_t>;

// The double's account: Testplayer, ascension 13, day 3, 4567 turns, this form token.
const char* const game_pwd = "0123456789abcdef0123456789abcdef";

JsonValue json(const std::string& text) {
  KoL::JsonParseResult parsed = KoL::parse_json(text);
  if (!parsed) throw std::runtime_error("bad JSON: " + text);
  return std::move(parsed).value();
}

std::vector<std::string> member_names(const JsonValue& object) {
  std::vector<std::string> names;
  for (const auto& member : object.as_object()) names.push_back(member.first);
  return names;
}

// Tables whose character value c is the given text as a JSON string.
StateTables tables_with(const std::string& character_text) {
  StateTables tables;
  tables.session = {{"s", "1"}};
  tables.character = {{"c", KoL::write_json(JsonValue::string(character_text))}};
  tables.day = {{"d", "[1]"}, {"fight.x", "1"}};
  return tables;
}

class AccountCopyStoreTest : public testsupport::GameSessionTest {
protected:
  void SetUp() override {
    reset_game();
    game_->clear_fault("delay");
    start_session();
    testsupport::add_store_cells(ref_.otherstuff.sessiondata);
    refresh_status();
  }

  void refresh_status() { ASSERT_NO_FATAL_FAILURE(testsupport::refresh_status(ref_)); }

  const KoL::SessionDataType& session() { return ref_.otherstuff.sessiondata; }

  // The double's combat bar: its text and how often it was fetched and set.
  struct Bar {
    std::string text;
    int64_t fetches = 0;
    int64_t sets = 0;
  };
  Bar bar() {
    const JsonValue state = json(game_->actionbar());
    return {state.find("text")->as_string(), *state.find("fetches")->as_integer(), *state.find("sets")->as_integer()};
  }
  void set_bar(const std::string& text) { game_->control("POST", "/actionbar", text); }

  // The form fields of every POST to /actionbar.php so far.
  std::vector<KoL::FormParams> posts() {
    std::vector<KoL::FormParams> out;
    for (const std::string& text : game_->requests()) {
      const JsonValue record = json(text);
      if (record.find("method")->as_string() == "POST" &&
          record.find("target")->as_string().find("/actionbar.php") != std::string::npos)
        out.push_back(KoL::decode_form(record.find("body")->as_string()));
    }
    return out;
  }

  // The cells as one comparable value.
  struct Cells {
    bool has_settings;
    Count count;
    std::optional<std::string> json;
    friend bool operator==(const Cells&, const Cells&) = default;
  };
  Cells cells() {
    return {session().stored_server_state->get() != nullptr, session().server_store_count->get(),
            session().stored_server_json->get()};
  }

};

TEST_F(AccountCopyStoreTest, FirstStoreFetchesThenPostsTheWholeObject) {
  hold(tables_with("1"));
  KoL::ConsoleCapture console;
  store_server_state(ref_, "wrote character/c");

  const Bar sent = bar();
  EXPECT_EQ(sent.fetches, 1);
  EXPECT_EQ(sent.sets, 1);
  EXPECT_EQ(console.lines(), (Lines{"INFO: stored settings on server (" + std::to_string(sent.text.size()) +
                                    " bytes.) because: wrote character/c"}));
  // The game's own members first, unchanged and in order, then the program's two.
  EXPECT_EQ(sent.text.substr(0, 61), R"({"pages":[[null,null,null,null,null,null,null,null,null,null,)");
  const JsonValue object = json(sent.text);
  EXPECT_EQ(member_names(object),
            (std::vector<std::string>{"pages", "whichpage", "quillane state", "quillane json state"}));
  EXPECT_EQ(KoL::write_json(object), sent.text); // written without blanks
  EXPECT_EQ(KoL::write_json(*object.find("quillane json state")->find("timestamp")),
            R"({"turnsplayed":4567,"writes":1})");
  EXPECT_EQ(KoL::write_json(*object.find("quillane state")->find("day")),
            R"({"ascension-day":"13-3","state":"fromList [(\"d\",\"[1]\")]"})");

  const std::vector<KoL::FormParams> forms = posts();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0], (KoL::FormParams{{"action", "set"},
                                        {"for", actionbar_client_id()},
                                        {"format", "json"},
                                        {"bar", sent.text},
                                        {"pwd", game_pwd}}));
  EXPECT_EQ(cells(), (Cells{true, {4567, 1}, sent.text}));
}

TEST_F(AccountCopyStoreTest, SendsOnlyWhenTheLastingTablesChanged) {
  hold(tables_with("1"));
  store_server_state(ref_, "first");
  struct Row {
    const char* name;
    std::function<void(StateTables&)> change;
    bool sends;
    Count count; // after the row
  };
  const Row rows[] = {
      {"same tables", [](StateTables&) {}, false, {4567, 1}},
      {"a fight value", [](StateTables& t) { t.day["fight.x"] = "2"; }, false, {4567, 1}},
      {"a session value", [](StateTables& t) { t.session["s"] = "2"; }, false, {4567, 1}},
      {"a request value", [](StateTables& t) { t.request["r"] = "2"; }, false, {4567, 1}},
      {"a character value", [](StateTables& t) { t.character["c"] = "2"; }, true, {4567, 2}},
      {"an ascension value", [](StateTables& t) { t.ascension["a"] = "1"; }, true, {4567, 3}},
      {"a day value", [](StateTables& t) { t.day["d"] = "[]"; }, true, {4567, 4}},
      {"a day value removed", [](StateTables& t) { t.day.erase("d"); }, true, {4567, 5}},
      {"the same day value again", [](StateTables&) {}, false, {4567, 5}},
  };
  int64_t sets = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StateTables tables = ref_.otherstuff.sessiondata.state_holder->get()->tables();
    row.change(tables);
    hold(tables);
    KoL::ConsoleCapture console;
    store_server_state(ref_, row.name);
    if (row.sends) ++sets;
    const Bar sent = bar();
    EXPECT_EQ(sent.fetches, 1); // the held object is sent back; never fetched again
    EXPECT_EQ(sent.sets, sets);
    EXPECT_EQ(console.lines().size(), row.sends ? 1u : 0u);
    EXPECT_EQ(session().server_store_count->get(), row.count);
    EXPECT_EQ(*json(sent.text).find("quillane json state")->find("timestamp")->find("writes")->as_integer(),
              row.count.second);
  }
}

TEST_F(AccountCopyStoreTest, NewTurnCountRestartsTheCopyCount) {
  hold(tables_with("1"));
  store_server_state(ref_, "first");
  game_->seed_account(R"({"turnsplayed": "4570"})");
  refresh_status();
  hold(tables_with("2"));
  store_server_state(ref_, "second");
  EXPECT_EQ(session().server_store_count->get(), (Count{4570, 1}));
  EXPECT_EQ(KoL::write_json(*json(bar().text).find("quillane json state")->find("timestamp")),
            R"({"turnsplayed":4570,"writes":1})");
}

TEST_F(AccountCopyStoreTest, MembersOfTheFetchedObjectKeptInOrderOwnMembersReplaced) {
  struct Row {
    const char* name;
    std::string fetched;
    std::vector<std::string> members;
  };
  const Row rows[] = {
      {"copy between two members", R"({"a":{"x":[1, 2.50]},"quillane state":"old","b":"\u00e9"})",
       {"a", "b", "quillane state", "quillane json state"}},
      {"two json copies", R"({"quillane json state":1,"z":null,"quillane json state":2})",
       {"z", "quillane state", "quillane json state"}},
      {"empty object", "{}", {"quillane state", "quillane json state"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    session().stored_server_json->set(std::nullopt); // as after the browser loaded the combat bar
    set_bar(row.fetched);
    hold(tables_with(row.name));
    store_server_state(ref_, "test");
    const JsonValue sent = json(bar().text);
    EXPECT_EQ(member_names(sent), row.members);
    EXPECT_EQ(std::count(row.members.begin(), row.members.end(), "quillane json state"), 1);
  }
  // Other members keep their values (the number as written, the escaped text as its UTF-8
  // bytes); the POSTed form shows the bytes sent.
  EXPECT_EQ(bar().fetches, 3);
  session().stored_server_json->set(std::nullopt);
  set_bar(rows[0].fetched);
  hold(tables_with("again"));
  store_server_state(ref_, "test");
  const KoL::FormParams last = posts().back();
  ASSERT_EQ(last.size(), 5u);
  const std::string& sent = last[3].second;
  EXPECT_TRUE(sent.starts_with("{\"a\":{\"x\":[1,2.50]},\"b\":\"\xc3\xa9\",\"quillane state\":")) << sent;
}

TEST_F(AccountCopyStoreTest, HeldObjectOfAnotherCharacterIsFetchedAgain) {
  hold(tables_with("1"));
  store_server_state(ref_, "first");
  std::string other = *session().stored_server_json->get();
  other.replace(other.find("\"Testplayer\""), 12, "\"Otherplayer\"");
  session().stored_server_json->set(other);
  set_bar(R"({"mine":1})");
  hold(tables_with("2"));
  store_server_state(ref_, "second");
  EXPECT_EQ(bar().fetches, 2);
  EXPECT_EQ(member_names(json(bar().text)), (std::vector<std::string>{"mine", "quillane state", "quillane json state"}));
}

TEST_F(AccountCopyStoreTest, FailuresSendNothingAndKeepTheCells) {
  hold(tables_with("1"));
  store_server_state(ref_, "first");
  struct Row {
    const char* name;
    std::function<KoL::RefType()> prepare; // returns the context to store with
    std::string failure;
  };
  const Row rows[] = {
      {"state not readable",
       [&] {
         KoL::RefType r = ref_;
         r.state_valid = false;
         return r;
       },
       "Internal error: Invalid state while trying to read"},
      {"fetched text is an array",
       [&] {
         session().stored_server_json->set(std::nullopt);
         set_bar("[1,2]");
         return ref_;
       },
       "Internal error: Invalid actionbar data: the answer is not a JSON object"},
      {"fetched text is not JSON",
       [&] {
         session().stored_server_json->set(std::nullopt);
         set_bar("{\"a\":");
         return ref_;
       },
       "Internal error: Invalid actionbar data: "},
      {"fetch while logged out",
       [&] {
         session().stored_server_json->set(std::nullopt);
         KoL::RefType r = ref_;
         r.otherstuff.connection.cookie = "PHPSESSID=nosuchsession";
         return r;
       },
       "Not logged in"},
      {"nothing loaded",
       [&] {
         KoL::RefType r = ref_;
         r.otherstuff.sessiondata.state_holder = KoL::make_shared_cell<std::shared_ptr<LoadedState>>();
         return r;
       },
       "Internal error: No character state is loaded"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hold(tables_with(row.name));
    const KoL::RefType r = row.prepare();
    const Cells before = cells();
    KoL::ConsoleCapture console;
    const std::string failure = failure_of([&] { store_server_state(r, "test"); });
    EXPECT_EQ(failure.substr(0, row.failure.size()), row.failure);
    EXPECT_TRUE(console.lines().empty());
    EXPECT_EQ(bar().sets, 1);
    EXPECT_EQ(cells(), before);
    EXPECT_EQ(session().server_store_count->get(), (Count{4567, 1}));
  }
}

TEST_F(AccountCopyStoreTest, RefusedPostChangesNoCellAndTheNextStoreSendsAgain) {
  hold(tables_with("1"));
  store_server_state(ref_, "first");
  // The POST loads a fresh status behind it; let that load end before the token changes,
  // or it could already carry the new token.
  session().apistatus_mv->get()->read();
  const Cells before = cells();
  // The game's form token changed: the POST lands on the login page.
  game_->seed_account(R"({"pwd": "fedcba9876543210fedcba9876543210"})");
  hold(tables_with("2"));
  KoL::ConsoleCapture console;
  EXPECT_EQ(failure_of([&] { store_server_state(ref_, "second"); }), "Not logged in");
  EXPECT_TRUE(console.lines().empty());
  EXPECT_EQ(cells(), before);
  EXPECT_EQ(bar().sets, 1);
  // The POST refreshed the status behind it, so the next store carries the new token.
  store_server_state(ref_, "third");
  EXPECT_EQ(bar().sets, 2);
  EXPECT_EQ(bar().fetches, 1);
  EXPECT_EQ(session().server_store_count->get(), (Count{4567, 2}));
  EXPECT_EQ(console.lines().size(), 1u);
}

TEST_F(AccountCopyStoreTest, OverlappingStoresOfOneSessionRunOneAtATime) {
  hold(tables_with("1"));
  game_->set_fault("delay", "0.2"); // each answer waits, so the stores would overlap
  KoL::ConsoleCapture console;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { store_server_state(ref_, "same tables"); });
  for (std::thread& t : threads) t.join();
  game_->clear_fault("delay");
  // The second found the first's copy of the same tables and sent nothing.
  EXPECT_EQ(bar().fetches, 1);
  EXPECT_EQ(bar().sets, 1);
  EXPECT_EQ(console.lines().size(), 1u);
  EXPECT_EQ(session().server_store_count->get(), (Count{4567, 1}));
}

} // namespace
