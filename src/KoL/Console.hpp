// Console output shared by every thread.
//
// Every console line of the program goes through `console_line`: one line on standard
// output, written and flushed under one mutex, so lines printed by different threads never
// interleave. Tests may divert the lines into a ConsoleCapture instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace KoL {

// Writes `text` and a line feed to standard output as one unit, then flushes.
void console_line(std::string_view text);

// While an instance is alive, console lines are kept in it instead of being printed
// (at most one instance at a time). Any thread may print; any thread may wait.
class ConsoleCapture {
public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::vector<std::string> lines() const;
  // Waits until at least `count` lines were captured; false when `timeout` passed first.
  bool wait_for_lines(size_t count, std::chrono::milliseconds timeout) const;

  void add(std::string_view line); // called by console_line

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<std::string> lines_; // guarded by mutex_
};

} // namespace KoL
