// Start-up: the command line, the port setting and the game server address check.
#include "server/Startup.hpp"

#include "KoL/QuillaneException.hpp"

#include <gtest/gtest.h>

namespace Server {
namespace {

// Both the count and the exact flag are needed. A missing script, a surplus argument or the
// shortened "--runbot" each leave bot mode off.
TEST(Startup, BotModeOnlyForExactlyTwoArguments) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(is_bot_mode(Args{"--runbotscript", "scripts/x.lua"}));
  EXPECT_FALSE(is_bot_mode(Args{}));
  EXPECT_FALSE(is_bot_mode(Args{"--runbotscript"}));
  EXPECT_FALSE(is_bot_mode(Args{"--runbotscript", "a.lua", "b.lua"}));
  EXPECT_FALSE(is_bot_mode(Args{"--runbot", "a.lua"}));
}

TEST(Startup, PortSetting) {
  struct Row {
    const char* name;
    std::optional<std::string> value;
    int port;            // 0: refused
    const char* failure; // part of the failure text
  };
  // Blanks before the number and a single line feed after it are accepted, but nothing else may
  // follow. Failures come in two kinds: "65536" reads as a number and then misses the range, while
  // the very long number already fails to read instead of wrapping round to some valid port.
  const Row rows[] = {
      {"absent", std::nullopt, 18481, nullptr},
      {"decimal", "8080", 8080, nullptr},
      {"line feed", "8080\n", 8080, nullptr},
      {"blanks before", "  8080", 8080, nullptr},
      {"extreme ports", "65535", 65535, nullptr},
      {"one", "1", 1, nullptr},
      {"letters after", "80a", 0, "read_e error: for type "},
      {"blank after", "8080 ", 0, "read_e error"},
      {"two line feeds", "8080\n\n", 0, "read_e error"},
      {"empty", "", 0, "read_e error"},
      {"zero", "0", 0, "from 1 to 65535"},
      {"negative", "-1", 0, "from 1 to 65535"},
      {"too large", "65536", 0, "from 1 to 65535"},
      {"huge", "99999999999999999999999", 0, "read_e error"},
  };
  for (const Row& row : rows) {
    // Port 0 can mark a refusal because it is itself outside the accepted range.
    if (row.port != 0) {
      EXPECT_EQ(parse_port_setting(row.value), row.port) << row.name;
      continue;
    }
    try {
      parse_port_setting(row.value);
      // Reached only when nothing was thrown. It records the failure without throwing, so the
      // handler below is not entered.
      ADD_FAILURE() << row.name << ": accepted";
    } catch (const KoL::QuillaneException& e) {
      EXPECT_NE(e.display().find(row.failure), std::string::npos) << row.name << ": " << e.display();
    }
  }
}

TEST(Startup, PortIsReadWhereItIsFirstUsed) {
  ::setenv("QUILLANE_PORT", "80a", 1);
  // The text is taken here but judged only when port() is called. The variable is gone by then,
  // and an absent setting would parse to 18481 as in the table above, so the exception shows that
  // "80a" was kept.
  const PortSource port = port_from_environment();  // no failure yet
  ::unsetenv("QUILLANE_PORT");
  EXPECT_THROW(port(), KoL::QuillaneException);
}

// The scheme is matched without regard to case, so "HTTPS" is refused like "https". An absent or
// empty setting passes this check.
TEST(Startup, HttpsGameServerIsRefused) {
  EXPECT_NO_THROW(check_server_setting(std::nullopt));
  EXPECT_NO_THROW(check_server_setting(std::string("http://127.0.0.1:1/")));
  EXPECT_NO_THROW(check_server_setting(std::string("")));
  EXPECT_THROW(check_server_setting(std::string("https://www.example.test/")), KoL::QuillaneException);
  EXPECT_THROW(check_server_setting(std::string("HTTPS://www.example.test/")), KoL::QuillaneException);
}

} // namespace
} // namespace Server
