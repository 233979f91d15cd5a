// Settings with compiled-in defaults and environment overrides.
#include "KoL/Settings.hpp"

#include "KoL/HttpMessage.hpp"
#include "KoL/Util.hpp"

namespace KoL {

std::string setting_value(const Setting& setting) {
  return get_env_setting(std::string(setting.variable)).value_or(std::string(setting.default_value));
}

std::string address_on(const Setting& site, std::string_view path) {
  std::string base = setting_value(site);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

std::string game_main_address() { return setting_value(game_main_address_setting); }

std::string latest_version_address() {
  // An override is used exactly as it stands, without the fixed path appended.
  if (std::optional<std::string> whole = get_env_setting(std::string(latest_version_address_variable))) {
    return *whole;
  }
  return address_on(program_website_setting, latest_version_path);
}
std::string game_mail_page_name() { return setting_value(game_mail_page_setting); }

std::string client_maker_tag() {
  // An '&' in the override becomes "%26", so it can't start another query field.
  return form_encode_component(setting_value(client_maker_tag_setting));
}

} // namespace KoL
