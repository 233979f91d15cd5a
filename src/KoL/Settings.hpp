// Settings whose values are ours to choose: compiled-in defaults, each overridable by one
// environment variable QUILLANE_<NAME>. Tests point the addresses at loopback doubles.
//
// Every lookup reads the environment afresh, so a value is never cached stale. The game's
// main address always ends in "/" (added when the variable lacks it); start-up refuses one
// that is not an http: URL.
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
// Base address (plain HTTP, no path) of the program's web site: the latest-version text and
// some outside data files are published there.
inline constexpr Setting program_website_setting{"QUILLANE_WEBSITE_ADDRESS", "http://www.quillane.net"};
// The fixed path of the latest-version text on the web site.
inline constexpr std::string_view latest_version_path = "/quillane/latest-version";
// Overrides the whole latest-version address; without it, the address is the web site's
// base followed by latest_version_path.
inline constexpr std::string_view latest_version_address_variable = "QUILLANE_LATEST_VERSION_ADDRESS";
// The name of one of the game's mail pages (used by the network test).
inline constexpr Setting game_mail_page_setting{"QUILLANE_GAME_MAIL_PAGE", "messages.php"};
// The maker tag in the client identification sent to api.php and actionbar.php.
inline constexpr Setting client_maker_tag_setting{"QUILLANE_CLIENT_MAKER_TAG", "quillane-devs"};

// The variable's value when set, else the default.
std::string setting_value(const Setting& setting);

// The setting's base address (trailing "/" removed) followed by `path`.
std::string address_on(const Setting& site, std::string_view path);

// The game's main address with a "/" added when it does not end in one: page names are
// appended to it.
std::string game_main_address();
// Throws InternalError, naming QUILLANE_GAME_MAIN_ADDRESS, unless `address` is an absolute
// "http:" URL with a host (and a valid port, when one is given) and without query or
// fragment. Checked at start, before anything is appended to it.
void check_game_main_address(const std::string& address);
// QUILLANE_LATEST_VERSION_ADDRESS when set, else address_on(web site, latest_version_path).
std::string latest_version_address();
std::string game_mail_page_name();
// The maker tag, form-encoded so that any override stays one query value.
std::string client_maker_tag();

} // namespace KoL
