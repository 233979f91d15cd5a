// Whole files for tests: read as bytes, write with missing parent directories created.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// The file's bytes; throws std::runtime_error when it cannot be opened.
std::string read_file(const std::filesystem::path& path);
// The file's bytes, or "" when there is no such file.
std::string read_file_or_empty(const std::filesystem::path& path);
// Replaces the file with `bytes`, creating its directory first.
void write_file(const std::filesystem::path& path, const std::string& bytes);

} // namespace testsupport
