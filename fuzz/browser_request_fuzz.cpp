// libFuzzer target: arbitrary bytes from a browser through the request reader. Every input
// must end in a request or a read failure, without a crash, a hang or a large allocation.
#include "KoL/BrowserSide.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 0;
  // Small reads, so that lines and blocks cross read boundaries.
  KoL::BrowserStream stream([&](char* buffer, std::size_t capacity) {
    const std::size_t n = std::min({capacity, input.size() - pos, std::size_t{7}});
    std::memcpy(buffer, input.data() + pos, n);
    pos += n;
    return n;
  });
  const auto result = KoL::receiveHTTP(stream);
  if (const auto* request = std::get_if<KoL::HttpRequest>(&result)) {
    // What was read never exceeds what arrived.
    if (request->body.size() > input.size()) __builtin_trap();
  }
  return 0;
}
