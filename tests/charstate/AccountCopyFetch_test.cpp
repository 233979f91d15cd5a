// Fetching and merging the account copy against the game-server double: the fetch address,
// an object without a copy, invalid answers with their lines and dump file, the recency
// rule and the nested loads (console lines, held tables, stored tables), the failures
// that leave everything unchanged, and the enumeration of held names.
#include "charstate/AccountCopyFetch.hpp"

#include "KoL/Console.hpp"
#include "KoL/FastQueue.hpp"
#include "KoL/Http.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"
#include "charstate/StateTables.hpp"
#include "server/DatabaseOwners.hpp"
#include "sqlite/SQLite3Modded.hpp"

#include "support/FakeGame.hpp"
#include "support/StateSession.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace CharState;
using namespace std::chrono_literals;
using testsupport::FakeGame;
using testsupport::failure_of;
using Lines = std::vector<std::string>;

// The double's account: Testplayer, ascensions "12" (ascension 13), day 3, 4567 turns.
const char* const stamp_name = "turnsplayed last state change";

// Gives the text as a quoted, escaped JSON string, ready to be spliced between raw string pieces.
// The table notation itself contains quotes, so pasting it in without this step would break the
// surrounding JSON.
std::string q(const std::string& text) { return KoL::write_json(KoL::JsonValue::string(text)); }

// A combat-bar object holding a copy with the given identity; an absent turn count leaves
// "timestamp" out.
std::string bar_with_copy(const std::string& name, const std::string& ascension, const std::string& ascension_day,
                          const std::optional<std::string>& turns, const std::string& character_state = "") {
  // An empty argument selects the default table, so a caller cannot ask for an empty character
  // text this way. The default's stamp of 4000 differs on purpose from the "4600" the rows use as
  // timestamp: a test can tell the copy's table from the copy's turn count.
  const std::string character = character_state.empty()
                                    ? KoL::to_notation(StateTable{{"c", "server"}, {stamp_name, "4000"}})
                                    : character_state;
  // A state is a text inside the JSON, not a nested object: to_notation turns the table into text
  // and q makes that text a JSON string. The merge therefore has to decode twice, once as JSON and
  // once as table notation.
  std::string copy = R"({"character":{"name":)" + q(name) + R"(,"state":)" + q(character) + "}," +
                     R"("ascension":{"ascension":)" + q(ascension) + R"(,"state":)" +
                     q(KoL::to_notation(StateTable{{"a2", "server"}})) + "}," + R"("day":{"ascension-day":)" +
                     q(ascension_day) + R"(,"state":)" + q(KoL::to_notation(StateTable{{"d2", "server"}})) + "}";
  // The piece starts with its own comma, which is valid only because the day object comes before
  // it. With no turn count the copy is still well-formed JSON.
  if (turns) copy += R"(,"timestamp":{"turnsplayed":)" + q(*turns) + "}";
  copy += "}";
  return R"({"pages":[[null]],"quillane state":)" + copy + R"(,"whichpage":0})";
}

// Builds the held side of a merge. The ascension and day names ("a", "d") differ from the copy's
// ("a2", "d2"), so a merge that mixed two tables instead of replacing one would leave both names
// behind and fail the comparison.
StateTables local_tables(const std::optional<std::string>& stamp) {
  StateTables tables;
  tables.request = {{"r", "1"}};
  tables.session = {{"s", "1"}};
  tables.character = {{"c", "local"}};
  // Without a stamp the name is missing from the table altogether, which the console lines show as
  // Nothing; a stamp of "4600" shows as Just "4600".
  if (stamp) tables.character[stamp_name] = *stamp;
  tables.ascension = {{"a", "local"}};
  tables.day = {{"d", "local"}, {"fight.x", "1"}};
  return tables;
}

// These three are what a loaded level must hold afterwards. They repeat the tables written by
// bar_with_copy, so a change there needs the same change here.
const StateTable server_character = {{"c", "server"}, {stamp_name, "4000"}};
const StateTable server_ascension = {{"a2", "server"}};
const StateTable server_day = {{"d2", "server"}};

// Joins a game session to an in-memory state database that is reached through its owner's submit.
// The tests follow the same route for their own queries, so they look at the database the code
// under test wrote to.
class AccountCopyFetchTest : public testsupport::GameSessionTest {
protected:
  // The submit function goes into ref_ before the status refresh. A fatal failure in the refresh
  // ends SetUp, and GoogleTest then skips the test body, so no test runs on a half-made session.
  void SetUp() override {
    reset_game();
    owner_ = std::make_shared<Server::DatabaseOwner>("vrn:dbstatechan", Database::open(":memory:"),
                                                      Server::state_database_kind().linger);
    start_session();
    ref_.otherstuff.sessiondata.statedb_submit = testsupport::submit_to(owner_);
    ASSERT_NO_FATAL_FAILURE(testsupport::refresh_status(ref_));
  }
  void TearDown() override { owner_->drain_for(5s); }

  // Sends the text unparsed, so a test can also plant an answer that is not JSON.
  void set_bar(const std::string& text) { game_->control("POST", "/actionbar", text); }

  // Rows of a query run on the owner thread, each as "name=value".
  Lines rows(const std::string& sql) {
    // The mailbox is shared and the query text is copied into the task. If the wait below gives
    // up, this function returns by exception while the task may still run later, and both must
    // outlive the call for that.
    auto box = std::make_shared<KoL::Mailbox<Lines>>();
    owner_->submit([box, sql](Database::Database& db) {
      Lines out;
      // A failure, such as a table that does not exist, becomes an ordinary row. The caller then
      // sees a readable mismatch at once instead of waiting out the full five seconds. Queries
      // must select two columns without nulls, since both are dereferenced.
      try {
        for (const KoL::DbRow& row : KoL::do_db_query(db, sql)) out.push_back(*row[0] + "=" + *row[1]);
      } catch (...) {
        out.push_back("query failed");
      }
      box->put(out);
    });
    std::optional<Lines> out = box->take_for(5s);
    if (!out) throw std::runtime_error("query did not answer");
    return *out;
  }
  // The fixed order lets the rows be compared directly with a held table listed by as_rows.
  Lines table_rows(const std::string& table) { return rows("SELECT name, value FROM " + table + " ORDER BY name"); }
  // An empty answer means that nothing was ever created in the database, which is stronger than
  // finding empty tables.
  Lines table_names() { return rows("SELECT name, type FROM sqlite_master ORDER BY name"); }

  std::shared_ptr<Server::DatabaseOwner> owner_;
};

TEST(ClientIdentification, ForValueAndFetchAddress) {
  // A tag set in the developer's environment could replace the default maker name expected below.
  unsetenv("QUILLANE_CLIENT_MAKER_TAG");
  const std::string version = KoL::quillane_version_number();
  EXPECT_EQ(actionbar_client_id(), "quillane " + version + " by quillane-devs");
  // The address carries the same identification with its spaces written as plus signs.
  EXPECT_EQ(actionbar_fetch_address(),
            "/actionbar.php?action=fetch&for=quillane+" + version + "+by+quillane-devs&format=json");
}

TEST_F(AccountCopyFetchTest, ObjectWithoutCopyChangesNothing) {
  hold(local_tables(std::nullopt));
  // Comparing the shared pointers later checks identity: even a new state with equal contents
  // would count as a change.
  const std::shared_ptr<LoadedState> before = held();
  KoL::ConsoleCapture console;
  // No value means that the object had no copy. A copy from which no level is taken gives the text
  // ["Nothing"] instead, so callers can tell the two apart.
  EXPECT_EQ(fetch_server_state(ref_), std::nullopt);
  EXPECT_TRUE(console.lines().empty());
  EXPECT_EQ(held(), before);
  EXPECT_TRUE(table_names().empty()); // no table written
  EXPECT_NE(game_->actionbar().find(R"("fetches": 1)"), std::string::npos) << game_->actionbar();
  // The one fetch is a GET of the exact address.
  bool seen = false;
  // The closing quote is part of the searched text, so an address with anything after the expected
  // end does not match.
  for (const std::string& record : game_->requests())
    if (record.find(R"("target": ")" + game_->base_url() + actionbar_fetch_address() + "\"") != std::string::npos)
      seen = true;
  EXPECT_TRUE(seen);
}

TEST_F(AccountCopyFetchTest, InvalidAnswerPrintsAdviceDumpsTheBodyAndFails) {
  // The process number keeps test programs running at the same time out of each other's directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("acfetch-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path previous = std::filesystem::current_path();
  // The dump is written under a bare name into the working directory, so the test moves there
  // first.
  std::filesystem::current_path(dir);
  struct Row {
    const char* name;
    std::string body;
    std::string first_line;
  };
  // The first body fails in the parser, the second parses but has the wrong type. Only a prefix of
  // the first line is compared, as the parser's own wording follows it in the first row.
  const Row rows[] = {
      {"not JSON", "{\"pages\": [1,", "ERROR: Invalid actionbar data: "},
      {"JSON array", "[1,2]", "ERROR: Invalid actionbar data: the answer is not a JSON object"},
  };
  hold(local_tables(std::nullopt));
  const std::shared_ptr<LoadedState> before = held();
  for (const Row& row : rows) {
    set_bar(row.body);
    KoL::ConsoleCapture console;
    EXPECT_EQ(failure_of([&] { fetch_server_state(ref_); }), "Error loading state") << row.name;
    const Lines lines = console.lines();
    // Must stop the test on failure, because the checks below index four lines.
    ASSERT_EQ(lines.size(), 4u) << row.name;
    EXPECT_EQ(lines[0].substr(0, row.first_line.size()), row.first_line) << row.name;
    // Some detail has to follow the fixed prefix; an empty reason would pass the prefix check of
    // the first row.
    EXPECT_GT(lines[0].size(), std::string("ERROR: Invalid actionbar data: ").size()) << row.name;
    EXPECT_EQ(lines[1], "  Your server data was most likely corrupted by a buggy GreaseMonkey script.");
    EXPECT_EQ(lines[2],
              "  To reset it, first turn on the combat bar by going to KoL options -> Combat -> Enable Combat Bar.");
    EXPECT_EQ(lines[3], "  Then, fight a monster, drag some skills onto the combat bar, win the fight, and log out. "
                        "That should fix it.");
    // The second body (5 bytes) is shorter than the first (13 bytes), so this also shows that a
    // new dump replaces the old one: appended text or a leftover tail would differ.
    std::ifstream dump(dir / "DEBUG-invalid-actionbar-data.json", std::ios::binary);
    std::stringstream contents;
    contents << dump.rdbuf();
    EXPECT_EQ(contents.str(), row.body) << row.name;
    EXPECT_EQ(held(), before) << row.name;
  }
  // Leave the directory before deleting it, so that later tests do not start in one that no longer
  // exists.
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(table_names().empty());
}

// The dump holds the character's stored values: owner-only whatever the umask, and a
// symlink planted at its name is replaced, not written through.
TEST_F(AccountCopyFetchTest, InvalidAnswerDumpIsPrivateAndReplacesASymlink) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("acfetch-mode-" + std::to_string(getpid()));
  // Process numbers are reused; a link left by an earlier run would make create_symlink throw.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  const fs::path victim = dir / "victim.txt";
  { std::ofstream(victim) << "untouched"; }
  fs::create_symlink(victim, dir / "DEBUG-invalid-actionbar-data.json");
  // Under 022 an ordinary file creation gives 0644, so the 0600 below must come from the writing
  // code. With an inherited umask of 077 the check could pass by accident.
  const mode_t saved_umask = ::umask(022);
  hold(local_tables(std::nullopt));
  set_bar("[1,2]");
  {
    KoL::ConsoleCapture console;
    EXPECT_EQ(failure_of([&] { fetch_server_state(ref_); }), "Error loading state");
  }
  ::umask(saved_umask);
  const fs::path dump = dir / "DEBUG-invalid-actionbar-data.json";
  // This check has to accompany the mode check, because stat follows links and would report the
  // victim's mode if the link were still there.
  EXPECT_FALSE(fs::is_symlink(dump));
  struct stat info {};
  ASSERT_EQ(::stat(dump.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(dump, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  EXPECT_EQ(contents.str(), "[1,2]");
  std::ifstream victim_in(victim);
  std::string victim_text;
  std::getline(victim_in, victim_text);
  EXPECT_EQ(victim_text, "untouched");
  fs::current_path(previous);
  fs::remove_all(dir);
}

TEST_F(AccountCopyFetchTest, RecencyAndNestedLoads) {
  const StateTable local_character = local_tables(std::nullopt).character;
  // Recency comes first: a copy's count of 4600 is accepted against a local 4600 and refused
  // against 4601. A missing or non-numeric local stamp accepts any count, even "soon", because
  // nothing is compared. A copy without a timestamp is not loaded.
  struct Row {
    const char* name;
    std::string bar;
    std::optional<std::string> stamp; // local turn stamp
    std::string result;
    Lines lines; // before "INFO: stored loaded settings in database."
    bool character, ascension, day; // which tables come from the copy
  };
  const std::string recent_nothing = "INFO: server settings are recent (\"4600\",Nothing)";
  // A level's line is printed before its identity is checked, so the lines can reach one level
  // further than the result: another character's copy still prints the character line but loads
  // nothing.
  const Lines all_levels = {"  loading character state", "  loading ascension state", "  loading day state"};
  const auto with = [](Lines first, const Lines& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  // The levels nest, and the first mismatch ends the walk. The name is compared exactly, so
  // "testplayer" fails. The ascension is compared as a number and the day as text: "013" equals
  // 13, but "013-3" is not "13-3", which leaves character and ascension loaded and the day local.
  const Row rows[] = {
      {"no stamp: recent, full match", bar_with_copy("Testplayer", "13", "13-3", "4600"), std::nullopt,
       R"(["character","ascension","day"])", with({recent_nothing}, all_levels), true, true, true},
      {"stamp not a number counts as absent", bar_with_copy("Testplayer", "13", "13-3", "4600"), "abc",
       R"(["character","ascension","day"])",
       with({"INFO: server settings are recent (\"4600\",Just \"abc\")"}, all_levels), true, true, true},
      {"equal counts are recent", bar_with_copy("Testplayer", "13", "13-3", "4600"), "4600",
       R"(["character","ascension","day"])",
       with({"INFO: server settings are recent (\"4600\",Just \"4600\")"}, all_levels), true, true, true},
      {"older copy", bar_with_copy("Testplayer", "13", "13-3", "4600"), "4601", R"(["Nothing"])",
       {"WARNING: server settings are old (\"4600\",Just \"4601\")"}, false, false, false},
      {"no timestamp", bar_with_copy("Testplayer", "13", "13-3", std::nullopt), "1", R"(["Nothing"])",
       {"INFO: no turnsplayed timestamp for server settings"}, false, false, false},
      {"another character", bar_with_copy("testplayer", "13", "13-3", "4600"), std::nullopt, R"(["Nothing"])",
       {recent_nothing, "  loading character state"}, false, false, false},
      {"ascension with a leading zero matches, its day text does not", bar_with_copy("Testplayer", "013", "013-3", "4600"),
       std::nullopt, R"(["character","ascension"])", with({recent_nothing}, all_levels), true, true, false},
      {"another ascension", bar_with_copy("Testplayer", "12", "12-3", "4600"), std::nullopt, R"(["character"])",
       {recent_nothing, "  loading character state", "  loading ascension state"}, true, false, false},
      {"ascension text not a number", bar_with_copy("Testplayer", "x13", "13-3", "4600"), std::nullopt,
       R"(["character"])", {recent_nothing, "  loading character state", "  loading ascension state"}, true, false,
       false},
      {"another day of the run", bar_with_copy("Testplayer", "13", "13-4", "4600"), std::nullopt,
       R"(["character","ascension"])", with({recent_nothing}, all_levels), true, true, false},
      {"server count not a number without a local stamp", bar_with_copy("Testplayer", "13", "13-3", "soon"),
       std::nullopt, R"(["character","ascension","day"])",
       with({"INFO: server settings are recent (\"soon\",Nothing)"}, all_levels), true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Held tables are reset for each row, but the database is not. After a row that loaded the
    // copy, the "older copy" row must store the local tables again with no server rows left, so
    // the loop also tests that storing replaces old contents.
    StateTables local = local_tables(row.stamp);
    hold(local);
    set_bar(row.bar);
    KoL::ConsoleCapture console;
    EXPECT_EQ(fetch_server_state(ref_), row.result);
    // The stored line is expected in the ["Nothing"] rows too: the tables are written even when no
    // level was taken from the copy.
    EXPECT_EQ(console.lines(), with(row.lines, {"INFO: stored loaded settings in database."}));

    const StateTables& now = held()->tables();
    // The key stays that of the logged-in character, also when the copy names ascension "12" or
    // "013".
    EXPECT_EQ(held()->key(), (StateKey{"Testplayer", 13, 3, KoL::get_md5(sessid_)}));
    EXPECT_EQ(now.request, local.request);
    EXPECT_EQ(now.session, local.session);
    // A loaded table is taken over whole, including its own stamp of 4000; the copy's timestamp of
    // 4600 is not written into it.
    EXPECT_EQ(now.character, row.character ? server_character : local.character);
    EXPECT_EQ(now.ascension, row.ascension ? server_ascension : local.ascension);
    EXPECT_EQ(now.day, row.day ? server_day : local.day); // the local fight value goes too

    // The database holds exactly the held lasting tables.
    const auto as_rows = [](const StateTable& table) {
      Lines out;
      for (const auto& [name, value] : table) out.push_back(name + "=" + value);
      return out;
    };
    EXPECT_EQ(table_rows("character"), as_rows(now.character));
    // The table names carry the key's numbers: ascension 13, and day 3 of ascension 13.
    EXPECT_EQ(table_rows("ascension_13"), as_rows(now.ascension));
    EXPECT_EQ(table_rows("day_13_3"), as_rows(now.day));
  }
}

TEST_F(AccountCopyFetchTest, FailedMergeChangesNothingAndStoresNothing) {
  // Takes the copy as raw JSON, for shapes that bar_with_copy cannot produce.
  const auto bar_of_copy = [](const std::string& copy) { return R"({"quillane state":)" + copy + "}"; };
  struct Row {
    const char* name;
    std::string bar;
    std::optional<std::string> stamp;
    std::string failure;
    Lines lines;
  };
  // One message serves every wrong shape. The row with a valid timestamp beside a stray text still
  // expects no console line, so the whole copy is checked before recency is judged.
  const std::string shape = "Internal error: Invalid server state: the stored copy is not an object of objects of texts";
  // The expected lines show how far the merge got. In the last row character and ascension already
  // match and parse when the day fails, yet the held state must stay the same, so levels may not
  // be put in place one by one. "fromList [] extra" begins with a valid table and fails because of
  // the text after it. "soon" fails here because a local stamp of "10" forces a comparison.
  const Row rows[] = {
      {"turn count as a number", bar_of_copy(R"({"timestamp":{"turnsplayed":4600}})"), std::nullopt, shape, {}},
      {"copy is a text", bar_of_copy(R"("fromList []")"), std::nullopt, shape, {}},
      {"text directly under the copy", bar_of_copy(R"({"timestamp":{"turnsplayed":"1"},"x":"y"})"), std::nullopt,
       shape, {}},
      {"nested array", bar_of_copy(R"({"character":{"name":["Testplayer"]}})"), std::nullopt, shape, {}},
      {"timestamp without turnsplayed", bar_of_copy(R"({"timestamp":{}})"), std::nullopt,
       "Internal error: Invalid server state: missing timestamp.turnsplayed", {}},
      {"server count not a number with a local stamp", bar_with_copy("Testplayer", "13", "13-3", "soon"), "10",
       "Internal error: Invalid server state: turnsplayed is not a whole number: \"soon\"", {}},
      {"no character object", bar_of_copy(R"({"timestamp":{"turnsplayed":"1"}})"), std::nullopt,
       "Internal error: Invalid server state: missing character",
       {"INFO: server settings are recent (\"1\",Nothing)", "  loading character state"}},
      {"character state not a table",
       bar_with_copy("Testplayer", "13", "13-3", "4600", "fromList [] extra"), std::nullopt,
       "Internal error: Invalid server state: the character state is not one table",
       {"INFO: server settings are recent (\"4600\",Nothing)", "  loading character state"}},
      {"day object without ascension-day",
       bar_of_copy(R"({"timestamp":{"turnsplayed":"1"},"character":{"name":"Testplayer","state":"fromList []"},)"
                   R"("ascension":{"ascension":"13","state":"fromList []"},"day":{"state":"fromList []"}})"),
       std::nullopt, "Internal error: Invalid server state: missing day.ascension-day",
       {"INFO: server settings are recent (\"1\",Nothing)", "  loading character state", "  loading ascension state",
        "  loading day state"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hold(local_tables(row.stamp));
    const std::shared_ptr<LoadedState> before = held();
    set_bar(row.bar);
    KoL::ConsoleCapture console;
    EXPECT_EQ(failure_of([&] { fetch_server_state(ref_); }), row.failure);
    EXPECT_EQ(console.lines(), row.lines);
    EXPECT_EQ(held(), before);
  }
  // One check after the loop is enough: the database lasts through all rows, so a table made by
  // any of them would still be listed.
  EXPECT_TRUE(table_names().empty());
}

TEST_F(AccountCopyFetchTest, PageLoadFailuresPassThrough) {
  hold(local_tables(std::nullopt));
  // The cookie is changed in a copy, so the fixture's own context keeps its valid session.
  KoL::RefType logged_out = ref_;
  logged_out.otherstuff.connection.cookie = "PHPSESSID=nosuchsession";
  KoL::ConsoleCapture console;
  // The page's own failure must arrive unchanged. Turning it into "Error loading state" with the
  // reset advice would blame the stored data for a lost login.
  EXPECT_EQ(failure_of([&] { fetch_server_state(logged_out); }), "Not logged in");
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(AccountCopyFetchTest, MergeNeedsReadableLoadedState) {
  // The copy lacks a character object on purpose. Getting the state failures below rather than
  // "missing character" shows that the held state is checked before the levels are read.
  const KoL::JsonValue copy = KoL::parse_json(R"({"timestamp":{"turnsplayed":"1"}})").value();
  EXPECT_EQ(failure_of([&] { merge_server_state(ref_, copy); }), "Internal error: No character state is loaded");
  hold(local_tables(std::nullopt));
  // Tables are held by now, so only the flag can cause this failure.
  KoL::RefType unreadable = ref_;
  unreadable.state_valid = false;
  EXPECT_EQ(failure_of([&] { merge_server_state(unreadable, copy); }),
            "Internal error: Invalid state while trying to read");
}

TEST_F(AccountCopyFetchTest, MergeAloneReplacesOnlyTheMatchedLevelsInMemory) {
  hold(local_tables(std::nullopt));
  // Ascension "12" does not match the running 13, so the walk ends there and the absent day object
  // is not an error. The same absence would matter only after a matching ascension.
  const KoL::JsonValue copy =
      KoL::parse_json(R"({"timestamp":{"turnsplayed":"1"},"character":{"name":"Testplayer","state":"fromList []"},)"
                      R"("ascension":{"ascension":"12","state":"fromList []"}})")
          .value();
  KoL::ConsoleCapture console;
  // The merge gives the level names as a list; fetch_server_state returns the same result as JSON
  // text.
  EXPECT_EQ(merge_server_state(ref_, copy), (MergeResult{"character"}));
  // "fromList []" is a valid empty table: a matching level with no values clears the local ones,
  // unlike a level that does not match.
  EXPECT_TRUE(held()->tables().character.empty());
  EXPECT_EQ(held()->tables().session, local_tables(std::nullopt).session);
  EXPECT_EQ(held()->tables().ascension, local_tables(std::nullopt).ascension);
  EXPECT_TRUE(table_names().empty()); // the merge alone writes nothing
}

TEST_F(AccountCopyFetchTest, EnumerateListsNamesWithoutValues) {
  StateTables tables = local_tables("7");
  tables.request.clear();
  // The names are put in out of order, with a byte above 127. The expected order compares bytes as
  // unsigned, so "\xff" comes last; a signed comparison would put it first.
  tables.session = {{"z", "1"}, {"A", "2"}, {"\xff", "3"}, {"a", "4"}};
  hold(tables);
  using Names = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // The emptied request table is still listed, with no names, so the five levels keep their
  // places.
  EXPECT_EQ(enumerate_state(ref_), (Names{{"request", {}},
                                          {"session", {"A", "a", "z", "\xff"}},
                                          {"character", {"c", stamp_name}},
                                          {"ascension", {"a"}},
                                          {"day", {"d", "fight.x"}}}));
  KoL::RefType unreadable = ref_;
  unreadable.state_valid = false;
  EXPECT_EQ(failure_of([&] { enumerate_state(unreadable); }), "Internal error: Invalid state while trying to read");
  // This empties the holder that the session shares, so it has to come after the checks that need
  // held tables. The flag is still valid here, which gives the other failure text.
  ref_.otherstuff.sessiondata.state_holder->set(nullptr);
  EXPECT_EQ(failure_of([&] { enumerate_state(ref_); }), "Internal error: No character state is loaded");
}

} // namespace
