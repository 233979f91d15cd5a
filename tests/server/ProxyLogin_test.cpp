// The login through the proxy against the game-server double, with TLS on port 443 of a
// loopback address of its own: the transport rule, the request sent (no browser cookie,
// only the path and query of the browser's URI), the console report with masked cookies
// and no password, the reset of the session records, the calls after the reset, the
// answer without a cookie, the answer after a failure, and a failing exchange.
#include "server/ProxyLogin.hpp"

#include "KoL/Console.hpp"
#include "KoL/Json.hpp"
#include "KoL/Login.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "server/ResponseBuilders.hpp"

#include "support/FakeGame.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Server;
using testsupport::FakeGame;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

// The counts are JSON strings, as the login must accept them. The 12 ascensions here become
// ascension 13 in the console report and in the log compression call, since the current run is
// counted too.
const char* const status_text =
    R"({"status":{"name":"Testplayer","ascensions":"12","turnsplayed":"4567","daysthisrun":"3",)"
    R"("pwd":"0123456789abcdef0123456789abcdef"},"inventory":{}})";

KoL::JsonRef status_object() {
  return std::make_shared<const KoL::JsonValue>(KoL::parse_json(status_text).value());
}

KoL::JsonValue parsed(const std::string& text) { return KoL::parse_json(text).value(); }

// Flattens the response's header list into plain pairs, keeping order and duplicates, so that
// tests can compare it with literal lists.
Headers response_headers(const KoL::HttpResponse& response) {
  Headers out;
  for (const auto& header : response.headers) out.emplace_back(header.name, header.value);
  return out;
}

bool any_line_contains(const Lines& lines, const std::string& part) {
  for (const auto& line : lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

// ---------------------------------------------------------------------------------------
// The rules, without the network

TEST(LoginRules, TransportByTheFirstPasswordField) {
  // The first field named exactly "password" decides, and plain HTTP needs that field to be
  // present and empty. With {"password", ""} before {"password", "x"} the answer is plain; in the
  // reverse order it is TLS. A form without the field also goes over TLS.
  struct Row {
    const char* name;
    KoL::FormParams form;
    bool plain;
  } rows[] = {
      {"empty password", {{"loginname", "a"}, {"password", ""}}, true},
      {"non-empty password", {{"loginname", "a"}, {"password", "x"}}, false},
      {"no password field", {{"loginname", "a"}, {"response", "abc"}}, false},
      {"first of two counts (empty)", {{"password", ""}, {"password", "x"}}, true},
      {"first of two counts (set)", {{"password", "x"}, {"password", ""}}, false},
      {"name compared exactly", {{"Password", ""}, {"passwordx", ""}}, false},
  };
  for (const auto& row : rows) EXPECT_EQ(login_uses_plain_http(row.form), row.plain) << row.name;
}

TEST(LoginRules, KeptHeadersAndNewCookie) {
  // Names are matched with exact case, so "set-cookie" is dropped. Each kept Set-Cookie value is
  // cut at its first semicolon and the pieces are joined with "; ". An absent cookie is nullopt
  // and differs from an empty one, because the login takes another path when there is none.
  struct Row {
    const char* name;
    Headers headers;
    Headers kept;
    std::optional<std::string> cookie;
  } rows[] = {
      {"two cookies, attributes dropped",
       {{"Set-Cookie", "PHPSESSID=abc; path=/; httponly"}, {"Set-Cookie", "AWSALB=xyz"}},
       {{"Set-Cookie", "PHPSESSID=abc; path=/; httponly"}, {"Set-Cookie", "AWSALB=xyz"}},
       "PHPSESSID=abc; AWSALB=xyz"},
      {"empty value is a present, empty cookie", {{"Set-Cookie", ""}}, {{"Set-Cookie", ""}}, ""},
      {"location only: no cookie",
       {{"Content-Type", "text/html"}, {"Location", "/main.php"}},
       {{"Location", "/main.php"}},
       std::nullopt},
      {"order kept, other and misspelt names dropped",
       {{"Location", "/m"}, {"set-cookie", "a=1"}, {"Date", "x"}, {"Set-Cookie", "b=2;x"}},
       {{"Location", "/m"}, {"Set-Cookie", "b=2;x"}},
       "b=2"},
      {"nothing", {}, {}, std::nullopt},
  };
  for (const auto& row : rows) {
    // The cookie is built from the kept headers, not from the raw ones, so a header dropped by the
    // first step can't contribute to it.
    const Headers kept = kept_login_headers(row.headers);
    EXPECT_EQ(kept, row.kept) << row.name;
    EXPECT_EQ(new_login_cookie(kept), row.cookie) << row.name;
  }
}

TEST(LoginRules, CookieValuesAreMasked) {
  // Masking starts after the first equals sign, so "k=v=w" loses all of "v=w". The mask has eight
  // stars whatever the value's length, and an empty value stays empty. In the first row the
  // Set-Cookie form leaves AWSALB=xyz readable, as everything after the first semicolon counts as
  // an attribute there.
  struct Row {
    const char* input;
    std::string cookie_mask;
    std::string set_cookie_mask;
  } rows[] = {
      {"PHPSESSID=abc; AWSALB=xyz", "PHPSESSID=********; AWSALB=********", "PHPSESSID=********; AWSALB=xyz"},
      // A Cookie header has no attributes: every element is a cookie (a bare one is masked
      // whole), while a Set-Cookie value keeps its attributes.
      {"PHPSESSID=abc; path=/; HttpOnly", "PHPSESSID=********; path=********; ********",
       "PHPSESSID=********; path=/; HttpOnly"},
      {"a=", "a=", "a="},
      {"", "", ""},
      {"bare", "********", "********"},
      {"k=v=w", "k=********", "k=********"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(mask_cookie_values(row.input), row.cookie_mask) << row.input;
    EXPECT_EQ(mask_set_cookie_value(row.input), row.set_cookie_mask) << row.input;
  }
  // Nothing and Just keep an absent cookie apart from a present one in the console report.
  EXPECT_EQ(masked_cookie_text(std::nullopt), "Nothing");
  EXPECT_EQ(masked_cookie_text("a=1; b=2"), "Just \"a=********; b=********\"");
  // Values other than Set-Cookie are printed whole, including the query of a Location.
  EXPECT_EQ(masked_headers_text({{"Set-Cookie", "a=1; path=/"}, {"Location", "/main.php?x=1"}}),
            R"([("Set-Cookie","a=********; path=/"),("Location","/main.php?x=1")])");
}

// ---------------------------------------------------------------------------------------
// Against the double

// What the login handed to the services.
struct Calls {
  // Holds the contexts as they were passed in, before the load service changes its own copy.
  std::vector<KoL::RefType> loads;
  // Session records as the state load found them.
  bool mailbox_was_new_and_empty = false;
  // This flag and its neighbours are sampled inside the load. A check after the login could not
  // tell a reset made before the load from one made after it.
  bool cached_was_absent = false;
  bool charinfo_was_absent = false;
  std::vector<KoL::RefType> fetches;
  std::vector<std::pair<std::string, int64_t>> compressions;
  struct Printed {
    KoL::Uri requested, retrieved;
    Headers headers;
    std::optional<KoL::FormParams> params;
    std::string page;
  };
  std::vector<Printed> printed;
};

// Runs handle_login against one game double shared by the suite, with services that record their
// calls. SetUp gives each test two contexts: received_ for the one that came with the request and
// loaded_ for the one with the connection and session records. They differ on purpose, so that a
// test can tell which one a value came from.
class ProxyLoginTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Writing to a connection the other side has closed then fails with an error instead of ending
    // the test process.
    std::signal(SIGPIPE, SIG_IGN);
    testsupport::FakeGameOptions options;
    options.tls = true;
    game_ = std::make_unique<FakeGame>(options);
    // OpenSSL reads this variable for its default trust file, which lets the client accept the
    // double's certificate. The double must exist first, because it supplies the path.
    setenv("SSL_CERT_FILE", game_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() { game_.reset(); }

  void SetUp() override {
    // Cleared so that a value from the environment the tests are started in can't reach the login.
    unsetenv("QUILLANE_USE_PROXY_SERVER");
    // The double outlives a single test, and login_record() takes the first matching request, so
    // requests from an earlier test must not remain.
    game_->reset();
    // Kept as a member for the identity checks. Holding the reference also means that a new
    // mailbox can't be given the same address.
    old_mailbox_ = std::make_shared<KoL::StatusMailbox>();
    auto& conn = loaded_.otherstuff.connection;
    conn.cookie = "PHPSESSID=browsersent";
    conn.useragent = "quillane-login-test";
    conn.baseuri = KoL::Uri::parse(game_->base_url() + "/");
    conn.logtag = "s";
    auto& session = loaded_.otherstuff.sessiondata;
    // The mailbox is recognised by identity, while the next two records start filled so that
    // emptying them shows as a missing value.
    session.apistatus_mv = KoL::make_shared_cell<KoL::StatusMailboxRef>(old_mailbox_);
    session.cached_apistatus =
        KoL::make_shared_cell<std::optional<KoL::StatusOutcome>>(KoL::StatusOutcome{nullptr, status_object()});
    session.charinfo = KoL::make_shared_cell<KoL::JsonRef>(status_object());
    // Copied after the connection and session records are set, so the received context differs
    // just by what is changed below.
    received_ = loaded_;
    // This text has no equals sign and would be masked whole. The expected "PHPSESSID=********" in
    // the console report therefore proves that the old cookie is taken from loaded_.
    received_.otherstuff.connection.cookie = "received-context-cookie";
    received_.skip_printer = true; // tells the received context apart in the state load
    // The load service installs this function in the context it returns. A test can replace it
    // before logging in to make the status request fail.
    status_ = [](const KoL::RefType&) { return status_object(); };
  }

  // The lambdas write to calls_ and read the fixture's members at call time, so they must not
  // outlive the test object.
  LoginServices services() {
    LoginServices s;
    s.load_request_state = [this](const KoL::RefType& ref) {
      const auto& session = ref.otherstuff.sessiondata;
      const KoL::StatusMailboxRef mailbox = session.apistatus_mv->get();
      calls_.mailbox_was_new_and_empty = mailbox != old_mailbox_ && !mailbox->try_read();
      calls_.cached_was_absent = !session.cached_apistatus->get().has_value();
      calls_.charinfo_was_absent = session.charinfo->get() == nullptr;
      calls_.loads.push_back(ref);
      // The returned copy is marked with state_valid, which the received context isn't given here.
      // A later service call that sees the mark was handed the load's result.
      KoL::RefType out = ref;
      out.state_valid = true;
      out.processingstuff.statusfunc = status_;
      return out;
    };
    s.run_printer = [this](const KoL::RefType&, const KoL::Uri& requested, const KoL::Uri& retrieved,
                           const Headers& headers, const std::optional<KoL::FormParams>& params,
                           const std::string& page) {
      calls_.printed.push_back({requested, retrieved, headers, params, page});
      // The prefix shows in the response body that the answer came through the printer.
      return make_html_response("printed:" + page, requested.text(), headers);
    };
    s.fetch_server_state = [this](const KoL::RefType& ref) -> std::optional<std::string> {
      // Empty unless a test sets fetch_result_, since each test gets a new fixture object.
      calls_.fetches.push_back(ref);
      return fetch_result_;
    };
    s.start_compress_old_logs = [this](std::string name, int64_t ascension) {
      calls_.compressions.emplace_back(std::move(name), ascension);
    };
    return s;
  }

  KoL::HttpResponse login(const std::string& uri, const KoL::FormParams& form) {
    // The same form fills both form parameters. The context that came with the request goes first
    // and the loaded one third; swapping them would defeat the checks on cookie and skip_printer.
    return handle_login(received_, KoL::Uri::parse(uri), loaded_, form, form, services());
  }

  // The form of the challenge-response login, with the "password" field present and empty.
  KoL::FormParams challenge_form() {
    // The challenge is read from a login page fetched from the double, and this adds a GET for
    // /login.php to the recorded requests. If the page holds no challenge, at() below throws and
    // the test fails here.
    const std::string page = KoL::simple_http_get("t", KoL::Uri::parse(game_->base_url() + "/login.php"));
    const auto found = KoL::get_regex_matches(R"re(name=challenge value="([0-9a-f]*)")re", page);
    const std::string challenge = found.at(0).at(0);
    return {{"loginname", "testplayer"},
            {"password", ""},
            {"challenge", challenge},
            {"response", KoL::get_md5(KoL::get_md5("hunter2") + ":" + challenge)},
            {"secure", "1"}};
  }

  KoL::JsonValue login_record() {
    for (const auto& text : game_->requests()) {
      KoL::JsonValue record = parsed(text);
      // The method is tested as well, because challenge_form() leaves an earlier GET with the same
      // path among the requests.
      if (record.find("target")->as_string().find("/login.php") != std::string::npos &&
          record.find("method")->as_string() == "POST")
        return record;
    }
    throw std::runtime_error("no login request recorded");
  }

  // Returns the first header with exactly this name. The result nullopt means that it was not
  // sent, which the checks for a missing Cookie header rely on.
  static std::optional<std::string> record_header(const KoL::JsonValue& record, const std::string& name) {
    for (const auto& pair : record.find("headers")->as_array())
      if (pair.at(0)->as_string() == name) return pair.at(1)->as_string();
    return std::nullopt;
  }

  static std::unique_ptr<FakeGame> game_;
  KoL::RefType received_;
  KoL::RefType loaded_;
  KoL::StatusMailboxRef old_mailbox_;
  KoL::StatusFn status_;
  std::optional<std::string> fetch_result_;
  Calls calls_;
};

std::unique_ptr<FakeGame> ProxyLoginTest::game_;

TEST_F(ProxyLoginTest, PasswordLoginGoesOverTlsAndResetsTheSession) {
  // Any text will do: it is expected unchanged after "settings loaded: " in the console.
  fetch_result_ = "[\"character\"]";
  const KoL::FormParams form = {{"loginname", "testplayer"}, {"password", "hunter2"}, {"secure", "0"}};
  KoL::HttpResponse response;
  Lines lines;
  {
    KoL::ConsoleCapture capture;
    response = login("/login.php", form);
    lines = capture.lines();
  }

  // The request: over TLS, HTTP/1.0, the form as body, the connection's agent, no cookie.
  const KoL::JsonValue record = login_record();
  EXPECT_TRUE(record.find("tls")->as_boolean());
  EXPECT_EQ(record.find("version")->as_string(), "HTTP/1.0");
  EXPECT_EQ(record.find("target")->as_string(), game_->base_url() + "/login.php");
  // The fields are sent in the order of the form, including those that don't concern the password.
  EXPECT_EQ(record.find("body")->as_string(), "loginname=testplayer&password=hunter2&secure=0");
  EXPECT_EQ(record_header(record, "User-Agent"), "quillane-login-test");
  EXPECT_EQ(record_header(record, "Cookie"), std::nullopt);

  // The game's cookies, as the double reports its sessions.
  const KoL::JsonValue state = parsed(game_->state());
  ASSERT_EQ(response.code.number(), 302);
  const Headers headers = response_headers(response);
  // The redirect target is kept over TLS too, so the browser lands in the game.
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Location", "/main.php"}));
  EXPECT_EQ(headers[1].first, "Set-Cookie");
  EXPECT_EQ(headers[2].first, "Set-Cookie");
  EXPECT_EQ(headers[3], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=UTF-8"}));
  EXPECT_EQ(headers[4], (std::pair<std::string, std::string>{"Cache-Control", "no-cache"}));
  // Rebuilt from the headers the browser receives, so the check on the loaded context below proves
  // that both sides go on with the same session.
  const std::string cookie = *new_login_cookie({headers[1], headers[2]});
  EXPECT_NE(cookie.find("PHPSESSID="), std::string::npos);
  EXPECT_NE(cookie.find("; AWSALB="), std::string::npos);
  EXPECT_TRUE(state.find("sessions")) << game_->state();

  // The state load ran once, on the received context with the loaded connection and the
  // new cookie, after the three records were emptied.
  ASSERT_EQ(calls_.loads.size(), 1u);
  // Set on received_ alone, so the load must have started from the received context.
  EXPECT_TRUE(calls_.loads[0].skip_printer);
  EXPECT_EQ(calls_.loads[0].otherstuff.connection.cookie, cookie);
  EXPECT_EQ(calls_.loads[0].otherstuff.connection.useragent, "quillane-login-test");
  EXPECT_TRUE(calls_.mailbox_was_new_and_empty);
  EXPECT_TRUE(calls_.cached_was_absent);
  EXPECT_TRUE(calls_.charinfo_was_absent);
  ASSERT_EQ(calls_.fetches.size(), 1u);
  EXPECT_TRUE(calls_.fetches[0].state_valid); // the logged-in context
  // The compression is started for the run in progress: 12 ascensions from the status plus one.
  EXPECT_EQ(calls_.compressions, (std::vector<std::pair<std::string, int64_t>>{{"Testplayer", 13}}));
  EXPECT_TRUE(calls_.printed.empty());

  const std::string masked_new = masked_cookie_text(cookie);
  // The order matters: the exchange is reported first, then come the server state and the
  // character, and the settings last. Cookies appear in masked form, the old one and the new one
  // alike.
  const Lines expected_start = {
      "Logging in over https...",
      R"(DEBUG: Login requested "/login.php", got "/login.php")",
      "  HTTP headers: " + masked_headers_text({headers[0], headers[1], headers[2]}),
      R"(  old cookie: Just "PHPSESSID=********")",
      "  new cookie: " + masked_new,
      "INFO: login.php -> getting server state",
      "INFO: Logging in as Testplayer (ascension 13)",
      "INFO: settings loaded: [\"character\"]",
  };
  // Eight lines are expected here and one more with the page contents, so at least nine must exist
  // before the ninth is read.
  ASSERT_GE(lines.size(), expected_start.size() + 1);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + expected_start.size()), expected_start);
  EXPECT_EQ(lines[expected_start.size()], "DEBUG login.php contents: " + response.body);
  EXPECT_FALSE(any_line_contains(lines, "hunter2"));
  EXPECT_FALSE(any_line_contains(lines, "browsersent"));
  for (const auto& pair : {headers[1].second, headers[2].second}) {
    // Cuts out the bare value. For "PHPSESSID=abc; path=/" the equals sign is at 9 and the
    // semicolon at 13, so 13 - 9 - 1 = 3 characters from position 10 give "abc".
    const std::string value = pair.substr(pair.find('=') + 1, pair.find(';') - pair.find('=') - 1);
    EXPECT_FALSE(any_line_contains(lines, value)) << "cookie value printed";
  }
}

TEST_F(ProxyLoginTest, EmptyPasswordFieldGoesOverPlainHttpToTheGameServerOnly) {
  // The browser's URI is reduced to its path and query: the form never leaves for another host.
  const KoL::FormParams form = challenge_form();
  KoL::HttpResponse response;
  Lines lines;
  {
    KoL::ConsoleCapture capture;
    // Names under .invalid don't resolve, so the login can succeed just when the host is replaced
    // by the game server's.
    response = login("http://elsewhere.invalid/login.php?x=1", form);
    lines = capture.lines();
  }
  const KoL::JsonValue record = login_record();
  EXPECT_FALSE(record.find("tls")->as_boolean());
  EXPECT_EQ(record.find("target")->as_string(), game_->base_url() + "/login.php?x=1");
  EXPECT_EQ(record_header(record, "Cookie"), std::nullopt);
  EXPECT_EQ(lines.at(0), "Logging in...");
  // The console shows the path alone: the query x=1, which was sent, is left out.
  EXPECT_EQ(lines.at(1), R"(DEBUG: Login requested "/login.php", got "/login.php")");

  // Plain HTTP keeps the redirect target among the kept headers.
  EXPECT_EQ(response.code.number(), 302);
  const Headers headers = response_headers(response);
  ASSERT_EQ(headers.size(), 5u);
  // The first three headers come from the game and the last two from the response builder.
  // Filtering the three again changes nothing, so each is a Location or a Set-Cookie.
  Headers kept(headers.begin(), headers.begin() + 3);
  EXPECT_EQ(kept_login_headers(kept), kept);
  // Counted instead of read at a fixed index, so this check doesn't depend on where the redirect
  // stands among the cookies.
  EXPECT_EQ(std::count(kept.begin(), kept.end(), std::pair<std::string, std::string>{"Location", "/main.php"}), 1);
  EXPECT_EQ(calls_.compressions.size(), 1u);
  EXPECT_EQ(lines.back().rfind("DEBUG login.php contents: ", 0), 0u);
}

TEST_F(ProxyLoginTest, WrongPasswordGivesNoCookieAndThePrinterPage) {
  const KoL::FormParams form = {{"loginname", "testplayer"}, {"password", "wrong"}};
  KoL::HttpResponse response;
  Lines lines;
  {
    KoL::ConsoleCapture capture;
    response = login("/login.php", form);
    lines = capture.lines();
  }
  const std::string url = game_->base_url() + "/login.php";
  // The whole output is compared, which also shows that no state was loaded and that the rejected
  // password wasn't printed.
  EXPECT_EQ(lines, (Lines{"Logging in over https...", R"(DEBUG: Login requested "/login.php", got "/login.php")",
                          "  HTTP headers: []", R"(  old cookie: Just "PHPSESSID=********")", "  new cookie: Nothing",
                          "Error: No cookie from logging in!", "  headers: []", "  url: " + url}));
  ASSERT_EQ(calls_.printed.size(), 1u);
  const auto& printed = calls_.printed[0];
  EXPECT_EQ(printed.requested.text(), "/login.php");
  // The printer gets the browser's own URI as the requested one and the full game address as the
  // retrieved one.
  EXPECT_EQ(printed.retrieved.text(), url);
  EXPECT_TRUE(printed.headers.empty());
  EXPECT_EQ(printed.params, std::optional<KoL::FormParams>(form));
  EXPECT_NE(printed.page.find("challenge"), std::string::npos); // the game's login page
  EXPECT_EQ(response.body, "printed:" + printed.page);
  // Nothing in the session changed.
  EXPECT_TRUE(calls_.loads.empty());
  // Without a new cookie the reset is not made, so a failed attempt leaves the existing session
  // usable.
  EXPECT_EQ(loaded_.otherstuff.sessiondata.apistatus_mv->get(), old_mailbox_);
  EXPECT_TRUE(loaded_.otherstuff.sessiondata.cached_apistatus->get().has_value());
  EXPECT_NE(loaded_.otherstuff.sessiondata.charinfo->get(), nullptr);
}

TEST_F(ProxyLoginTest, AnswersOfTheGameWithAndWithoutCookieAfterFailures) {
  // A status load that fails after the reset: the browser still gets the game's answer.
  status_ = [](const KoL::RefType&) -> KoL::JsonRef { throw KoL::QuillaneException::not_logged_in(); };
  // The rows stand on both sides of each limit: 300 to 399 is answered with 302, and 299 and 400
  // become 200. Without a cookie the status plays no part, and even a 302 goes to the printer,
  // which answers 200.
  struct Row {
    const char* name;
    int game_status;
    const char* extra_header;
    int answered;
    bool printed;
  } rows[] = {
      {"200 with cookie", 200, "Set-Cookie: a=1; path=/", 200, false},
      {"299 with cookie", 299, "Set-Cookie: a=1", 200, false},
      {"300 with cookie", 300, "Set-Cookie: a=1", 302, false},
      {"399 with cookie", 399, "Set-Cookie: a=1", 302, false},
      {"400 with cookie", 400, "Set-Cookie: a=1", 200, false},
      {"302 with Location only", 302, "Location: /elsewhere.php", 200, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so calls recorded for the previous row have to go before the
    // counts are checked.
    calls_ = Calls{};
    const std::string raw = "HTTP/1.1 " + std::to_string(row.game_status) + " X\r\n" + row.extra_header +
                            "\r\nContent-Length: 4\r\n\r\nbody";
    // write_json quotes the raw answer, whose line breaks would otherwise make the fault
    // description invalid JSON.
    std::string fault = "{\"value\": " + KoL::write_json(KoL::JsonValue::string(raw)) + ", \"path\": \"/login.php\"}";
    game_->set_fault("raw_answer", fault);
    KoL::HttpResponse response;
    Lines lines;
    {
      KoL::ConsoleCapture capture;
      // The empty password selects plain HTTP. No challenge is needed, since the double sends the
      // prepared answer.
      response = login("/login.php", {{"loginname", "testplayer"}, {"password", ""}});
      lines = capture.lines();
    }
    game_->clear_fault("raw_answer");
    EXPECT_EQ(response.code.number(), row.answered);
    EXPECT_EQ(calls_.printed.size(), row.printed ? 1u : 0u);
    if (row.printed) {
      EXPECT_EQ(calls_.printed[0].headers, (Headers{{"Location", "/elsewhere.php"}}));
      // Index 6 follows the opening line, the four lines about the exchange and the missing-cookie
      // error.
      EXPECT_EQ(lines.at(6), R"(  headers: [("Location","/elsewhere.php")])");
      continue;
    }
    // "Set-Cookie: " is 12 characters long, so "Set-Cookie: a=1" leaves "a=1".
    const std::string header_value = std::string(row.extra_header).substr(12);
    // The prepared answers with a cookie hold no Location, and none is added even when the browser
    // is answered with 302.
    EXPECT_EQ(response_headers(response),
              (Headers{{"Set-Cookie", header_value}, {"Content-Type", "text/html; charset=UTF-8"},
                       {"Cache-Control", "no-cache"}}));
    EXPECT_EQ(response.body, "body");
    // The failure is reported in place of the page contents and does not reach the caller: the
    // game has already accepted the login, and the browser needs its cookie.
    EXPECT_EQ(lines.back(), "Error: Failed to log in. Exception: Not logged in");
    EXPECT_FALSE(any_line_contains(lines, "DEBUG login.php contents"));
    // Both calls depend on the character's status, so they are not reached when it can't be read.
    EXPECT_TRUE(calls_.fetches.empty());
    EXPECT_TRUE(calls_.compressions.empty());
    // The reset stays made.
    EXPECT_NE(loaded_.otherstuff.sessiondata.apistatus_mv->get(), old_mailbox_);
    EXPECT_FALSE(loaded_.otherstuff.sessiondata.cached_apistatus->get().has_value());
  }
}

TEST_F(ProxyLoginTest, AFailingExchangeIsRaisedAndChangesNothing) {
  // A port nobody listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the system for a free one, which getsockname reads back below. The socket
  // is bound but does not listen, so connecting is refused. It stays open until the login has
  // failed, which keeps another process from taking the port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  loaded_.otherstuff.connection.baseuri = KoL::Uri::parse("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  {
    KoL::ConsoleCapture capture;
    // An exchange without an answer leaves nothing to pass on to the browser, so the exception
    // goes to the caller, unlike a status failure after a successful login.
    EXPECT_ANY_THROW(login("/login.php", {{"password", ""}}));
  }
  ::close(fd);
  EXPECT_TRUE(calls_.loads.empty());
  // The mailbox is still the old one, so the exchange comes before the reset.
  EXPECT_EQ(loaded_.otherstuff.sessiondata.apistatus_mv->get(), old_mailbox_);
}

} // namespace
