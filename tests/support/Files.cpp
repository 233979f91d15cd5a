/*
 * Reads and writes whole files in binary mode, and ties a test's changes to object lifetime: a
 * constructor creates a directory or records process state, and the matching destructor removes or
 * restores it, ignoring file system errors there so that none is thrown.
 */
#include "support/Files.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testsupport {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string read_file_or_empty(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  if (in) s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // The unnamed stream is flushed and closed at the end of this statement, so the file can be read
  // back at once.
  std::ofstream(path, std::ios::binary) << bytes;
}

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

ProcessStateGuard::ProcessStateGuard(const char* variable)
    : variable_(variable), cwd_(std::filesystem::current_path()) {
  // An unset variable leaves old_ empty, which differs from one set to "".
  if (const char* v = std::getenv(variable)) old_ = v;
}

ProcessStateGuard::~ProcessStateGuard() {
  std::error_code ec;
  std::filesystem::current_path(cwd_, ec);
  if (old_) ::setenv(variable_, old_->c_str(), 1);
  else ::unsetenv(variable_);
}

} // namespace testsupport
