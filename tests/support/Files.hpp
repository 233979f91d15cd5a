// Whole files for tests: read as bytes, write with missing parent directories created; a
// temporary directory that is removed with everything in it; a guard of the working
// directory and one environment variable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The file's bytes; throws std::runtime_error when it cannot be opened.
std::string read_file(const std::filesystem::path& path);
// The file's bytes, or "" when there is no such file.
std::string read_file_or_empty(const std::filesystem::path& path);
// Replaces the file with `bytes`, creating its directory first.
void write_file(const std::filesystem::path& path, const std::string& bytes);

// A fresh directory under the system's temporary directory, named from `prefix`; removed
// with its contents when the object goes.
class TempDir {
public:
  explicit TempDir(const std::string& prefix = "quillane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string operator/(const std::string& name) const { return file(name); }
  // Names in the directory, sorted.
  std::vector<std::string> entries() const;

private:
  std::filesystem::path path_;
};

// Restores the working directory and an environment variable after a test changes them.
class ProcessStateGuard {
public:
  explicit ProcessStateGuard(const char* variable);
  ~ProcessStateGuard();
  ProcessStateGuard(const ProcessStateGuard&) = delete;
  ProcessStateGuard& operator=(const ProcessStateGuard&) = delete;

private:
  const char* variable_;
  std::filesystem::path cwd_;
  std::optional<std::string> old_;
};

} // namespace testsupport
