// Request-queue jobs for tests: a GET or POST job for a path on a fixed test host, with a
// fresh result box.
#pragma once

#include "KoL/RequestQueue.hpp"

#include <string>

namespace testsupport {

KoL::ServerJob make_job(const std::string& path, bool post = false);

} // namespace testsupport
