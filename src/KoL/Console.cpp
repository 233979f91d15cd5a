// Console output: one mutex serialises every line written to standard output.
#include "KoL/Console.hpp"

#include <cstdio>
#include <mutex>

namespace KoL {

namespace {
std::mutex& console_mutex() {
  static std::mutex mutex;
  return mutex;
}
} // namespace

void console_line(std::string_view text) {
  std::lock_guard lock(console_mutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

} // namespace KoL
