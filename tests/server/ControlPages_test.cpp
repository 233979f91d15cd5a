// The control pages: each page's answer, the key check, the two pages' effects, and the
// network test's console lines.
#include "server/ControlPages.hpp"

#include "KoL/Console.hpp"
#include "server/ConnectionHandler.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Server {
namespace {

const std::string key = "0123456789abcdef0123456789abcdef";

struct Fixture {
  KoL::GlobalRefStuff globals;
  SessionCache sessions;
  Fixture() {
    globals.secret_key = key;
    globals.shutdown_flag = KoL::make_flag(false);
    globals.slow_http_flag = KoL::make_flag(false);
  }
  // Sends one target through the page code. The path goes in without its query, while request.uri
  // keeps the whole target, which is where the secretkey parameter can be found. An empty result
  // means the path is no control page. When net is left out, a request function that throws takes
  // its place, so a page that unexpectedly reaches for the network fails its test.
  std::optional<KoL::HttpResponse> get(const std::string& target, const NetworkTestRequest& net = nullptr,
                                       BrowserPeer peer = BrowserPeer::loopback) {
    KoL::HttpRequest request;
    request.uri = target;
    const auto uri = KoL::Uri::parse(target);
    return answer_control_page(uri.path(), request, sessions, globals, peer,
                               net ? net : [](const std::string&, bool) -> KoL::OneShotAnswer {
                                 throw std::runtime_error("no network in this test");
                               });
  }
};

// The exact header list of an answer: Content-Type of the given kind, then Cache-Control.
KoL::HeaderList page_headers(const std::string& content_type) {
  return {{"Content-Type", content_type}, {"Cache-Control", "no-cache"}};
}

// The refusal for a missing or wrong key, in HTML. A peer that is not loopback gets a different,
// plain text refusal with the same status 403.
const std::string denied_body =
    "<html><body><p style=\"color: darkorange\">Denied.</p></body></html><br><br>{&nbsp;<a "
    "href=\"/quillane-troubleshooting\">Click here for quillane troubleshooting.</a>&nbsp;}";

TEST(ControlPages, PagesWithoutKey) {
  struct Row {
    const char* name;
    std::string target;
    int status;
    std::string content_type;
    std::string body;
  };
  // The query takes no part in choosing the page, so "/quillane-test?x=1" answers like
  // "/quillane-test". The link in the troubleshooting page must carry the key, since the slow HTTP
  // page refuses a request without it.
  const std::vector<Row> rows = {
      {"test", "/quillane-test", 200, "text/plain; charset=UTF-8", "Quillane is alive."},
      {"test with query", "/quillane-test?x=1", 200, "text/plain; charset=UTF-8", "Quillane is alive."},
      {"secret key", "/quillane-secretkey", 200, "text/plain; charset=UTF-8",
       "Quillane session key: \"" + key + "\""},
      {"troubleshooting", "/quillane-troubleshooting", 200, "text/html; charset=UTF-8",
       "Badly behaving network equipment, firewalls, or anti-virus are frequent sources of quillane "
       "problems.<br><a href=\"/quillane-use-slow-http?secretkey=" + key +
           "\">Click here to try using slower HTTP/1.0 requests instead, which might help.</a>"},
  };
  for (const Row& row : rows) {
    Fixture f;
    auto answer = f.get(row.target);
    // Stops here on an empty answer, because the lines below dereference it.
    ASSERT_TRUE(answer) << row.name;
    EXPECT_EQ(answer->code.number(), row.status) << row.name;
    EXPECT_EQ(answer->reason, "") << row.name;
    EXPECT_EQ(answer->headers, page_headers(row.content_type)) << row.name;
    EXPECT_EQ(answer->body, row.body) << row.name;
  }
}

// Paths match whole and with case: a trailing slash, a capital Q or one extra letter each give an
// empty result instead of a page.
TEST(ControlPages, NotControlPages) {
  Fixture f;
  for (const char* target : {"/quillane-test/", "/Quillane-test", "/main.php", "/quillane-shutdownx"}) {
    EXPECT_FALSE(f.get(target)) << target;
  }
}

TEST(ControlPages, KeyCheck) {
  struct Row {
    const char* name;
    std::string query;
    bool passes;
  };
  // The first secretkey parameter decides: the right key followed by "bad" passes, the reverse
  // order is refused. The key is compared over its full length and with case, so 33 digits, 31
  // digits or "ABCDEF" for "abcdef" all fail.
  const std::vector<Row> rows = {
      {"no query", "", false},
      {"empty key", "?secretkey=", false},
      {"upper case key", "?secretkey=0123456789ABCDEF0123456789ABCDEF", false},
      {"right key", "?secretkey=" + key, true},
      {"right key first of two", "?secretkey=" + key + "&secretkey=bad", true},
      {"wrong key first of two", "?secretkey=bad&secretkey=" + key, false},
      {"other parameter", "?key=" + key, false},
      {"right key and one more digit", "?secretkey=" + key + "0", false},
      {"right key but its last digit", "?secretkey=" + key.substr(0, 31), false},
  };
  for (const Row& row : rows) {
    Fixture f;
    auto answer = f.get("/quillane-shutdown" + row.query);
    ASSERT_TRUE(answer);
    // The flag is checked in both directions: a refused request must leave it false. A Fixture
    // shared between rows would keep it true after the first right key.
    EXPECT_EQ(f.globals.shutdown_flag->load(), row.passes) << row.name;
    if (row.passes) {
      EXPECT_EQ(answer->code.number(), 200) << row.name;
      EXPECT_EQ(answer->body, "<html><body><p style=\"color: green\">Closing.</p></body></html>");
      EXPECT_EQ(answer->headers, page_headers("text/html; charset=UTF-8"));
    } else {
      EXPECT_EQ(answer->code.number(), 403) << row.name;
      EXPECT_EQ(answer->body, denied_body) << row.name;
      EXPECT_EQ(answer->headers, page_headers("text/html; charset=UTF-8")) << row.name;
    }
    EXPECT_EQ(answer->reason, "") << row.name;
  }
}

// Only "/quillane-test" answers a peer that is not this computer's loopback; every other
// page answers it 403 and does nothing: no key shown, no flag set, no request sent.
TEST(ControlPages, PagesOfTheKeyAndTheNetworkTestOnlyForLoopbackPeers) {
  struct Row {
    std::string target;
    bool for_anyone;
  };
  // The two pages that check the key are given the right one, so a 403 here can only come from the
  // peer.
  const std::vector<Row> rows = {
      {"/quillane-test", true},
      {"/quillane-secretkey", false},
      {"/quillane-troubleshooting", false},
      {"/quillane-use-slow-http?secretkey=" + key, false},
      {"/quillane-shutdown?secretkey=" + key, false},
      {"/quillane-network-test", false},
  };
  for (const Row& row : rows) {
    for (const BrowserPeer peer : {BrowserPeer::loopback, BrowserPeer::other}) {
      const bool loopback = peer == BrowserPeer::loopback;
      Fixture f;
      int requests = 0;
      // Made anew for each request, so that the lines compared below belong to this request alone.
      KoL::ConsoleCapture console;
      const auto answer = f.get(
          row.target,
          [&](const std::string& address, bool) {
            // Counts the requests and answers 200, which lets the network test finish for the
            // loopback peer; for the other peer the count must stay 0.
            ++requests;
            return KoL::OneShotAnswer{KoL::Uri::parse(address), "", {}, 200};
          },
          peer);
      ASSERT_TRUE(answer) << row.target;
      const std::string where = row.target + (loopback ? " from loopback" : " from another computer");
      if (loopback || row.for_anyone) {
        EXPECT_EQ(answer->code.number(), 200) << where;
        continue;
      }
      EXPECT_EQ(answer->code.number(), 403) << where;
      EXPECT_EQ(answer->body, "Error:\n\nRefused: this Quillane page is served only to a web browser on the "
                              "computer Quillane runs on (a connection from 127.0.0.1 or ::1), not to other "
                              "computers on the network.")
          << where;
      EXPECT_EQ(answer->headers, page_headers("text/plain; charset=UTF-8")) << where;
      EXPECT_FALSE(f.globals.shutdown_flag->load()) << where;
      EXPECT_FALSE(f.globals.slow_http_flag->load()) << where;
      EXPECT_EQ(requests, 0) << where;
      // The warning names the path only, which keeps the key out of the console: a refused
      // "/quillane-shutdown?secretkey=..." is logged as "/quillane-shutdown".
      const auto target = KoL::Uri::parse(row.target);
      EXPECT_EQ(console.lines(),
                std::vector<std::string>{"WARNING: Refused " + target.path() + " to a browser on another computer."})
          << where;
    }
  }
}

TEST(ControlPages, SlowHttpSetsFlagAndEmptiesCacheEachTime) {
  Fixture f;
  auto add_session = [&](const std::string& id) {
    f.sessions.find_or_create([&] { return SessionKey{id, "http://game/"}; },
                              [](const SessionKey&) { return KoL::ServerSessionType{}; });
  };
  auto denied = f.get("/quillane-use-slow-http?secretkey=nope");
  add_session("a");
  EXPECT_EQ(denied->code.number(), 403);
  EXPECT_FALSE(f.globals.slow_http_flag->load());
  // The second round starts with the flag already true, and shows that the cache is emptied then
  // too, not only when the flag changes.
  for (int round = 0; round < 2; ++round) {
    add_session("b");
    // Without a filled cache beforehand, the size of 0 checked below would prove nothing.
    ASSERT_GT(f.sessions.size(), 0u);
    auto answer = f.get("/quillane-use-slow-http?secretkey=" + key);
    EXPECT_EQ(answer->code.number(), 200);
    EXPECT_EQ(answer->body,
              "<html><body>Switched to slow HTTP/1.0.<br><br><a href=\"/\">Back to login</a>.</body></html>");
    EXPECT_EQ(answer->headers, page_headers("text/html; charset=UTF-8"));
    EXPECT_TRUE(f.globals.slow_http_flag->load());
    EXPECT_EQ(f.sessions.size(), 0u);
  }
}

TEST(ControlPages, NetworkTestPrintsEachAnswer) {
  Fixture f;
  ::setenv("QUILLANE_GAME_MAIN_ADDRESS", "http://game.test/", 1);
  ::setenv("QUILLANE_LATEST_VERSION_ADDRESS", "http://version.test/latest", 1);
  ::setenv("QUILLANE_GAME_MAIL_PAGE", "mail.php", 1);
  // Records each address with its HTTP/1.0 choice, in the order asked.
  std::vector<std::pair<std::string, bool>> asked;
  KoL::ConsoleCapture console;
  auto answer = f.get("/quillane-network-test", [&](const std::string& address, bool http10) {
    asked.emplace_back(address, http10);
    // Status 404 still counts as an answer, so the test goes on and the page reports 200. The
    // quote inside the reason is there to show the escaping in the console line.
    return KoL::OneShotAnswer{KoL::Uri::parse(address), "o\"k", {{"Server", "x"}, {"A", "b"}}, 404};
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "Simple network is OK?");
  EXPECT_EQ(answer->code.number(), 200);
  EXPECT_EQ(answer->headers, page_headers("text/plain; charset=UTF-8"));
  // Three addresses, each asked first with HTTP/1.0 ("slow") and then without ("fast"). The mail
  // page name comes from the environment set above and is joined to the game address.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"http://version.test/latest", true}, {"http://version.test/latest", false},
      {"http://game.test/mail.php", true},  {"http://game.test/mail.php", false},
      {"http://game.test/login.php", true}, {"http://game.test/login.php", false}};
  EXPECT_EQ(asked, expected);
  const auto lines = console.lines();
  // Six requests with three lines each: the announcement, the result and the headers. So lines[3]
  // opens the second request.
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0], "Testing slow: http://version.test/latest");
  EXPECT_EQ(lines[1], "  result: (http://version.test/latest,\"o\\\"k\",404)");
  EXPECT_EQ(lines[2], "  headers: [(\"Server\",\"x\"),(\"A\",\"b\")]");
  EXPECT_EQ(lines[3], "Testing fast: http://version.test/latest");
  ::unsetenv("QUILLANE_GAME_MAIN_ADDRESS");
  ::unsetenv("QUILLANE_LATEST_VERSION_ADDRESS");
  ::unsetenv("QUILLANE_GAME_MAIL_PAGE");
}

// An exception from the request function leaves the page code and reaches the caller; it is not
// turned into an answer, and the remaining requests are not made.
TEST(ControlPages, NetworkTestFailureStopsAtOnce) {
  Fixture f;
  int calls = 0;
  KoL::ConsoleCapture console;
  EXPECT_THROW(f.get("/quillane-network-test",
                     [&](const std::string&, bool) -> KoL::OneShotAnswer {
                       ++calls;
                       throw std::runtime_error("unreachable");
                     }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  // The announcement is printed before its request is sent, so it stands alone when the request
  // throws.
  ASSERT_EQ(console.lines().size(), 1u);
  // Only the start of the line is compared, as this test sets no addresses of its own.
  EXPECT_EQ(console.lines()[0].rfind("Testing slow: ", 0), 0u);
}

} // namespace
} // namespace Server
