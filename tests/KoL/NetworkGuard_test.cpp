// Address kinds, the loopback-peer test over real sockets, and the redirect guard's
// decisions: the kinds against the game's own, and the proxy's own listener.
#include "KoL/NetworkGuard.hpp"

#include "KoL/QuillaneException.hpp"

#include "support/Sockets.hpp"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace KoL {
namespace {

TEST(AddressKind, Ipv4AndIpv6Ranges) {
  struct Row {
    const char* address;
    AddressKind kind;
  };
  const Row rows[] = {
      {"8.8.8.8", AddressKind::global},
      {"127.0.0.1", AddressKind::loopback},
      {"127.255.255.254", AddressKind::loopback},
      {"128.0.0.1", AddressKind::global},
      {"10.0.0.1", AddressKind::private_network},
      {"10.255.255.255", AddressKind::private_network},
      {"11.0.0.1", AddressKind::global},
      {"172.15.255.255", AddressKind::global},
      {"172.16.0.1", AddressKind::private_network},
      {"172.31.255.255", AddressKind::private_network},
      {"172.32.0.1", AddressKind::global},
      {"192.168.1.20", AddressKind::private_network},
      {"192.169.0.1", AddressKind::global},
      {"100.63.255.255", AddressKind::global},
      {"100.64.0.1", AddressKind::private_network},
      {"100.127.255.255", AddressKind::private_network},
      {"100.128.0.1", AddressKind::global},
      {"169.254.169.254", AddressKind::link_local},
      {"0.0.0.0", AddressKind::unspecified},
      {"224.0.0.1", AddressKind::multicast},
      {"239.255.255.250", AddressKind::multicast},
      {"240.0.0.1", AddressKind::global},
      {"::1", AddressKind::loopback},
      {"::", AddressKind::unspecified},
      {"::ffff:127.0.0.1", AddressKind::loopback},
      {"::ffff:10.1.2.3", AddressKind::private_network},
      {"::ffff:8.8.8.8", AddressKind::global},
      {"fc00::1", AddressKind::private_network},
      {"fd12:3456::1", AddressKind::private_network},
      {"fe80::1", AddressKind::link_local},
      {"febf::1", AddressKind::link_local},
      {"fec0::1", AddressKind::global},
      {"ff02::1", AddressKind::multicast},
      {"2001:db8::1", AddressKind::global},
  };
  for (const Row& row : rows) {
    sockaddr_storage storage{};
    if (inet_pton(AF_INET, row.address, &reinterpret_cast<sockaddr_in&>(storage).sin_addr) == 1) {
      storage.ss_family = AF_INET;
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, row.address, &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr), 1);
      storage.ss_family = AF_INET6;
    }
    EXPECT_EQ(address_kind(storage), row.kind) << row.address;
  }
}

TEST(PeerIsLoopback, RealConnectionsAndNoPeer) {
  auto [listener, port] = testsupport::loopback_listener();
  Socket client = mkconnectsocket();
  connect_ipv4(client, "127.0.0.1", port);
  Socket accepted(::accept(listener.fd(), nullptr, nullptr));
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(peer_is_loopback(accepted.fd()));

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Socket a(pair[0]), b(pair[1]);
  EXPECT_FALSE(peer_is_loopback(a.fd())) << "a peer of another family is not loopback";
  EXPECT_FALSE(peer_is_loopback(listener.fd())) << "a socket without a peer";
  EXPECT_FALSE(peer_is_loopback(-1));
}

sockaddr_in address_of(const char* text, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

class RedirectGuardTest : public ::testing::Test {
protected:
  void TearDown() override {
    set_game_address_kind_source({});
    forget_own_listener();
  }
  static RedirectGuard guard_for(AddressKind game_kind) {
    set_game_address_kind_source([game_kind](const Uri&) { return game_kind; });
    return RedirectGuard(Uri::parse("http://game.test/"));
  }
  // "" when `guard` lets the connection through, else the refusal's text.
  static std::string verdict(const RedirectGuard& guard, const char* address, int port) {
    try {
      guard.check(address_of(address, port), Uri::parse("http://target.test/x?password=secret"));
      return "";
    } catch (const QuillaneException& e) {
      EXPECT_EQ(e.kind(), QuillaneException::Kind::NetworkError);
      return e.what();
    }
  }
};

TEST_F(RedirectGuardTest, KindsOtherThanTheGamesAreRefused) {
  struct Row {
    AddressKind game;
    const char* target;
    const char* refused_as; // nullptr: let through
  };
  const Row rows[] = {
      {AddressKind::global, "93.184.216.34", nullptr},
      {AddressKind::global, "127.0.0.1", "a loopback address"},
      {AddressKind::global, "10.1.2.3", "a private network address"},
      {AddressKind::global, "172.20.0.1", "a private network address"},
      {AddressKind::global, "192.168.0.1", "a private network address"},
      {AddressKind::global, "100.100.0.1", "a private network address"},
      {AddressKind::global, "169.254.169.254", "a link-local address"},
      {AddressKind::global, "0.0.0.0", "an unspecified address"},
      {AddressKind::global, "224.0.0.251", "a multicast address"},
      {AddressKind::loopback, "127.0.0.1", nullptr},
      {AddressKind::loopback, "127.0.0.2", nullptr},
      {AddressKind::loopback, "93.184.216.34", nullptr},
      {AddressKind::loopback, "192.168.0.1", "a private network address"},
      {AddressKind::private_network, "10.9.9.9", nullptr},
      {AddressKind::private_network, "192.168.0.1", nullptr},
      {AddressKind::private_network, "127.0.0.1", "a loopback address"},
  };
  for (const Row& row : rows) {
    const std::string text = verdict(guard_for(row.game), row.target, 8080);
    if (!row.refused_as) {
      EXPECT_EQ(text, "") << row.target;
      continue;
    }
    EXPECT_EQ(text, "Network error: Refused to follow a redirect of the game server to "
                    "http://target.test/x?password=********: it leads to " +
                        std::string(row.target) + ":8080, " + row.refused_as +
                        ", and the game server is not on one. Quillane does not let the game reach this "
                        "computer or its network.")
        << row.target;
  }
}

TEST_F(RedirectGuardTest, TheProxysOwnListenerIsAlwaysRefused) {
  auto [listener, port] = testsupport::loopback_listener();
  note_own_listener(listener.fd());
  const RedirectGuard guard = guard_for(AddressKind::loopback); // the game on loopback too
  EXPECT_NE(verdict(guard, "127.0.0.1", port).find("127.0.0.1:" + std::to_string(port) + ", which is Quillane itself."),
            std::string::npos);
  EXPECT_NE(verdict(guard, "0.0.0.0", port).find("which is Quillane itself"), std::string::npos);
  EXPECT_EQ(verdict(guard, "127.0.0.1", port == 65535 ? port - 1 : port + 1), "") << "another port";
  EXPECT_EQ(verdict(guard, "127.0.0.2", port), "") << "another loopback address does not reach it";
  forget_own_listener();
  EXPECT_EQ(verdict(guard, "127.0.0.1", port), "");
}

TEST_F(RedirectGuardTest, AListenerOnEveryInterfaceIsReachedByAnyLoopbackAddress) {
  // Bound, not listening: only its address and port are noted, and nobody can connect.
  Socket listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in any = address_of("0.0.0.0", 0);
  ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  note_own_listener(listener.fd());
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&bound), &length);
  const int port = ntohs(bound.sin_port);
  const RedirectGuard guard = guard_for(AddressKind::loopback);
  for (const char* target : {"127.0.0.1", "127.0.0.2", "0.0.0.0"}) {
    EXPECT_NE(verdict(guard, target, port).find("which is Quillane itself"), std::string::npos) << target;
  }
}

TEST_F(RedirectGuardTest, TheGamesKindIsFoundByResolvingItsHost) {
  EXPECT_EQ(resolved_game_address_kind(Uri::parse("http://127.0.0.1:8080/")), AddressKind::loopback);
  EXPECT_EQ(resolved_game_address_kind(Uri::parse("http://localhost/")), AddressKind::loopback);
  EXPECT_EQ(resolved_game_address_kind(Uri::parse("http://10.0.0.7/")), AddressKind::private_network);
  EXPECT_EQ(resolved_game_address_kind(Uri::parse("http://name.invalid/")), AddressKind::global);
  EXPECT_EQ(RedirectGuard(Uri::parse("http://127.0.0.1:1/")).game_kind(), AddressKind::loopback);
}

// The check runs after the lookup and before the connect: a name is judged by its address,
// and a refused address is never connected to.
TEST_F(RedirectGuardTest, ConnectChecksTheResolvedAddressBeforeConnecting) {
  auto [listener, port] = testsupport::loopback_listener();
  const RedirectGuard guard = guard_for(AddressKind::global);
  Socket socket = mkconnectsocket();
  EXPECT_THROW(connect_ipv4(socket, "localhost", port, guard.for_target(Uri::parse("http://localhost/"))),
               QuillaneException);
  pollfd waiting{listener.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 100), 0) << "nothing connected";
}

} // namespace
} // namespace KoL
