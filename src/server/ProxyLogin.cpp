// The login through the proxy (see ProxyLogin.hpp).
#include "server/ProxyLogin.hpp"

#include "KoL/QuillaneException.hpp"

namespace Server {

KoL::HttpResponse handle_login(const KoL::RefType&, const KoL::Uri&, const KoL::RefType&, const KoL::FormParams&,
                               const std::optional<KoL::FormParams>&) {
  throw KoL::QuillaneException::internal("login through the proxy is not available yet");
}

} // namespace Server
