// Sockets for tests: a listening socket on a free port of the IPv4 loopback address.
#pragma once

#include "KoL/HttpLowlevel.hpp"

#include <utility>

namespace testsupport {

// A listening socket (backlog 16) on a free loopback port, and that port. Throws
// std::runtime_error when it cannot listen.
std::pair<KoL::Socket, int> loopback_listener();

} // namespace testsupport
