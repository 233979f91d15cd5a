// Single requests and the login against a scripted loopback server: cookies carried along a
// redirect chain, the status range that is followed, the header order of the result, the
// tolerant parse of server URLs, and every outcome of the challenge-response login.
#include "KoL/Login.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace KoL {
namespace {

// A loopback server that answers each request (one per connection) with the answer its
// script gives for the request's path and query, and records the requests it read.
class ScriptedServer {
public:
  using Script = std::function<std::string(const std::string& target)>;

  // Listens before the constructor returns, so a client may connect at once: the kernel queues the
  // connection until the thread accepts it. Throws if the socket cannot be set up.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the descriptor is listening and all members exist, including the mutex
    // and the list declared after the thread.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loop, the join waits for the thread, and only then is the
  // descriptor closed that the thread polls.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Returns a copy made under the lock, since the server thread may still be adding requests.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // A whole answer: status line, the given header lines, Content-Length, body.
  static std::string answer(int code, const std::vector<std::string>& headers, const std::string& body = "") {
    std::string out = "HTTP/1.1 " + std::to_string(code) + " X\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

private:
  // Serves one connection at a time on the server's thread and closes it after the answer, so each
  // request of a redirect chain needs a new connection.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long an idle server takes to notice the stop flag.
      if (poll(&p, 1, 20) <= 0) continue;
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      handle(conn);
      close(conn);
    }
  }

  // Reads a full request, records it, then answers. A peer that closes early is dropped without a
  // record or an answer.
  void handle(int conn) {
    std::string in;
    char buf[4096];
    size_t head_end;
    // A head may arrive in pieces, so the whole input is searched again after each read; the blank
    // line itself can be split between two reads.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t length = 0;
    const auto cl = in.find("Content-Length: ");
    // 16 is the length of "Content-Length: ". A match after the head is body text and does not
    // count; without the header the body length stays 0.
    if (cl != std::string::npos && cl < head_end) length = std::stoul(in.substr(cl + 16));
    // 4 is the blank line's "\r\n\r\n". With the head ending at 100 and a body of 30 bytes,
    // reading goes on until 134 bytes are in.
    while (in.size() < head_end + 4 + length) {
      const ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    {
      // Recorded before the answer is written, so a client that has its answer finds its request
      // in the list.
      std::lock_guard lock(mutex_);
      requests_.push_back(in);
    }
    // The request line's target, reduced to path and query.
    std::string target = in.substr(in.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    if (const auto scheme = target.find("://"); scheme != std::string::npos)
      target = target.substr(target.find('/', scheme + 3));
    // Runs on the server's thread, so whatever a script captures by reference must outlive the
    // server.
    const std::string out = script_(target);
    (void)!write(conn, out.data(), out.size());
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_; // guarded by mutex_
};

// The leading line break ties the match to the start of a header line; it makes up 2 of the 10
// characters skipped. No header gives nullopt, which differs from an empty cookie.
std::optional<std::string> cookie_sent(const std::string& request) {
  const auto at = request.find("\r\nCookie: ");
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + 10;
  return request.substr(start, request.find("\r\n", start) - start);
}

class LoginTest : public ::testing::Test {
protected:
  // Writing to a connection the peer has closed would otherwise end the whole test process; now
  // the write just fails.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  // With a proxy set, requests would not go straight to the loopback server.
  void SetUp() override { unsetenv("QUILLANE_USE_PROXY_SERVER"); }
};

TEST_F(LoginTest, RedirectCarriesTheNewCookieOrKeepsTheOldOne) {
  struct Row {
    const char* name;
    std::string redirect;           // the first answer
    std::optional<std::string> cookie_on_second;
  };
  const Row rows[] = {
      {"302 with Set-Cookie replaces the cookie",
       ScriptedServer::answer(302, {"Location: /main.php", "Set-Cookie: PHPSESSID=abc; path=/"}), "PHPSESSID=abc"},
      {"301 without Set-Cookie keeps it", ScriptedServer::answer(301, {"Location: /main.php"}), "old=1"},
  };
  for (const auto& row : rows) {
    ScriptedServer server([&](const std::string& target) {
      return target == "/start.php" ? row.redirect : ScriptedServer::answer(200, {}, "main");
    });
    const SingleRequestType ctx{"old=1", "ua", Uri::parse(server.base())};
    // The first request carries a form, so the check for GET below shows that the form is not sent
    // again to the new place.
    const PageResult page = singlereq(mkuri("/start.php"), FormParams{{"a", "1"}}, ctx, false);
    EXPECT_EQ(page.body, "main") << row.name;
    EXPECT_EQ(page.uri.path(), "/main.php") << row.name;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << row.name;
    EXPECT_EQ(requests[1].rfind("GET ", 0), 0u) << row.name << ": the redirect is a GET";
    // Only the name=value part comes back: "PHPSESSID=abc; path=/" is sent as "PHPSESSID=abc".
    EXPECT_EQ(cookie_sent(requests[1]), row.cookie_on_second) << row.name;
  }
}

TEST_F(LoginTest, OnlyThreeHundredToThreeNinetyNineIsFollowedAndDontFollowReturnsTheFirst) {
  struct Row {
    const char* name;
    int code;
    bool dont_follow;
    int expected_code;
  };
  // The edges of the range on both sides. All the first answers have a Location header, so the
  // status alone decides; an expected 200 means the second page was fetched.
  const Row rows[] = {
      {"299 returned", 299, false, 299}, {"300 followed", 300, false, 200}, {"399 followed", 399, false, 200},
      {"400 returned", 400, false, 400}, {"302 not followed", 302, true, 302},
  };
  for (const auto& row : rows) {
    ScriptedServer server([&](const std::string& target) {
      if (target == "/start.php")
        return ScriptedServer::answer(row.code, {"Location: /main.php", "X-First: yes"}, "first");
      return ScriptedServer::answer(200, {}, "main");
    });
    const SingleRequestType ctx{std::nullopt, "ua", Uri::parse(server.base())};
    const PageResult page = singlereq(mkuri("/start.php"), std::nullopt, ctx, row.dont_follow);
    EXPECT_EQ(page.code, row.expected_code) << row.name;
    if (row.dont_follow) {
      EXPECT_EQ(page.body, "first");
      // Location, X-First and the Content-Length that the server adds.
      EXPECT_EQ(page.headers.size(), 3u) << "all headers of the first answer";
    }
  }
}

TEST_F(LoginTest, RedirectChainListsEverySetCookieThenTheFinalHeaders) {
  ScriptedServer server([](const std::string& target) {
    if (target == "/one.php") return ScriptedServer::answer(302, {"Location: /two.php", "Set-Cookie: a=1"});
    if (target == "/two.php") return ScriptedServer::answer(302, {"Set-Cookie: b=2", "Location: /end.php"});
    return ScriptedServer::answer(200, {"X-End: 1"}, "end");
  });
  const SingleRequestType ctx{std::nullopt, "ua", Uri::parse(server.base())};
  ConsoleCapture console;
  const PageResult page = singlereq(mkuri("/one.php"), std::nullopt, ctx, false);
  EXPECT_EQ(page.uri.text(), server.base() + "end.php");
  // The redirects add only their Set-Cookie headers, in the order of the chain; their Location and
  // Content-Length are dropped. The 3 is the length of "end".
  const HeaderPairs expected = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-End", "1"}, {"Content-Length", "3"}};
  EXPECT_EQ(page.headers, expected);
  // One line for each page that redirected, none for the final page.
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"  DEBUG singlereq gotpage: " + server.base() + "one.php",
                                                       "  DEBUG singlereq gotpage: " + server.base() + "two.php"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The newer cookie replaces a=1 instead of being joined to it.
  EXPECT_EQ(cookie_sent(requests[2]), "b=2");
}

TEST_F(LoginTest, RedirectWithoutLocationFails) {
  // 304 lies in the followed range, so the missing header is an error here and not a page to
  // return.
  ScriptedServer server([](const std::string&) { return ScriptedServer::answer(304, {}); });
  const SingleRequestType ctx{std::nullopt, "ua", Uri::parse(server.base())};
  try {
    singlereq(mkuri("/x.php"), std::nullopt, ctx, false);
    ADD_FAILURE();
  } catch (const QuillaneException& e) {
    EXPECT_EQ(std::string(e.what()), "Internal error: Error parsing redirect: No location header");
  }
}

TEST(ParseServerUri, RepairsBlanksAndSaysSo) {
  ConsoleCapture console;
  // A valid URL passes unchanged and prints nothing.
  EXPECT_EQ(parse_server_uri("/main.php")->text(), "/main.php");
  EXPECT_TRUE(console.lines().empty());
  const auto repaired = parse_server_uri("/main.php?x=a b");
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->text(), "/main.php?x=a+b");
  const auto lines = console.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Compared as a prefix up to the bracket, because the parser's own error text follows it.
  EXPECT_EQ(lines[0].rfind("KOL SERVER BUG: parse failure, invalid URL received from server: \"/main.php?x=a b\" (", 0),
            0u);
  EXPECT_EQ(lines[1], "  using \"/main.php?x=a+b\" instead");
}

// The login page, then the login answer, as the script of a scripted server.
ScriptedServer::Script login_script(std::string login_page, std::string login_answer) {
  // Captured by value, as the script is used after this function has returned. The page is only a
  // body, while the login answer is a complete HTTP answer.
  return [login_page, login_answer](const std::string& target) {
    return target == "/" ? ScriptedServer::answer(200, {}, login_page) : login_answer;
  };
}

const std::string challenge_input = R"(<input type=hidden name=challenge value="00ff">)";

TEST_F(LoginTest, LogInOutcomes) {
  struct Row {
    const char* name;
    std::string page;
    std::string answer;
    std::string expected; // the cookie, or "fail: " + the failure's text (prefix)
  };
  // Success needs a redirect and at least one cookie. Several cookies are joined with "; " and
  // lose their attributes. The page must hold exactly one challenge: two fail just like none.
  const Row rows[] = {
      {"two cookies", challenge_input,
       ScriptedServer::answer(302, {"Location: /main.php", "Set-Cookie: a=1; path=/", "Set-Cookie: b=2"}),
       "a=1; b=2"},
      {"one cookie", challenge_input, ScriptedServer::answer(302, {"Set-Cookie: c=3", "Location: /main.php"}), "c=3"},
      {"refused: no redirect", challenge_input, ScriptedServer::answer(200, {"Set-Cookie: c=3"}, "bad password"),
       "fail: Network error: Login refused by the game server (status 200"},
      {"refused: no cookie", challenge_input, ScriptedServer::answer(302, {"Location: /main.php"}),
       "fail: Network error: Login refused by the game server (no session cookie"},
      {"challenge twice", challenge_input + challenge_input, ScriptedServer::answer(302, {"Set-Cookie: c=3"}),
       "fail: Network error: No challenge found on login page. Down for maintenance?"},
      {"no challenge", "<html>maintenance</html>", ScriptedServer::answer(302, {"Set-Cookie: c=3"}),
       "fail: Network error: No challenge found on login page. Down for maintenance?"},
  };
  for (const auto& row : rows) {
    ScriptedServer server(login_script(row.page, row.answer));
    std::string got;
    try {
      got = log_in("ua", Uri::parse(server.base()), "Some Player", "hash");
    } catch (const QuillaneException& e) {
      got = std::string("fail: ") + e.what();
    }
    // Cut to the expected length, so a failure's text may go on after the part given in the row.
    EXPECT_EQ(got.substr(0, row.expected.size()), row.expected) << row.name;
  }
}

TEST_F(LoginTest, LogInSendsTheChallengeResponseWithoutTheFirstCookie) {
  struct Row {
    const char* name;
    std::string challenge;
  };
  // An empty challenge counts as found and is answered like any other.
  for (const Row& row : {Row{"hex challenge", "00ff"}, Row{"empty challenge", ""}}) {
    ScriptedServer server([&](const std::string& target) {
      if (target == "/")
        return ScriptedServer::answer(200, {"Set-Cookie: early=1"},
                                      R"(<input type=hidden name=challenge value=")" + row.challenge + "\">");
      return ScriptedServer::answer(302, {"Set-Cookie: PHPSESSID=s1; path=/", "Location: /main.php"});
    });
    EXPECT_EQ(log_in("ua", Uri::parse(server.base()), "Some Player", "hash"), "PHPSESSID=s1") << row.name;
    const auto requests = server.requests();
    // The page and the login only: the redirect after the login is not followed, its cookie is
    // simply taken.
    ASSERT_EQ(requests.size(), 2u) << row.name;
    const std::string& post = requests[1];
    EXPECT_EQ(post.rfind("POST ", 0), 0u) << row.name;
    // The login page did set early=1, but the login request must not send it back.
    EXPECT_FALSE(cookie_sent(post)) << row.name;
    const std::string body = post.substr(post.find("\r\n\r\n") + 4);
    // The response is the MD5 of the password hash, a colon and the challenge: "hash:00ff" in the
    // first row, "hash:" in the second. The fields must come in this order, with the blank in the
    // name sent as "+".
    EXPECT_EQ(body, "loginname=Some+Player&challenge=" + row.challenge +
                        "&response=" + get_md5("hash:" + row.challenge) + "&secure=1&loggingin=Yup.")
        << row.name;
  }
}

} // namespace
} // namespace KoL
