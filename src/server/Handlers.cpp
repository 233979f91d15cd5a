// The request handler and the chat handler of the job workers. See Handlers.hpp.
#include "server/Handlers.hpp"

#include "server/ChatHandler.hpp"
#include "server/MainHandler.hpp"
#include "server/PageProcessing.hpp"

namespace Server {

KoL::HttpResponse handle_request(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                                 const KoL::RefType& ref) {
  static const MainHandlerServices services = default_main_handler_services();
  return handle_main_request(uri, params, ref, services);
}

KoL::HttpResponse handle_chat(const KoL::Uri& uri, const std::optional<KoL::FormParams>& params,
                              const KoL::RefType& ref) {
  return handle_chat_with(program_script_host(), uri, params, ref);
}

} // namespace Server
