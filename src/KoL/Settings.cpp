// Settings with compiled-in defaults and environment overrides.
#include "KoL/Settings.hpp"

#include "KoL/HttpMessage.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Uri.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"

namespace KoL {

// Resolves each setting by asking the environment for its variable and falling back to the
// compiled-in default, then shapes the text for its use. The address functions build on that
// lookup and differ in how they treat a trailing slash. The main address is validated by a
// separate call, so reading it alone checks nothing.
std::string setting_value(const Setting& setting) {
  return get_env_setting(std::string(setting.variable)).value_or(std::string(setting.default_value));
}

std::string address_on(const Setting& site, std::string_view path) {
  std::string base = setting_value(site);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

std::string game_main_address() {
  std::string address = setting_value(game_main_address_setting);
  // The empty test comes first because back() on an empty string is undefined.
  if (address.empty() || address.back() != '/') address += '/';
  return address;
}

void check_game_main_address(const std::string& address) {
  const std::optional<Uri> uri = Uri::try_parse(address);
  const bool http = uri && uri->scheme() && iequals(*uri->scheme(), "http");
  const bool sound = http && uri->has_authority() && !uri->host().empty() &&
                     (!uri->port_text() || uri->port()) && !uri->query() && !uri->fragment();
  if (!sound) {
    throw QuillaneException::internal(std::string(game_main_address_setting.variable) + " " +
                                      to_notation(std::string_view(address)) +
                                      " is not an http: address such as " +
                                      std::string(game_main_address_setting.default_value));
  }
}

std::string latest_version_address() {
  // An override is returned untouched, without the slash trimming of address_on.
  if (std::optional<std::string> whole = get_env_setting(std::string(latest_version_address_variable))) {
    return *whole;
  }
  return address_on(program_website_setting, latest_version_path);
}
std::string game_mail_page_name() { return setting_value(game_mail_page_setting); }

std::string client_maker_tag() {
  return form_encode_component(setting_value(client_maker_tag_setting));
}

} // namespace KoL
