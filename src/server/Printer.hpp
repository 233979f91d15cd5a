// The printer step: a page the proxy obtained itself (the login answer, the local pages)
// becomes the browser's answer, after "scripts/printer.lua" rewrote it for display unless
// the context says to skip the script. A script failure keeps the page and marks it with
// a red error box. Other failures (of the runner itself) are raised.
#pragma once

#include "KoL/HttpMessage.hpp"
#include "KoL/Uri.hpp"
#include "KoL/UtilTypes.hpp"
#include "Scripting/ScriptCache.hpp"
#include "server/ResponseBuilders.hpp"

#include <optional>
#include <string>

namespace Server {

// `headers` go into the answer before the builder's fixed headers, in their order.
KoL::HttpResponse run_printer_with(const Scripting::ScriptHost& host, const KoL::RefType& ref,
                                   const KoL::Uri& requested, const KoL::Uri& retrieved,
                                   const HeaderPairs& headers, const std::optional<KoL::FormParams>& params,
                                   const std::string& page_text);
// run_printer_with the program's script host.
KoL::HttpResponse run_printer(const KoL::RefType& ref, const KoL::Uri& requested, const KoL::Uri& retrieved,
                              const HeaderPairs& headers, const std::optional<KoL::FormParams>& params,
                              const std::string& page_text);

} // namespace Server
