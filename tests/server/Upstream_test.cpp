// Upstream choice and User-Agent: the server base and upstream key from the environment,
// the session key, the User-Agent with the Safari rule, and the connection a request gets.
#include "server/Upstream.hpp"

#include "KoL/RequestQueue.hpp"
#include "KoL/Util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets or unsets one environment variable for the test's lifetime.
class EnvVar {
public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before the change, since the pointer from getenv may
    // not stay valid once setenv or unsetenv runs.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    // A variable that was unset before is removed again, not left behind as an empty string,
    // because ServerBaseFromTheEnvironment shows that the two mean different things.
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }

private:
  const char* name_;
  std::optional<std::string> saved_;
};

const std::string product = KoL::quillane_version_string() + " (macosx)";
// Starts with a space because it is appended directly to the browser's text.
const std::string workaround = " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";

struct UaCase {
  const char* name;
  std::optional<std::string> browser;
  std::string expected;
};

// The suffix follows a case-sensitive search for "Safari" anywhere in the text, so "NotSafariX"
// gets it and "safari" does not. Chrome's text also contains "Safari" and must stay without it. An
// absent header gives the product alone, while an empty one still adds the separating space.
TEST(Upstream, UserAgentAndTheSafariRule) {
  const std::string safari =
      "Mozilla/5.0 (Macintosh) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";
  const std::string chrome =
      "Mozilla/5.0 (X11) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
  const UaCase cases[] = {
      {"no browser User-Agent", std::nullopt, product},
      {"empty browser User-Agent", std::string(""), product + " "},
      {"Safari", safari, product + " " + safari + workaround},
      {"Chrome also says Safari", chrome, product + " " + chrome},
      {"lower-case safari only", std::string("Mozilla/5.0 safari"), product + " Mozilla/5.0 safari"},
      {"Firefox", std::string("Mozilla/5.0 Firefox/121.0"), product + " Mozilla/5.0 Firefox/121.0"},
      {"Safari word inside another word", std::string("NotSafariX"), product + " NotSafariX" + workaround},
  };
  for (const UaCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Server::make_user_agent(c.browser), c.expected);
  }
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(product.rfind("quillane/", 0), 0u);
}

TEST(Upstream, BotUserAgent) {
  EXPECT_EQ(Server::make_bot_user_agent("scripts/x.lua"), product + " BotScript/0.1 (scripts/x.lua)");
}

// Each block ends the life of its EnvVar, so one setting is undone before the next is made. An
// empty value counts as a setting and is returned as it is; only an absent one gives the default
// address.
TEST(Upstream, ServerBaseFromTheEnvironment) {
  {
    EnvVar server("QUILLANE_SERVER", std::nullopt);
    EXPECT_EQ(Server::get_server_base(), "http://www.kingdomofloathing.com/");
  }
  {
    EnvVar server("QUILLANE_SERVER", std::string("http://127.0.0.1:8123/"));
    EXPECT_EQ(Server::get_server_base(), "http://127.0.0.1:8123/");
  }
  {
    EnvVar server("QUILLANE_SERVER", std::string(""));
    EXPECT_EQ(Server::get_server_base(), "");
  }
}

// With a proxy set, the key is built from the proxy's address alone and the game address no longer
// appears in it.
TEST(Upstream, UpstreamKey) {
  {
    EnvVar proxy("QUILLANE_USE_PROXY_SERVER", std::nullopt);
    EXPECT_EQ(Server::get_upstream_key("http://game/"), "http://game/");
  }
  {
    EnvVar proxy("QUILLANE_USE_PROXY_SERVER", std::string("127.0.0.1:3128"));
    EXPECT_EQ(Server::get_upstream_key("http://game/"), "proxy://127.0.0.1:3128/");
  }
}

TEST(Upstream, SessionKey) {
  const std::string upstream = "http://game/";
  const auto a = Server::make_session_key(std::string("PHPSESSID=abc123; other=1"), upstream);
  // Only the value of PHPSESSID is hashed, without its name or the other cookies. A change in an
  // unrelated cookie therefore keeps the same session.
  EXPECT_EQ(a.first, KoL::get_md5("abc123"));
  EXPECT_EQ(a.second, upstream);
  // A missing cookie header and one without PHPSESSID lead to the same key, so such requests share
  // a session for each upstream.
  EXPECT_EQ(Server::make_session_key(std::nullopt, upstream),
            Server::make_session_key(std::string("nothing=here"), upstream));
  EXPECT_NE(a, Server::make_session_key(std::string("PHPSESSID=def456"), upstream));
  // The session value is the same as in a, so only the upstream part can make these keys differ.
  EXPECT_NE(a, Server::make_session_key(std::string("PHPSESSID=abc123"), "proxy://p:1/"));
}

// Only the identity of the queue matters in these tests, so submitted jobs are dropped.
struct NamedQueue final : KoL::RequestQueue {
  void submit(KoL::ServerJob) override {}
};

// A session with two distinct queues and two distinct times, so that a mix-up shows.
KoL::ServerSessionType test_session() {
  KoL::ServerSessionType s;
  s.chat_requestchan = std::make_shared<NamedQueue>();
  s.page_requestchan = std::make_shared<NamedQueue>();
  // The two clock readings may turn out equal, but each call makes its own cell, and the tests
  // compare the cells and not the times in them.
  s.chat_lastrequest = KoL::make_time_ref(KoL::Clock::now());
  s.page_lastrequest = KoL::make_time_ref(KoL::Clock::now());
  return s;
}

TEST(Upstream, ConnectionOfChatAndPageRequests) {
  const KoL::ServerSessionType session = test_session();
  KoL::HttpRequest request;
  request.uri = "/main.php";
  // Two cookie headers differing in the case of their names: the lookup must take the first, so
  // "PHPSESSID=first" is expected below.
  request.headers = {{"Cookie", "PHPSESSID=first"}, {"cookie", "PHPSESSID=second"},
                     {"User-Agent", "Firefox"}};

  const KoL::ConnectionType page = Server::make_connection(request, "http://game:81/", session, false);
  EXPECT_EQ(page.cookie, std::optional<std::string>("PHPSESSID=first"));
  EXPECT_EQ(page.useragent, product + " Firefox");
  EXPECT_EQ(page.baseuri.text(), "http://game:81/");
  EXPECT_EQ(page.logtag, "s");
  // Checked for null before the comparisons, because two null pointers would also compare equal.
  ASSERT_TRUE(page.lastrequest);
  ASSERT_TRUE(page.requestchan);
  EXPECT_EQ(page.lastrequest, session.page_lastrequest);
  EXPECT_EQ(page.requestchan, session.page_requestchan);

  // Same request, base and session; only the last argument changes. It switches the log tag, the
  // time cell and the queue together, so chat traffic is not counted or queued as page traffic.
  const KoL::ConnectionType chat = Server::make_connection(request, "http://game:81/", session, true);
  EXPECT_EQ(chat.logtag, "w");
  EXPECT_EQ(chat.lastrequest, session.chat_lastrequest);
  EXPECT_NE(chat.lastrequest, session.page_lastrequest);
  ASSERT_TRUE(chat.requestchan);
  EXPECT_EQ(chat.requestchan, session.chat_requestchan);
  EXPECT_NE(chat.requestchan, page.requestchan);
}

TEST(Upstream, ConnectionWithoutHeadersAndWithAnUnusableBase) {
  const KoL::ServerSessionType session = test_session();
  KoL::HttpRequest request;
  const KoL::ConnectionType c = Server::make_connection(request, "", session, false);
  EXPECT_EQ(c.cookie, std::nullopt);
  // No trailing space here, unlike the empty browser text in the table above, so a missing header
  // is passed on as absent and not as an empty string.
  EXPECT_EQ(c.useragent, product);
  // Carried along; it fails where the page function first resolves against it.
  EXPECT_FALSE(c.baseuri.is_absolute());
}

} // namespace
