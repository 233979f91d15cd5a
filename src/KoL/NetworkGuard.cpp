// Address kinds, the loopback-peer test and the redirect guard. See NetworkGuard.hpp for
// the invariants.
#include "KoL/NetworkGuard.hpp"

#include "KoL/QuillaneException.hpp"
#include "KoL/TextLog.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace KoL {

namespace {

// One IPv4 range of a kind other than global, as (first address, prefix length).
struct Ipv4Range {
  std::uint32_t network;
  int prefix;
  AddressKind kind;
};

constexpr std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

constexpr std::array<Ipv4Range, 8> ipv4_ranges = {{
    // 0.0.0.0, and the rest of 0.0.0.0/8 ("this network"), which is never a peer's.
    {ipv4(0, 0, 0, 0), 8, AddressKind::unspecified},
    {ipv4(127, 0, 0, 0), 8, AddressKind::loopback},
    {ipv4(10, 0, 0, 0), 8, AddressKind::private_network},
    {ipv4(172, 16, 0, 0), 12, AddressKind::private_network},
    {ipv4(192, 168, 0, 0), 16, AddressKind::private_network},
    {ipv4(100, 64, 0, 0), 10, AddressKind::private_network},
    {ipv4(169, 254, 0, 0), 16, AddressKind::link_local},
    {ipv4(224, 0, 0, 0), 4, AddressKind::multicast},
}};

bool in_range(std::uint32_t address, const Ipv4Range& range) {
  const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
  return (address & mask) == (range.network & mask);
}

std::string address_text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// The noted listener and the kind source; each read under its lock.
struct GuardSettings {
  std::mutex mutex;
  std::optional<sockaddr_in> own_listener;
  GameAddressKindSource game_kind_source;
};

GuardSettings& settings() {
  static GuardSettings instance;
  return instance;
}

std::optional<sockaddr_in> own_listener() {
  std::lock_guard lock(settings().mutex);
  return settings().own_listener;
}

// Whether `address` is one of this computer's own interface addresses.
bool is_local_interface_address(const in_addr& address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address.s_addr) return true;
  }
  return false;
}

// Whether a connection to `target` reaches the listener at `listener`.
bool reaches_listener(const sockaddr_in& target, const sockaddr_in& listener) {
  if (target.sin_port != listener.sin_port) return false;
  const AddressKind kind = address_kind(target.sin_addr);
  // A connection to 0.0.0.0 goes to this computer itself.
  if (kind == AddressKind::unspecified) return true;
  if (address_kind(listener.sin_addr) == AddressKind::unspecified) {
    // Listening on every interface: any address of this computer reaches it.
    return kind == AddressKind::loopback || is_local_interface_address(target.sin_addr);
  }
  return target.sin_addr.s_addr == listener.sin_addr.s_addr;
}

} // namespace

std::string_view address_kind_text(AddressKind kind) {
  switch (kind) {
  case AddressKind::global: return "a public address";
  case AddressKind::loopback: return "a loopback address";
  case AddressKind::private_network: return "a private network address";
  case AddressKind::link_local: return "a link-local address";
  case AddressKind::unspecified: return "an unspecified address";
  case AddressKind::multicast: return "a multicast address";
  }
  return "an address";
}

AddressKind address_kind(const in_addr& address) {
  const std::uint32_t host_order = ntohl(address.s_addr);
  for (const Ipv4Range& range : ipv4_ranges) {
    if (in_range(host_order, range)) return range.kind;
  }
  return AddressKind::global;
}

AddressKind address_kind(const in6_addr& address) {
  const std::uint8_t* b = address.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    in_addr mapped{};
    std::memcpy(&mapped.s_addr, b + 12, 4);
    return address_kind(mapped);
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&address)) return AddressKind::unspecified;
  if (IN6_IS_ADDR_LOOPBACK(&address)) return AddressKind::loopback;
  if (b[0] == 0xff) return AddressKind::multicast;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressKind::link_local;
  if ((b[0] & 0xfe) == 0xfc) return AddressKind::private_network;
  return AddressKind::global;
}

AddressKind address_kind(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return address_kind(reinterpret_cast<const sockaddr_in&>(address).sin_addr);
  if (address.ss_family == AF_INET6) return address_kind(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  return AddressKind::global;
}

bool peer_is_loopback(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  return address_kind(peer) == AddressKind::loopback;
}

void note_own_listener(int listening_fd) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listening_fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
      bound.sin_family != AF_INET) {
    return;
  }
  std::lock_guard lock(settings().mutex);
  settings().own_listener = bound;
}

void forget_own_listener() {
  std::lock_guard lock(settings().mutex);
  settings().own_listener.reset();
}

AddressKind resolved_game_address_kind(const Uri& game_base) {
  try {
    return address_kind(resolve_ipv4(game_base.host()));
  } catch (const QuillaneException&) {
    // A game the proxy cannot resolve cannot be on this computer's networks either.
    return AddressKind::global;
  }
}

void set_game_address_kind_source(GameAddressKindSource source) {
  std::lock_guard lock(settings().mutex);
  settings().game_kind_source = std::move(source);
}

RedirectGuard::RedirectGuard(const Uri& game_base)
    : game_kind_([&] {
        GameAddressKindSource source;
        {
          std::lock_guard lock(settings().mutex);
          source = settings().game_kind_source;
        }
        return source ? source(game_base) : resolved_game_address_kind(game_base);
      }()) {}

void RedirectGuard::check(const sockaddr_in& address, const Uri& target) const {
  const std::string refused = "Refused to follow a redirect of the game server to " + mask_logged_text(target.text()) +
                              ": it leads to " + address_text(address) + ", ";
  if (const auto listener = own_listener(); listener && reaches_listener(address, *listener)) {
    throw QuillaneException::network(refused + "which is Quillane itself.");
  }
  const AddressKind kind = address_kind(address.sin_addr);
  if (kind == AddressKind::global || kind == game_kind_) return;
  throw QuillaneException::network(refused + std::string(address_kind_text(kind)) +
                                   ", and the game server is not on one. Quillane does not let the game "
                                   "reach this computer or its network.");
}

ConnectCheck RedirectGuard::for_target(const Uri& target) const {
  return [guard = *this, target](const sockaddr_in& address) { guard.check(address, target); };
}

} // namespace KoL
