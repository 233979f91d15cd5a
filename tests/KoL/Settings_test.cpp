// Settings: defaults, environment overrides, and the maker tag kept to one query value.
#include "KoL/Settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct SettingCase {
  const char* name;
  const char* variable;
  const char* value; // nullptr: unset
  std::string (*read)();
  const char* expected;
};

TEST(Settings, DefaultsAndOverrides) {
  const SettingCase cases[] = {
      {"main default", "QUILLANE_GAME_MAIN_ADDRESS", nullptr, KoL::game_main_address,
       "http://www.kingdomofloathing.com/"},
      {"main override", "QUILLANE_GAME_MAIN_ADDRESS", "http://127.0.0.1:9/", KoL::game_main_address,
       "http://127.0.0.1:9/"},
      {"mail page", "QUILLANE_GAME_MAIL_PAGE", nullptr, KoL::game_mail_page_name, "messages.php"},
      {"tag default", "QUILLANE_CLIENT_MAKER_TAG", nullptr, KoL::client_maker_tag, "quillane-devs"},
      {"tag cannot add query fields", "QUILLANE_CLIENT_MAKER_TAG", "a b&format=xml",
       KoL::client_maker_tag, "a+b%26format%3Dxml"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv(c.variable, c.value, 1);
    } else {
      unsetenv(c.variable);
    }
    EXPECT_EQ(c.read(), c.expected) << c.name;
    unsetenv(c.variable);
  }
}

} // namespace
