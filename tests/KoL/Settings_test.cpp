// Settings: defaults, environment overrides, and the maker tag kept to one query value.
#include "KoL/Settings.hpp"

#include "KoL/QuillaneException.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace {

// Checks that each setting gives its built-in value while its environment variables are unset, and
// the value derived from them once they are set. A row names the variables to set and the function
// to call. All the listed variables are cleared before each row, so the order of rows does not
// matter.
struct SettingCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> environment; // variables set for the case
  std::string (*read)();
  const char* expected;
};

// A variable used in a row must be listed here too, or its value would leak into the rows after
// it.
constexpr const char* variables[] = {"QUILLANE_GAME_MAIN_ADDRESS", "QUILLANE_GAME_MAIL_PAGE",
                                     "QUILLANE_CLIENT_MAKER_TAG", "QUILLANE_WEBSITE_ADDRESS",
                                     "QUILLANE_LATEST_VERSION_ADDRESS"};

TEST(Settings, DefaultsAndOverrides) {
  const SettingCase cases[] = {
      {"main default", {}, KoL::game_main_address, "http://www.kingdomofloathing.com/"},
      {"main override", {{"QUILLANE_GAME_MAIN_ADDRESS", "http://127.0.0.1:9/"}}, KoL::game_main_address,
       "http://127.0.0.1:9/"},
      // Page names are appended to it: without its "/", "http://h:9messages.php".
      {"main override gets its slash", {{"QUILLANE_GAME_MAIN_ADDRESS", "http://127.0.0.1:9"}},
       KoL::game_main_address, "http://127.0.0.1:9/"},
      {"main override with a path gets its slash", {{"QUILLANE_GAME_MAIN_ADDRESS", "http://game.test/kol"}},
       KoL::game_main_address, "http://game.test/kol/"},
      {"mail page", {}, KoL::game_mail_page_name, "messages.php"},
      {"tag default", {}, KoL::client_maker_tag, "quillane-devs"},
      {"tag cannot add query fields", {{"QUILLANE_CLIENT_MAKER_TAG", "a b&format=xml"}}, KoL::client_maker_tag,
       "a+b%26format%3Dxml"},
      // The latest-version text: plain HTTP on the program's web site, at a fixed path.
      {"latest version default", {}, KoL::latest_version_address,
       "http://www.quillane.net/quillane/latest-version"},
      {"latest version follows the web site", {{"QUILLANE_WEBSITE_ADDRESS", "http://127.0.0.2:8080/"}},
       KoL::latest_version_address, "http://127.0.0.2:8080/quillane/latest-version"},
      {"latest version on a site without trailing slash", {{"QUILLANE_WEBSITE_ADDRESS", "http://site.test"}},
       KoL::latest_version_address, "http://site.test/quillane/latest-version"},
      {"whole address overrides the web site",
       {{"QUILLANE_WEBSITE_ADDRESS", "http://site.test"},
        {"QUILLANE_LATEST_VERSION_ADDRESS", "http://127.0.0.1:9/v.txt"}},
       KoL::latest_version_address, "http://127.0.0.1:9/v.txt"},
  };
  for (const auto& c : cases) {
    for (const char* variable : variables) unsetenv(variable);
    for (const auto& [variable, value] : c.environment) setenv(variable, value, 1);
    EXPECT_EQ(c.read(), c.expected) << c.name;
  }
  for (const char* variable : variables) unsetenv(variable);
}

TEST(Settings, GameMainAddressMustBeAnHttpUrl) {
  struct Row {
    const char* address;
    bool accepted;
  };
  const Row rows[] = {
      {"http://www.kingdomofloathing.com/", true},
      {"http://127.0.0.2:8080/", true},
      {"http://127.0.0.2:8080", true}, // the "/" is added
      {"HTTP://game.test/kol/", true},
      {"", false},
      {"www.kingdomofloathing.com/", false},
      {"/login.php", false},
      {"https://www.kingdomofloathing.com/", false},
      {"ftp://game.test/", false},
      {"http:/game.test/", false},
      {"http:///", false},
      {"http://game.test:80a/", false},
      {"http://game.test/?a=1", false},
      {"http://game.test/#top", false},
      {"http://game test/", false},
  };
  for (const Row& row : rows) {
    if (row.accepted) {
      EXPECT_NO_THROW(KoL::check_game_main_address(row.address)) << row.address;
      continue;
    }
    try {
      KoL::check_game_main_address(row.address);
      ADD_FAILURE() << row.address << ": accepted";
    } catch (const KoL::QuillaneException& e) {
      // Names the variable and shows the value as given.
      EXPECT_EQ(e.display(), "Internal error: QUILLANE_GAME_MAIN_ADDRESS \"" + std::string(row.address) +
                                 "\" is not an http: address such as http://www.kingdomofloathing.com/")
          << row.address;
    }
  }
}

} // namespace
