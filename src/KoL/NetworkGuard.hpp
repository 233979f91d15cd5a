// Where the proxy's network reach ends: the kind of an IP address, whether a browser
// connection comes from this computer, and the redirect guard, which keeps the requests
// the proxy makes on the game's word (a redirect to an absolute address, at any hop) away
// from this computer, the player's own network and the proxy itself.
//
// Invariants:
// - A redirect target is judged by the address actually connected to, after name
//   resolution (ConnectCheck), so a name that resolves to a refused address is refused.
// - The proxy's own listening address and port is always refused: a page load that comes
//   back to the proxy would wait behind itself.
// - Any other loopback, private, link-local, unspecified or multicast address is refused,
//   unless the game server's own address is of that same kind (the game double on
//   127.0.0.1, a trial on the LAN).
// - A browser connection counts as this computer's only when its peer address is loopback
//   (127.0.0.0/8, ::1, ::ffff:127.x.x.x); a peer that cannot be read counts as foreign.
#pragma once

#include "KoL/HttpLowlevel.hpp"
#include "KoL/Uri.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace KoL {

enum class AddressKind {
  global,          // any address not listed below
  loopback,        // 127.0.0.0/8, ::1
  private_network, // 10/8, 172.16/12, 192.168/16, 100.64/10 (carrier-grade NAT), fc00::/7
  link_local,      // 169.254/16, fe80::/10
  unspecified,     // 0.0.0.0, ::
  multicast,       // 224/4, ff00::/8
};

// "a loopback address", "a private network address", ...
std::string_view address_kind_text(AddressKind kind);

AddressKind address_kind(const in_addr& address);
// An IPv4-mapped address (::ffff:a.b.c.d) is of its IPv4 address's kind.
AddressKind address_kind(const in6_addr& address);
// IPv4 or IPv6 socket address; any other family counts as global.
AddressKind address_kind(const sockaddr_storage& address);

// Whether the peer of the connected socket `fd` has a loopback address. False when the
// peer cannot be read.
bool peer_is_loopback(int fd);

// The proxy's own listening socket, noted once it listens (its address and port as bound).
void note_own_listener(int listening_fd);
// Forgets the noted listener (tests).
void forget_own_listener();

// How the kind of the game server's own address is found. By default its base's host is
// resolved as a connection resolves it; a host that does not resolve counts as global.
using GameAddressKindSource = std::function<AddressKind(const Uri& game_base)>;
AddressKind resolved_game_address_kind(const Uri& game_base);
// Replaces the source (tests: a game on loopback that stands for one on the Internet).
// An empty source restores resolution.
void set_game_address_kind_source(GameAddressKindSource source);

// The guard of one redirect chain of the game server at `game_base`.
class RedirectGuard {
public:
  explicit RedirectGuard(const Uri& game_base);

  // Throws NetworkError when a request for `target` (the redirect's URI) may not connect to
  // `address`: the proxy's own listener, or a refused kind (see the invariants).
  void check(const sockaddr_in& address, const Uri& target) const;
  // check bound to `target`, for connect_ipv4.
  ConnectCheck for_target(const Uri& target) const;

  AddressKind game_kind() const { return game_kind_; }

private:
  AddressKind game_kind_; // constant after construction
};

} // namespace KoL
