// State files in the "state" directory: read whole, parsed with the value notation's
// whole-text rule; written through write_file_via_temp.
//
// Invariants: the file is closed before parsing starts (a rename over it may follow at
// once); one mutex per file name serialises modify_state_file cycles in this process.
#include "charstate/StateFiles.hpp"

#include "KoL/Console.hpp"
#include "KoL/FileIO.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unistd.h>

namespace CharState {

namespace {

constexpr const char* kStateKind = "state";

// The whole file; absent when it does not exist.
std::optional<std::string> read_whole_file(const std::string& path) {
  const KoL::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = file.fd();
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "open " + KoL::to_notation(path));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read " + KoL::to_notation(path));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// One mutex per state-file name, kept for the life of the process (a handful of names).
std::mutex& file_mutex(const std::string& name) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry; // guarded by registry_mutex
  const std::lock_guard<std::mutex> lock(registry_mutex);
  auto& slot = registry[name];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

} // namespace

StateFileMap read_state_file(const std::string& name) {
  const std::string path = KoL::get_file_path(kStateKind, name);
  const std::optional<std::string> text = read_whole_file(path);
  if (!text) {
    KoL::console_line("State file " + name + " does not already exist.");
    return {};
  }
  std::optional<StateFileMap> map = KoL::from_notation<StateFileMap>(*text);
  if (!map) {
    throw KoL::QuillaneException::internal("State file " + KoL::to_notation(name) +
                                           " does not hold a map of texts");
  }
  return std::move(*map);
}

void write_state_file(const std::string& name, const StateFileMap& map) {
  const std::string path = KoL::get_file_path(kStateKind, name);
  const std::string directory = KoL::get_directory_path(kStateKind);
  KoL::write_file_via_temp(path, directory, KoL::to_notation(map));
}

void modify_state_file(const std::string& name, const std::function<void(StateFileMap&)>& change) {
  KoL::check_file_name(name);
  const std::lock_guard<std::mutex> lock(file_mutex(name));
  StateFileMap map = read_state_file(name);
  change(map);
  write_state_file(name, map);
}

} // namespace CharState
