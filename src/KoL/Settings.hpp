// Settings whose values are ours to choose: compiled-in defaults, each overridable by one
// environment variable QUILLANE_<NAME>. Tests point the addresses at loopback doubles.
//
// Every lookup reads the environment afresh, so a value is never cached stale.
#pragma once

#include <string>
#include <string_view>

namespace KoL {

struct Setting {
  std::string_view variable;
  std::string_view default_value;
};

// The game's main web address; also the default of QUILLANE_SERVER and the base of the
// network test's game addresses.
inline constexpr Setting game_main_address_setting{"QUILLANE_GAME_MAIN_ADDRESS",
                                                   "http://www.kingdomofloathing.com/"};
// Where the program's latest-version text is published.
inline constexpr Setting latest_version_address_setting{"QUILLANE_LATEST_VERSION_ADDRESS",
                                                        "https://www.quillane.net/latest-version"};
// The name of one of the game's mail pages (used by the network test).
inline constexpr Setting game_mail_page_setting{"QUILLANE_GAME_MAIL_PAGE", "messages.php"};
// The maker tag in the client identification sent to api.php and actionbar.php.
inline constexpr Setting client_maker_tag_setting{"QUILLANE_CLIENT_MAKER_TAG", "quillane-devs"};

// The variable's value when set, else the default.
std::string setting_value(const Setting& setting);

std::string game_main_address();
std::string latest_version_address();
std::string game_mail_page_name();
// The maker tag, form-encoded so that any override stays one query value.
std::string client_maker_tag();

} // namespace KoL
