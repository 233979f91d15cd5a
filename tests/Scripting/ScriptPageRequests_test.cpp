// Script page requests: parameter tables read raw (ends, gaps, refused shapes and types),
// the request check (URL, method, parameters, encoding), the hand-over to the page
// function, and the host functions parse_request_param_string and get_player_id.
#include "Scripting/ScriptPageRequests.hpp"

#include "Scripting/ScriptTestKit.hpp"

#include "KoL/Json.hpp"
#include "KoL/PageRequest.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/ValueNotation.hpp"
#include "support/LuaChunks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Scripting::ParamList;
using scripttest::ScriptKit;

// Pushes the values of a Lua expression list onto a fresh state's stack.
struct ArgState {
  // Must be declared before `L`, which is initialised from it. This member owns the state and `L`
  // only borrows it, so `L` is valid no longer than the struct.
  Scripting::OwnedLuaState owned = Scripting::newstate();
  lua_State* L = owned.get();

  explicit ArgState(const std::string& args) {
    Scripting::openlibs(L);
    // The list is compiled as a return statement and run with all results kept, so the values sit
    // at indices 1, 2, 3 as they would for a host function. "1, 2, nil" leaves three values, the
    // last one nil, while "1, 2" leaves two; this is how the tests tell a nil argument from a
    // missing one.
    if (Scripting::loadstring(L, "return " + args) != 0 ||
        Scripting::pcall(L, 0, Scripting::multret, 0) != 0)
      throw std::runtime_error("bad test arguments: " + args);
  }
};

// The list read from argument 3, "absent", or the failure's text.
std::string read_params_text(const std::string& args) {
  ArgState state(args);
  // Only the project's own exception becomes text to compare. Any other exception escapes and
  // fails the test.
  try {
    const auto list = Scripting::read_request_params(state.L, 3);
    return list ? KoL::to_notation(*list) : "absent";
  } catch (const KoL::QuillaneException& e) {
    return e.what();
  }
}

TEST(ReadRequestParams, ReadsTheArrayOfKeyValueTables) {
  struct Row {
    const char* name;
    const char* args; // arguments 1, 2, 3, ...
    std::string expected;
  };
  // Reading goes from element 1 to the first nil, so the entry after a gap is dropped silently,
  // whereas false is not nil and is refused. One bad element loses the whole list, even after good
  // ones. The type pair in a message is field name, then value: `value=1` gives (TSTRING,TNUMBER),
  // and the positional "x", stored under the number 1, gives (TNUMBER,TSTRING). In the byte row
  // Lua's decimal \233 is C++'s \xE9, and the explicit length 4 keeps the zero byte inside.
  const Row rows[] = {
      {"nil", "1, 2, nil", "absent"},
      {"missing argument", "1, 2", "absent"},
      {"empty table", "1, 2, {}", "[]"},
      {"two elements in order", R"(1, 2, {{key="a", value="1"}, {key="b", value="2"}})",
       R"([("a","1"),("b","2")])"},
      {"repeated names kept", R"(1, 2, {{key="a", value="1"}, {key="a", value="2"}})",
       R"([("a","1"),("a","2")])"},
      {"a gap ends the array", R"(1, 2, {{key="a", value="1"}, nil, {key="b", value="2"}})",
       R"([("a","1")])"},
      {"names only, no element 1", R"(1, 2, {x={key="a", value="1"}})", "[]"},
      {"other string fields ignored", R"(1, 2, {{key="a", value="1", note="z"}})", R"([("a","1")])"},
      {"value bytes kept whole", R"(1, 2, {{key="a", value="x\0y\233"}})",
       KoL::to_notation(ParamList{{"a", std::string("x\0y\xE9", 4)}})},
      {"metatables never run", R"(1, 2, setmetatable({}, {__index = function() error("boom") end}))", "[]"},
      {"string argument", R"(1, 2, "x")", "Lua error: ERROR: param 3 not a table parameter (TSTRING)"},
      {"number argument", "1, 2, 7", "Lua error: ERROR: param 3 not a table parameter (TNUMBER)"},
      {"element is a string", R"(1, 2, {"s"})", "Lua error: Wrong types for params table"},
      {"element is false", "1, 2, {false}", "Lua error: Wrong types for params table"},
      {"value missing", R"(1, 2, {{key="a"}})", "Lua error: key or value missing from param table"},
      {"key missing", R"(1, 2, {{value="a"}})", "Lua error: key or value missing from param table"},
      {"number value", R"(1, 2, {{key="a", value=1}})",
       "Lua error: Table keys/values are not strings: (TSTRING,TNUMBER)"},
      {"extra array entry", R"(1, 2, {{"x", key="a", value="1"}})",
       "Lua error: Table keys/values are not strings: (TNUMBER,TSTRING)"},
      {"bad element after good ones", R"(1, 2, {{key="a", value="1"}, 5})",
       "Lua error: Wrong types for params table"},
  };
  for (const Row& row : rows) EXPECT_EQ(read_params_text(row.args), row.expected) << row.name;
}

TEST(ReadRequestParams, LeavesTheStackAsItFoundIt) {
  ArgState state(R"(1, 2, {{key="a", value="1"}, {key="b", value="2"}})");
  ASSERT_TRUE(Scripting::read_request_params(state.L, 3));
  // Still the three arguments: whatever the reader pushes while walking the elements is popped
  // again, on this successful path.
  EXPECT_EQ(Scripting::gettop(state.L), 3);
}

// The checked request as "text|fields" (fields in notation or "GET"), or the failure's text.
std::string checked_text(const std::string& method, const std::string& url,
                         const std::optional<ParamList>& params) {
  try {
    // A default-constructed context is enough here, as the check gives its answer without any page
    // function being set.
    const auto checked = Scripting::check_submit_page_request(KoL::RefType{}, method, url, params);
    return checked.request_text + "|" + (checked.form_fields ? KoL::to_notation(*checked.form_fields) : "GET");
  } catch (const KoL::QuillaneException& e) {
    return e.what();
  }
}

TEST(CheckSubmitPageRequest, ReducesTheRequestToPathQueryAndFields) {
  // `none` stands for a script that passed no table, `empty` for one that passed {}. They differ
  // in both methods: a GET yields "/a.php" or "/a.php?", and a POST is refused or sent with an
  // empty field list.
  const std::optional<ParamList> none;
  const ParamList empty;
  struct Row {
    const char* name;
    const char* method;
    const char* url;
    std::optional<ParamList> params;
    std::string expected;
  };
  const Row rows[] = {
      {"plain GET", "GET", "/inventory.php", none, "/inventory.php|GET"},
      {"scheme, host and fragment dropped", "GET", "http://elsewhere.example:81/b.php#top", none, "/b.php|GET"},
      {"GET with an empty table", "GET", "/a.php", empty, "/a.php?|GET"},
      {"blank and ampersand", "GET", "/a.php", ParamList{{"a b", "c&d"}}, "/a.php?a+b=c%26d|GET"},
      {"brackets escaped", "GET", "/a.php", ParamList{{"which[]", "1"}}, "/a.php?which%5B%5D=1|GET"},
      {"equals, plus, percent", "GET", "/a.php", ParamList{{"x", "=+%"}}, "/a.php?x=%3D%2B%25|GET"},
      {"kept reserved characters", "GET", "/a.php", ParamList{{"u", "/?:@!$'()*,;"}},
       "/a.php?u=/?:@!$'()*,;|GET"},
      {"hash stays in the value", "GET", "/a.php", ParamList{{"m", "x#y#z"}}, "/a.php?m=x%23y%23z|GET"},
      {"high byte", "GET", "/a.php", ParamList{{"n", "\xE9"}}, "/a.php?n=%E9|GET"},
      {"fragment dropped with parameters", "GET", "/c.php#top", ParamList{{"a", "1"}}, "/c.php?a=1|GET"},
      {"POST with fields", "POST", "/a.php", ParamList{{"a", "1"}, {"a", "2"}}, R"(/a.php|[("a","1"),("a","2")])"},
      {"POST with an empty table", "POST", "/a.php", empty, "/a.php|[]"},
      {"POST without a table", "POST", "/a.php", none,
       "Lua error: submit page error: parameters Nothing not recognized."},
      {"query in the URL", "GET", "/inventory.php?which=2", none,
       "Lua error: submit page error: unknown url /inventory.php?which=2"},
      {"lone question mark", "GET", "/inventory.php?", none, "Lua error: submit page error: unknown url /inventory.php?"},
      {"relative path", "GET", "inventory.php", none, "Lua error: submit page error: unknown url inventory.php"},
      {"empty URL", "GET", "", none, "Lua error: submit page error: unknown url "},
      {"not a URI", "GET", "a b", none, R"(Lua error: submit page error: unknown url "a b")"},
      {"path that reads as a host", "GET", "http://g//evil.example/x.php", ParamList{{"a", "1"}},
       "Lua error: submit page error: unknown url http://g//evil.example/x.php"},
      {"method in lower case", "get", "/a.php", none,
       R"(Lua error: submit page error: unknown method "get", should be GET or POST)"},
      {"URL checked before the method", "PUT", "inventory.php", none,
       "Lua error: submit page error: unknown url inventory.php"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(checked_text(row.method, row.url, row.params), row.expected) << row.name;
}

// A context whose page function records its calls and answers a fixed page.
struct RecordingPages {
  struct Call {
    std::string uri;
    // Shows whether a host from the script's URL got through to the page function.
    bool has_authority;
    // Absent for a GET, whose parameters travel in the query; a POST with no fields would hold an
    // empty list instead.
    std::optional<KoL::FormParams> fields;
  };
  std::vector<Call> calls;

  KoL::RefType context() {
    KoL::RefType ref;
    // The lambda holds `this`, so this object must outlive the context it returns and any copy of
    // it.
    ref.processingstuff.processpage = [this](const KoL::RefType&, const KoL::Uri& uri,
                                             const std::optional<KoL::FormParams>& fields) {
      calls.push_back({uri.text(), uri.has_authority(), fields});
      auto box = std::make_shared<KoL::PageHandle::OutcomeBox>();
      // The outcome is put in before the handle is made, so await_page has a page to give without
      // any loading.
      box->put({nullptr,
                std::make_shared<const KoL::PageResult>(KoL::PageResult{"page", KoL::Uri::parse("http://g/x"), {}, 200}),
                nullptr});
      return KoL::PageHandle(box);
    };
    return ref;
  }
};

TEST(SubmitPageRequest, HandsTheCheckedRequestToThePageFunction) {
  RecordingPages pages;
  const KoL::RefType ref = pages.context();
  // "//other.example/a.php" is a reference with a host but no scheme. The host is dropped and the
  // GET parameter joins the path, which gives the "/a.php?b=2" checked below.
  EXPECT_EQ(Scripting::submit_page_request(ref, "GET", "//other.example/a.php", ParamList{{"b", "2"}})
                .await_page()
                .body,
            "page");
  // The handle is not awaited, yet the call is recorded: the page function runs when the request
  // is submitted.
  Scripting::submit_page_request(ref, "POST", "/p.php", ParamList{{"f", "v"}});
  ASSERT_EQ(pages.calls.size(), 2u);
  EXPECT_EQ(pages.calls[0].uri, "/a.php?b=2");
  EXPECT_FALSE(pages.calls[0].has_authority);
  EXPECT_FALSE(pages.calls[0].fields);
  // The POST keeps its path free of a query; its parameter is handed over as a field.
  EXPECT_EQ(pages.calls[1].uri, "/p.php");
  EXPECT_EQ(pages.calls[1].fields, (KoL::FormParams{{"f", "v"}}));
}

TEST(SubmitPageRequest, RefusedRequestLoadsNothing) {
  RecordingPages pages;
  const KoL::RefType ref = pages.context();
  // One request is refused for its URL and the other for its missing table. The empty call list
  // afterwards shows that the check comes before the page function in both.
  EXPECT_THROW(Scripting::submit_page_request(ref, "GET", "/a.php?x=1", std::nullopt), KoL::QuillaneException);
  EXPECT_THROW(Scripting::submit_page_request(ref, "POST", "/a.php", std::nullopt), KoL::QuillaneException);
  EXPECT_TRUE(pages.calls.empty());
}

TEST(ParseRequestParamString, GivesTheArrayFormOrNothing) {
  ScriptKit kit;
  Scripting::OwnedLuaState owned = Scripting::newstate();
  lua_State* L = owned.get();
  Scripting::openlibs(L);
  Scripting::register_parse_request_param_string(L, kit.ref);
  // A leading blank and one final line feed are accepted; a trailing blank or a second line feed
  // makes the text unreadable. `select('#', ...)` counts results, so 0 means that nothing was
  // returned, not nil. The C++ literal is raw, so Lua turns `\\233` into a backslash and digits,
  // and the notation parser then makes byte 233 of them. The number 5 is taken as text that
  // doesn't parse, while a table raises an error.
  EXPECT_EQ(testsupport::run_chunk(L, R"(
    local t = parse_request_param_string('[("a","1"),("b","x y")]')
    assert(#t == 2)
    assert(t[1].key == "a" and t[1].value == "1")
    assert(t[2].key == "b" and t[2].value == "x y")
    assert(#parse_request_param_string(' []\n') == 0)
    assert(parse_request_param_string('[("k","\\233")]\n')[1].value == "\233")
    assert(select('#', parse_request_param_string('[("a","1")] ')) == 0)
    assert(select('#', parse_request_param_string('[("a","1")]\n\n')) == 0)
    assert(select('#', parse_request_param_string('a=1&b=2')) == 0)
    assert(select('#', parse_request_param_string(5)) == 0)
    local ok, message = pcall(parse_request_param_string, {})
    assert(not ok and message:find("parse_request_param_string: Lua error: Wrong paramater 1", 1, true), message)
  )"),
            "");
  // Every call that returned normally left its timing line (seven of eight calls).
  std::size_t timed = 0;
  // Only the ending is compared, since each line starts with a time that varies. The call with the
  // table raised, so it left no line.
  for (const std::string& line : kit.log_lines("lua-log.txt"))
    timed += line.ends_with("] parse_request_param_string") ? 1 : 0;
  EXPECT_EQ(timed, 7u);
}

// The least status the lookup needs: its `pwd` value has to reappear in each expected chat query.
KoL::JsonRef status_with_pwd() {
  auto parsed = KoL::parse_json(R"({"status": {"pwd": "tok", "name": "Me"}, "inventory": {}})");
  return std::make_shared<const KoL::JsonValue>(std::move(parsed).value());
}

TEST(GetPlayerId, AnswersTheOneLinkedPlayerOrMinusOne) {
  // Builds a chat answer with one player link per id. With no ids only the heading is left, which
  // is the "no player" answer.
  auto answer_with = [&](std::vector<std::string> ids) {
    std::string body = "<font>whois</font>";
    for (const auto& id : ids) body += R"(<a target=mainpane href="showplayer.php?who=)" + id + R"(">Someone</a>)";
    return body;
  };
  struct Row {
    const char* name;
    const char* script_arg;
    std::string body;
    const char* expected;
    const char* asked; // the query the game was sent
  };
  // The blank in a name becomes "+", while the slash of "/whois" stays as it is. Two links are
  // ambiguous and count as no match. A number is accepted as a name and sent as its digits.
  const Row rows[] = {
      {"one player", "'Some One'", answer_with({"1234"}), "1234",
       "/submitnewchat.php?pwd=tok&graf=/whois+Some+One"},
      {"no player", "'nobody'", answer_with({}), "-1", "/submitnewchat.php?pwd=tok&graf=/whois+nobody"},
      {"two players", "'twin'", answer_with({"1", "2"}), "-1", "/submitnewchat.php?pwd=tok&graf=/whois+twin"},
      {"number as name", "12345", answer_with({"77"}), "77", "/submitnewchat.php?pwd=tok&graf=/whois+12345"},
  };
  for (const Row& row : rows) {
    ScriptKit kit;
    std::vector<std::string> asked;
    kit.ref.processingstuff.statusfunc = [](const KoL::RefType&) { return status_with_pwd(); };
    // Captures `row` and `asked` by reference; both live until the end of the iteration, past the
    // last script call.
    kit.ref.processingstuff.getpage = [&](const KoL::RefType&, const KoL::Uri& uri,
                                          const std::optional<KoL::FormParams>&, bool) {
      asked.push_back(uri.text());
      auto box = std::make_shared<KoL::PageHandle::OutcomeBox>();
      box->put({nullptr,
                std::make_shared<const KoL::PageResult>(
                    KoL::PageResult{row.body, KoL::Uri::parse("http://g/submitnewchat.php"), {}, 200}),
                nullptr});
      return KoL::PageHandle(box);
    };
    Scripting::OwnedLuaState owned = Scripting::newstate();
    lua_State* L = owned.get();
    Scripting::openlibs(L);
    Scripting::register_get_player_id(L, kit.ref);
    // The result is compared with a quoted string, and Lua never treats a number and a string as
    // equal, so this also proves that "-1" is returned as text.
    EXPECT_EQ(testsupport::run_chunk(L, std::string("assert(get_player_id(") + row.script_arg + ") == '" +
                                            row.expected + "')"),
              "")
        << row.name;
    // Comparing the whole list also proves that each lookup sends exactly one request.
    EXPECT_EQ(asked, std::vector<std::string>{row.asked}) << row.name;
  }
}

TEST(GetPlayerId, LookupFailureReachesTheScript) {
  ScriptKit kit;
  // The explicit return type is needed because the body only throws. The failure happens while the
  // status is fetched, before any page is asked for.
  kit.ref.processingstuff.statusfunc = [](const KoL::RefType&) -> KoL::JsonRef {
    throw KoL::QuillaneException::not_logged_in();
  };
  Scripting::OwnedLuaState owned = Scripting::newstate();
  lua_State* L = owned.get();
  Scripting::openlibs(L);
  Scripting::register_get_player_id(L, kit.ref);
  // pcall hands both errors to the script as messages, so the chunk itself ends normally. The
  // second call passes no argument and gets the parameter error although the status function would
  // throw, which shows that the argument is checked first.
  EXPECT_EQ(testsupport::run_chunk(L, R"(
    local ok, message = pcall(get_player_id, 'x')
    assert(not ok and message == "Vestral exception in get_player_id: Not logged in", message)
    ok, message = pcall(get_player_id)
    assert(not ok and message:find("Wrong paramater 1", 1, true), message)
  )"),
            "");
}

} // namespace
