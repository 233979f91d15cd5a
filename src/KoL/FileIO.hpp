// Low-level file I/O shared by every layer that writes files: an owned file descriptor,
// whole reads and writes that retry on EINTR, directory sync, a no-replace rename,
// exclusively created temporary files that vanish unless moved into place, and writing a
// file whole through a temporary file.
//
// Invariants: write_file_via_temp leaves at the target either the old file or the complete
// new one, never a partial file, and removes its temporary file on every failure. Every
// failure raises std::system_error naming the path in the value notation, so that a name
// holding control bytes cannot forge a console line.
#pragma once

#include "KoL/UniqueFd.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace KoL {

// Temporary files are "temp-file<N>.tmp" in the directory of their target.
inline constexpr std::string_view temp_file_stem = "temp-file";
inline constexpr std::string_view temp_file_extension = ".tmp";

[[noreturn]] void throw_errno(int code, const std::string& what);
[[noreturn]] void throw_errno(const std::string& what); // with the current errno

// A path as console and error texts show it (quoted, escaped).
std::string shown_path(const std::string& path);

// open(2) with O_CLOEXEC; new files get mode 0666 narrowed by the umask.
UniqueFd open_or_throw(const std::string& path, int flags, const std::string& purpose);
UniqueFd open_for_reading(const std::string& path);

// Bytes read by one read(2), 0 at end of file.
std::size_t read_some(int fd, char* buffer, std::size_t size, const std::string& path);
// Fills `buffer` as far as the file allows; fewer bytes than its size only at end of file.
std::size_t read_full(int fd, std::string& buffer, const std::string& path);
void write_all(int fd, std::string_view bytes, const std::string& path);

// "./" for a bare name, else everything up to and including the last "/".
std::string directory_of(const std::string& path);
// `directory` with exactly one trailing "/" ("./" when empty).
std::string with_slash(const std::string& directory);
// Flushes a directory's entries (a rename) to disk; EINVAL (cannot sync) is no failure.
void sync_directory(const std::string& directory);
// Moves `from` to `to` unless `to` exists: false then, and nothing changed.
bool rename_no_replace(const std::string& from, const std::string& to);

// A new, exclusively created temporary file in a directory, removed on destruction unless
// it was moved into place. Used by one thread.
class TempFile {
public:
  explicit TempFile(const std::string& directory);
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_.fd(); }
  const std::string& path() const { return path_; }
  void write(std::string_view bytes) { write_all(fd_.fd(), bytes, path_); }

  // Closes the file, after fsync when `durable`.
  void close(bool durable);
  // Closes the file (after fsync when `durable`) and renames it over `target`.
  void rename_to(const std::string& target, bool durable);
  // Moves the closed file to `target` unless that exists; false (and still owned) then.
  bool move_to_new(const std::string& target);

private:
  UniqueFd fd_;
  std::string path_; // empty once moved into place
};

// Writes `contents` followed by one line feed to a new temporary file in `directory`,
// flushes it to disk, and renames it over `target`, then flushes `directory`. `directory`
// should be the target's own directory. Throws std::system_error on any failure; the
// target then keeps its old content and the temporary file is removed.
void write_file_via_temp(const std::string& target, const std::string& directory,
                         std::string_view contents);

} // namespace KoL
