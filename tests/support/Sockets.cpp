/*
 * Provides both ends of an IPv4 loopback TCP connection: the listener reports the port the kernel
 * chose, and the client connects to that number.
 */
#include "support/Sockets.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

namespace testsupport {

std::pair<KoL::Socket, int> loopback_listener() {
  KoL::Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  // The zeroed sin_port lets bind pick a free port; getsockname then overwrites addr with the real
  // one, so it runs last.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s.fd() < 0 || ::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.fd(), 16) != 0 || ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  return {std::move(s), ntohs(addr.sin_port)};
}

KoL::Socket connect_to(int port) {
  KoL::Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failure is recorded without returning, so the caller still gets the unconnected socket.
  EXPECT_EQ(::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return s;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  // Both 0 (peer closed) and -1 (error) end the loop, keeping the bytes read so far.
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

} // namespace testsupport
