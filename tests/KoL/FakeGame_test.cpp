// Smoke test of the game-server double's C++ fixture: start, one raw GET, the recorded
// request, a control call, and a fault switch seen on the wire.
#include "support/FakeGame.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

using testsupport::FakeGame;
using testsupport::raw_exchange;

namespace {

TEST(FakeGame, RecordsARawGetAndAnswersIt) {
  FakeGame game;
  ASSERT_GT(game.http_port(), 0);
  EXPECT_EQ(game.address(), "127.0.0.1");
  EXPECT_FALSE(game.https_port().has_value());

  std::string answer = raw_exchange(game.address(), game.http_port(),
                                    "GET /charpane.php?x=1 HTTP/1.0\r\nHost: test\r\nX-Probe: yes\r\n\r\n");
  // No session: the game sends the browser to its login page.
  EXPECT_EQ(answer.rfind("HTTP/1.1 302 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nLocation: /login.php\r\n"), std::string::npos) << answer;

  auto records = game.requests();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"request_line\": \"GET /charpane.php?x=1 HTTP/1.0\""), std::string::npos)
      << records[0];
  EXPECT_NE(records[0].find("[\"X-Probe\", \"yes\"]"), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("\"tls\": false"), std::string::npos) << records[0];
}

TEST(FakeGame, SeededSessionAndFaultSwitch) {
  FakeGame game;
  std::string sid = game.seed_session();
  game.set_fault("chunked", "4096");  // one chunk, so the page reads whole
  std::string answer = raw_exchange(game.address(), game.http_port(),
                                    "GET /main.php HTTP/1.0\r\nCookie: PHPSESSID=" + sid + "\r\n\r\n");
  EXPECT_NE(answer.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find(sid), std::string::npos) << answer;

  game.reset();
  EXPECT_TRUE(game.requests().empty());
}

TEST(FakeGame, TlsOnPort443OfItsOwnAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "port 443 needs root";
  testsupport::FakeGameOptions options;
  options.tls = true;  // on a free 127.0.0.N of its own
  FakeGame game(options);
  EXPECT_EQ(game.https_port(), std::optional<int>(443));
  EXPECT_TRUE(std::filesystem::exists(game.ca_file())) << game.ca_file();
  std::string answer = raw_exchange(game.address(), game.http_port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(answer.find("name=challenge"), std::string::npos) << answer;
}

}  // namespace
