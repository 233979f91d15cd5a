// The six local control pages the proxy answers itself, in the browser connection's own
// thread, before any session, job queue or script is involved: "/quillane-test",
// "/quillane-secretkey", "/quillane-troubleshooting", "/quillane-use-slow-http",
// "/quillane-shutdown" and "/quillane-network-test".
//
// Invariants:
// - Paths compare exactly (case-sensitive, query and method ignored).
// - The two pages that change the whole server (slow HTTP with the session cache, and
//   shutdown) act only when the first "secretkey" query parameter equals the run's key;
//   otherwise they answer the denied page with status 403 and change nothing.
// - Every page but "/quillane-test" shows the key, acts on it or sends requests on the
//   proxy's account, so it is served only to a browser on this computer (a connection
//   whose peer address is loopback); any other peer gets status 403 and a plain text that
//   says so, and nothing changes. This matters when the proxy listens on every interface.
// - The flags only ever change from false to true.
#pragma once

#include "KoL/HttpMessage.hpp"
#include "KoL/OneShot.hpp"
#include "KoL/UtilTypes.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Server {

class SessionCache;

// One network-test request: (address, HTTP/1.0 flag) -> the one-shot answer. Fails as the
// request fails.
using NetworkTestRequest = std::function<KoL::OneShotAnswer(const std::string& address, bool http10)>;
// The real one: makeRequest with User-Agent "quillane-network-test", no cookie, no form,
// proxy form, sent with doHTTPreq.
KoL::OneShotAnswer send_network_test_request(const std::string& address, bool http10);

// True when the URI's first "secretkey" query parameter equals `secret_key` exactly
// (compared in constant time).
bool secret_key_matches(const KoL::Uri& uri, const std::string& secret_key);

// Where the browser connection comes from: this computer (its peer address is loopback)
// or anywhere else, a peer that could not be read included.
enum class BrowserPeer { loopback, other };

// Status 403, plain text: the answer to a foreign peer asking for a page of this computer.
KoL::HttpResponse foreign_peer_answer();

// The page's answer after its effects, or nothing when `path` is not a control page. Fails
// only through the network test.
std::optional<KoL::HttpResponse> answer_control_page(
    std::string_view path, const KoL::HttpRequest& request, SessionCache& sessions,
    const KoL::GlobalRefStuff& globals, BrowserPeer peer,
    const NetworkTestRequest& network_request = send_network_test_request);

} // namespace Server
