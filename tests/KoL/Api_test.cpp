// The game status record without a server: ApiInfo fields read one by one, inventory pairs,
// the exact api.php and whois query texts, and the mapping of a finished status page to
// its outcome.
#include "KoL/Api.hpp"

#include "KoL/ApiStatus.hpp"
#include "KoL/PageRequest.hpp"
#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace KoL {
namespace {

// Takes bare JSON members without the outer braces: `"pwd": "tok"` becomes `{"status": {"pwd":
// "tok"}, "inventory": {}}`. An empty string gives an empty status object.
JsonRef answer_of(const std::string& status_members) {
  auto parsed = parse_json(R"({"status": {)" + status_members + R"(}, "inventory": {}})");
  // A typo in a row's JSON raises a plain runtime_error, which no QuillaneException handler here
  // takes, so it fails the test instead of passing as an expected "fail: " result.
  if (!parsed) throw std::runtime_error("bad JSON in test");
  return std::make_shared<const JsonValue>(std::move(parsed).value());
}

// The field's value as text, or "fail: " + the failure's text.
template <typename F>
std::string read_field(F&& read) {
  // Only QuillaneException becomes text. Anything else escapes and fails the test, so a row can't
  // pass on an unrelated exception.
  try {
    std::ostringstream out;
    // Streaming gives text and integer fields one common form, so one table can hold the expected
    // values of both.
    out << read();
    return out.str();
  } catch (const QuillaneException& e) {
    return std::string("fail: ") + e.what();
  }
}

TEST(ApiInfo, FieldsAreReadOneByOne) {
  // Mixes numbers and number texts on purpose: `daysthisrun` is a text here while its neighbours
  // are numbers, and both forms have to read.
  const std::string good = R"("name": "Bob", "turnsplayed": 10, "ascensions": 0, "daysthisrun": "2", "pwd": "abc")";
  struct Row {
    const char* name;
    std::string members;
    std::string field;
    std::string expected;
  };
  // `ascension` is the `ascensions` count plus one: 0 reads as 1, "12" as 13, and the lowest
  // 64-bit value as -9223372036854775807. That is why 9223372036854775806 is the largest count
  // that still reads; one more has no successor in the range and must fail rather than wrap.
  // `turnsplayed` has no such step, so it reads the top value itself.
  const Row rows[] = {
      {"ascensions 0", good, "ascension", "1"},
      {"ascensions as text", R"("ascensions": "12")", "ascension", "13"},
      {"number with a fraction of zero", R"("turnsplayed": 1234.0)", "turnsplayed", "1234"},
      {"half rounds to even", R"("turnsplayed": 2.5)", "turnsplayed", "2"},
      {"days as text", good, "daysthisrun", "2"},
      {"boolean number", R"("name": "Bob", "turnsplayed": true)", "turnsplayed",
       "fail: Internal error: Error parsing API number turnsplayed"},
      {"name beside a bad number", R"("name": "Bob", "turnsplayed": true)", "name", "Bob"},
      {"missing pwd", R"("name": "Bob", "turnsplayed": 1, "ascensions": 1, "daysthisrun": 1)", "pwd",
       "fail: Internal error: Error parsing API text pwd"},
      {"missing pwd, days still read", R"("daysthisrun": 4)", "daysthisrun", "4"},
      {"name not a text", R"("name": 5)", "name", "fail: Internal error: Error parsing API text name"},
      {"number text that does not read", R"("ascensions": "twelve")", "ascension", "fail: Internal error: "},
      {"pwd", good, "pwd", "abc"},
      // Number edge cases: the ends of the 64-bit range, as numbers and as texts.
      {"ascensions one below the top", R"("ascensions": 9223372036854775806)", "ascension", "9223372036854775807"},
      {"ascensions at the top has no next", R"("ascensions": 9223372036854775807)", "ascension",
       "fail: Internal error: API number out of range: ascensions 9223372036854775807"},
      {"ascensions at the top, as text", R"("ascensions": "9223372036854775807")", "ascension",
       "fail: Internal error: API number out of range: ascensions 9223372036854775807"},
      {"ascensions at the bottom", R"("ascensions": -9223372036854775808)", "ascension", "-9223372036854775807"},
      {"ascensions past the top", R"("ascensions": 9223372036854775808)", "ascension",
       "fail: Internal error: API number out of range: "},
      {"ascensions past the top, as text", R"("ascensions": "9223372036854775808")", "ascension",
       "fail: Internal error: "},
      {"ascensions with an exponent", R"("ascensions": 1e30)", "ascension",
       "fail: Internal error: API number out of range: "},
      {"turns at the top still read", R"("turnsplayed": 9223372036854775807)", "turnsplayed",
       "9223372036854775807"},
  };
  for (const auto& row : rows) {
    // Built outside `read_field`, so a record with a bad or missing member must still be
    // constructed without throwing; the failure belongs to the read of that one field.
    const ApiInfo info = api_info_from_status(answer_of(row.members));
    std::string got;
    // A row whose `field` matches none of these names leaves `got` empty and fails the comparison,
    // since no row expects an empty text.
    if (row.field == "name") got = read_field([&] { return info.name(); });
    if (row.field == "turnsplayed") got = read_field([&] { return info.turnsplayed(); });
    if (row.field == "ascension") got = read_field([&] { return info.ascension(); });
    if (row.field == "daysthisrun") got = read_field([&] { return info.daysthisrun(); });
    if (row.field == "pwd") got = read_field([&] { return info.pwd(); });
    // Compares only as many characters as the row expects, so a row may stop at "fail: Internal
    // error: " and leave the rest of the message open.
    EXPECT_EQ(got.substr(0, row.expected.size()), row.expected) << row.name;
  }
}

TEST(ApiInfo, StatusThatIsNoObjectFailsEveryField) {
  auto parsed = parse_json(R"({"status": [1]})");
  // The conversion itself must accept a status that is an array; it stands outside EXPECT_THROW,
  // so only the field reads below may fail.
  const ApiInfo info = api_info_from_status(std::make_shared<const JsonValue>(std::move(parsed).value()));
  EXPECT_THROW(info.name(), QuillaneException);
  EXPECT_THROW(info.ascension(), QuillaneException);
}

TEST(ApiInventory, PairsInTheOrderOfTheAnswer) {
  struct Row {
    const char* name;
    const char* inventory;
    std::vector<std::pair<int64_t, int64_t>> expected;
    bool fails;
  };
  // Item ids are JSON member names, hence always texts that must read as numbers, while a count
  // may be a number or a number text. Rows with `fails` set leave `expected` empty, and it is not
  // compared.
  const Row rows[] = {
      {"number and text counts", R"({"1": 3, "25": "7"})", {{1, 3}, {25, 7}}, false},
      {"empty", "{}", {}, false},
      {"name not a number", R"({"x": 1})", {}, true},
      {"count neither number nor text", R"({"1": true})", {}, true},
  };
  for (const auto& row : rows) {
    auto parsed = parse_json(row.inventory);
    ASSERT_TRUE(parsed) << row.name;
    if (row.fails) {
      EXPECT_THROW(inventory_counts_of(parsed.value()), QuillaneException) << row.name;
    } else {
      // Vector equality checks the order of the pairs as well as their values.
      EXPECT_EQ(inventory_counts_of(parsed.value()), row.expected) << row.name;
    }
  }
}

TEST(ApiQueries, ExactTexts) {
  // A maker tag set in the developer's own environment would otherwise replace "quillane-devs" in
  // the expected texts.
  unsetenv("QUILLANE_CLIENT_MAKER_TAG");
  const std::string client = "for=quillane+" + quillane_version_number() + "+by+quillane-devs";
  EXPECT_EQ(api_status_query().text(), "/api.php?what=status,inventory&" + client + "&format=json");
  EXPECT_EQ(api_item_query(4321), "/api.php?what=item&" + client + "&format=json&id=4321");
  EXPECT_EQ(api_item_query(-5), "/api.php?what=item&" + client + "&format=json&id=-5");
  // The space in the name and the one after `/whois` both become "+", while the slash stays
  // unescaped.
  EXPECT_EQ(whois_query("0123abc", "Some Player"), "/submitnewchat.php?pwd=0123abc&graf=/whois+Some+Player");
}

// The status query is kept per thread while the maker tag stays: a changed tag is in the
// next query at once, and going back to a tag seen before gives its query again.
TEST(ApiQueries, StatusQueryFollowsAChangedMakerTag) {
  struct Step {
    const char* tag; // nullptr: the variable unset
    const char* by;
  };
  // The order matters. Each repeated neighbour asks again under an unchanged tag, each change must
  // show in the very next query, and the last step returns to the unset state seen at the start.
  const Step steps[] = {
      {nullptr, "quillane-devs"}, {nullptr, "quillane-devs"}, {"someone", "someone"},
      {"someone", "someone"},     {"two words", "two+words"},  {nullptr, "quillane-devs"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.tag ? step.tag : "(unset)");
    if (step.tag) {
      // The final 1 lets setenv overwrite; with 0 the "two words" step would still see "someone".
      setenv("QUILLANE_CLIENT_MAKER_TAG", step.tag, 1);
    } else {
      unsetenv("QUILLANE_CLIENT_MAKER_TAG");
    }
    EXPECT_EQ(api_status_query().text(), "/api.php?what=status,inventory&for=quillane+" + quillane_version_number() +
                                             "+by+" + step.by + "&format=json");
  }
  // The environment belongs to the whole process, so the tag is cleared for the tests that run
  // after this one.
  unsetenv("QUILLANE_CLIENT_MAKER_TAG");
}

TEST(ApiStatusPage, FinalPathDecidesTheOutcome) {
  struct Row {
    const char* name;
    const char* uri;
    const char* body;
    const char* expected; // the failure's text, or "" for a status object
    const char* console;  // the one console line, or ""
  };
  // Afterlife, login and maintenance pages fail without a console line; only an unexpected page
  // also logs a warning. Their bodies are empty, so the outcome has to come from the path.
  const Row rows[] = {
      {"status object", "http://g/api.php?what=status", R"({"status": {}})", "", ""},
      {"afterlife", "http://g/afterlife.php", "", "In valhalla", ""},
      {"login", "http://g/login.php?x=1", "", "Not logged in", ""},
      {"maintenance", "http://g/maint.php", "", "Not logged in", ""},
      {"other page", "http://g/charpane.php", "", "Error loading URL: /api.php, received: http://g/charpane.php",
       "WARNING: got uri: http://g/charpane.php when raw-getting API"},
  };
  for (const auto& row : rows) {
    ConsoleCapture console;
    // The failure comes back inside the outcome instead of being thrown, so no try block is needed
    // here.
    const StatusOutcome outcome = status_outcome_of_page(PageResult{row.body, Uri::parse(row.uri), {}, 200});
    if (*row.expected == '\0') {
      // ASSERT rather than EXPECT, because the next line dereferences `status`, which is only of
      // use when there is no failure.
      ASSERT_FALSE(outcome.failure) << row.name;
      EXPECT_TRUE(outcome.status->is_object());
    } else {
      EXPECT_EQ(exception_text(outcome.failure), row.expected) << row.name;
    }
    const auto lines = console.lines();
    EXPECT_EQ(lines.empty() ? "" : lines.front(), std::string(row.console)) << row.name;
  }
}

TEST(ApiStatusPage, BodyThatIsNoObjectGoesToTheDebugFile) {
  const auto cwd = std::filesystem::current_path();
  const auto dir = std::filesystem::temp_directory_path() / ("quillane-api-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The debug file is looked for in this directory under a relative name's usual place, the
  // current directory, so the test moves there first. The process id in the name keeps parallel
  // runs apart.
  std::filesystem::current_path(dir);
  // The first body is cut off and does not parse; the second is valid JSON but an array. Both must
  // end in the same kind of failure.
  for (const std::string& body : {std::string(R"({"status": {"na)"), std::string("[1, 2]")}) {
    const StatusOutcome outcome = status_outcome_of_page(PageResult{body, Uri::parse("http://g/api.php"), {}, 200});
    ASSERT_TRUE(outcome.failure) << body;
    // `rfind` with position 0 can match only at the start, so this is a prefix test that leaves
    // the detail after the colon open.
    EXPECT_EQ(exception_text(outcome.failure).rfind("Error loading API: ", 0), 0u) << body;
    std::ifstream file(dir / "DEBUG-invalid-api-result.json", std::ios::binary);
    // The whole file must equal the body, so the second pass also shows that the first body was
    // replaced, not appended to.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), body);
  }
  // Goes back before deleting, so that the process is not left standing in a removed directory.
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
}

// A context whose page function answers every load from `final_uri` with `body`, and
// records what it was asked.
struct FakePages {
  std::string final_uri = "http://g/main.php";
  std::string body;
  struct Call {
    std::string uri;
    // Empty optional means a GET; a present form, even one without fields, means a POST.
    std::optional<FormParams> params;
    bool refresh;
  };
  std::vector<Call> calls;

  // The page function captures `this`, so the FakePages object must outlive the returned context
  // and must not be moved. `final_uri` and `body` are read at each load, not when the context is
  // made.
  RefType context() {
    RefType ref;
    ref.processingstuff.getpage = [this](const RefType&, const Uri& uri, const std::optional<FormParams>& params,
                                         bool refresh) {
      calls.push_back({uri.text(), params, refresh});
      auto box = std::make_shared<PageHandle::OutcomeBox>();
      // The outcome is put in the box before the handle is returned, so the load is already
      // finished when the caller looks at it and no second thread is needed.
      box->put({nullptr, std::make_shared<const PageResult>(PageResult{body, Uri::parse(final_uri), {}, 200}),
                nullptr});
      return PageHandle(box);
    };
    // The status holds nothing but `pwd`; its value "tok" turns up again in the whois query
    // checked below.
    ref.processingstuff.statusfunc = [](const RefType&) { return answer_of(R"("pwd": "tok")"); };
    return ref;
  }
};

TEST(CheckedLoad, FinalPathAgainstTheAskedPath) {
  struct Row {
    const char* name;
    const char* url;
    const char* final_uri;
    const char* expected; // the body, or the failure's text
    const char* console;
  };
  // Only the paths are compared, so a query missing from the final address is no mismatch. Ending
  // on the login page is a failure only when another page was asked for.
  const Row rows[] = {
      {"same path, other query", "/actionbar.php?action=fetch", "http://g/actionbar.php", "body", ""},
      {"login page asked and got", "/login.php", "http://g/login.php", "body", ""},
      {"ended on login", "/actionbar.php", "http://g/login.php", "Not logged in", ""},
      {"ended on maintenance", "/actionbar.php", "http://g/maint.php", "Not logged in", ""},
      {"ended elsewhere", "/actionbar.php?action=fetch", "http://g/afterlife.php",
       "Error loading URL: /actionbar.php?action=fetch, received: http://g/afterlife.php",
       "got uri: http://g/afterlife.php when raw-getting /actionbar.php?action=fetch"},
  };
  for (const auto& row : rows) {
    FakePages pages;
    pages.final_uri = row.final_uri;
    pages.body = "body";
    const RefType ref = pages.context();
    ConsoleCapture console;
    std::string got;
    try {
      got = raw_get_api_text(row.url, ref);
    } catch (const QuillaneException& e) {
      got = e.what();
    }
    EXPECT_EQ(got, row.expected) << row.name;
    const auto lines = console.lines();
    EXPECT_EQ(lines.empty() ? "" : lines.front(), std::string(row.console)) << row.name;
    // Stops the test before `calls[0]` is read from an empty vector, and also shows that the check
    // causes no second load.
    ASSERT_EQ(pages.calls.size(), 1u);
    EXPECT_FALSE(pages.calls[0].params) << "raw_get_api is a GET";
    EXPECT_FALSE(pages.calls[0].refresh) << "raw_get_api asks for no status refresh";
  }
}

TEST(CheckedLoad, RawGetPagePostsEvenAnEmptyFormAndRefreshes) {
  FakePages pages;
  pages.final_uri = "http://g/actionbar.php";
  pages.body = "ok";
  EXPECT_EQ(raw_get_page("/actionbar.php", {}, pages.context()), "ok");
  ASSERT_EQ(pages.calls.size(), 1u);
  // An empty optional never equals a FormParams value, so this fails if the empty form were
  // dropped and the request turned into a GET.
  EXPECT_EQ(pages.calls[0].params, FormParams{});
  EXPECT_TRUE(pages.calls[0].refresh);
}

TEST(CheckedLoad, JsonStepRejectsHtml) {
  FakePages pages;
  pages.final_uri = "http://g/api.php";
  pages.body = "<html>game page</html>";
  try {
    // The first call returns a callable and the second pair of parentheses runs it; both stand
    // inside the try, so a failure from either is examined.
    load_api_item_info(25, pages.context())();
    ADD_FAILURE();
  } catch (const QuillaneException& e) {
    EXPECT_EQ(e.kind(), QuillaneException::Kind::ApiPageException);
  }
}

TEST(Whois, OnlyAUniquePlayerLinkGivesAnId) {
  const std::string link = R"(<a target=mainpane href="showplayer.php?who=1234567">Some Player</a>)";
  struct Row {
    const char* name;
    std::string body;
    std::optional<int64_t> expected;
  };
  // The two-link row repeats the same player and id, and still expects no answer: the number of
  // links decides, not whether they agree.
  const Row rows[] = {
      {"one link", "<b>" + link + "</b>", 1234567},
      {"two links", link + link, std::nullopt},
      {"none", "unknown player", std::nullopt},
  };
  for (const auto& row : rows) {
    FakePages pages;
    pages.final_uri = "http://g/submitnewchat.php";
    pages.body = row.body;
    EXPECT_EQ(whois_player_id("Some Player", pages.context()), row.expected) << row.name;
    ASSERT_EQ(pages.calls.size(), 1u);
    // Shows that the token is taken from the context's status and that the name is encoded, "Some
    // Player" becoming "Some+Player".
    EXPECT_EQ(pages.calls[0].uri, "/submitnewchat.php?pwd=tok&graf=/whois+Some+Player");
  }
}

} // namespace
} // namespace KoL
