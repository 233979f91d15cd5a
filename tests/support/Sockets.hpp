// Sockets for tests: a listening socket on a free port of the IPv4 loopback address, a
// client connection to such a port, and reading a connection to its end.
#pragma once

#include "KoL/HttpLowlevel.hpp"

#include <string>
#include <utility>

namespace testsupport {

// A listening socket (backlog 16) on a free loopback port, and that port. Throws
// std::runtime_error when it cannot listen.
std::pair<KoL::Socket, int> loopback_listener();
// A connection to `port` of 127.0.0.1 (a failed connect is a test failure).
KoL::Socket connect_to(int port);
// Everything `fd` receives until its peer closes or the read fails.
std::string read_all(int fd);

} // namespace testsupport
