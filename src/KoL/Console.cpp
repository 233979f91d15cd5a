// Console output: one mutex serialises every line written to standard output, and also
// guards the pointer to the active capture.
#include "KoL/Console.hpp"

#include <cstdio>

namespace KoL {

namespace {
std::mutex& console_mutex() {
  static std::mutex mutex;
  return mutex;
}
ConsoleCapture* active_capture = nullptr; // guarded by console_mutex()
} // namespace

void console_line(std::string_view text) {
  std::lock_guard lock(console_mutex());
  if (active_capture != nullptr) {
    active_capture->add(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

ConsoleCapture::ConsoleCapture() {
  std::lock_guard lock(console_mutex());
  active_capture = this;
}

ConsoleCapture::~ConsoleCapture() {
  std::lock_guard lock(console_mutex());
  if (active_capture == this) active_capture = nullptr;
}

void ConsoleCapture::add(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
  added_.notify_all();
}

std::vector<std::string> ConsoleCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool ConsoleCapture::wait_for_lines(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return added_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
}

} // namespace KoL
