// The relaying handlers: what the browser gets of a game answer.
#include "server/Handlers.hpp"

#include <gtest/gtest.h>

namespace Server {
namespace {

// Headers that describe the game's own connection or framing are dropped whatever their letter
// case, as "content-length" shows. The new length (4 for "body") and "Connection: close" are added
// at the end. The two Set-Cookie headers stay separate and in order, since joining them would
// break the cookies.
TEST(Handlers, RelayAnswerKeepsTheGamesHeadersAndFramesTheBody) {
  const std::vector<std::pair<std::string, std::string>> game = {
      {"Date", "today"},          {"Set-Cookie", "a=1"},        {"Transfer-Encoding", "chunked"},
      {"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"}, {"Set-Cookie", "b=2"},
      {"content-length", "99"},   {"Location", "/x.php"}};
  const auto answer = relay_answer(302, game, "body");
  EXPECT_EQ(answer.code.number(), 302);
  EXPECT_EQ(answer.reason, "");
  const KoL::HeaderList expected = {{"Date", "today"},        {"Set-Cookie", "a=1"},
                                    {"Set-Cookie", "b=2"},    {"Location", "/x.php"},
                                    {"Content-Length", "4"},  {"Connection", "close"}};
  EXPECT_EQ(answer.headers, expected);
  EXPECT_EQ(answer.body, "body");
}

// Covers each byte value once, NUL included, so a text conversion or a cut at NUL would show. The
// length counts bytes: 256.
TEST(Handlers, RelayAnswerPassesBytesUnchanged) {
  std::string body;
  for (int c = 0; c < 256; ++c) body += static_cast<char>(c);
  const auto answer = relay_answer(200, {}, body);
  EXPECT_EQ(answer.body, body);
  EXPECT_EQ(KoL::find_header(answer.headers, "Content-Length"), std::optional<std::string>("256"));
}

} // namespace
} // namespace Server
