// The local pages behind the form token (see LocalPages.hpp).
#include "server/LocalPages.hpp"

#include "KoL/QuillaneException.hpp"

namespace Server {

std::optional<PageAction> check_pwd_param(const KoL::RefType&, const KoL::Uri&, const KoL::FormParams&,
                                          std::optional<PageAction>) {
  throw KoL::QuillaneException::internal("local pages are not available yet");
}

KoL::HttpResponse clear_lua_script_cache_page(const KoL::Uri&, const KoL::RefType&) {
  throw KoL::QuillaneException::internal("local pages are not available yet");
}

KoL::HttpResponse custom_logs_page(const KoL::Uri&, const KoL::FormParams&) {
  throw KoL::QuillaneException::internal("local pages are not available yet");
}

KoL::HttpResponse custom_settings_page(const KoL::Uri&, const std::optional<KoL::FormParams>&, const KoL::FormParams&,
                                       const KoL::RefType&) {
  throw KoL::QuillaneException::internal("local pages are not available yet");
}

} // namespace Server
