// Low-level file I/O; see FileIO.hpp.
#include "KoL/FileIO.hpp"

#include "KoL/ValueNotation.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

namespace KoL {

namespace {

constexpr int kTempNameAttempts = 100;
constexpr mode_t kNewFileMode = 0666; // narrowed by the umask, like any new file

std::uint64_t random_number() {
  // Each thread seeds its own engine once, on first use, so concurrent callers share no state and
  // need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng() % 1000000000u;
}

} // namespace

void throw_errno(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}
void throw_errno(const std::string& what) { throw_errno(errno, what); }

std::string shown_path(const std::string& path) { return to_notation(std::string_view(path)); }

// The mode matters only when `flags` contains O_CREAT. O_CLOEXEC is added to every open so that a
// program started by exec does not inherit the descriptor.
UniqueFd open_or_throw(const std::string& path, int flags, const std::string& purpose) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, kNewFileMode));
  if (!fd) throw_errno(purpose + " " + shown_path(path));
  return fd;
}

UniqueFd open_for_reading(const std::string& path) { return open_or_throw(path, O_RDONLY, "open"); }

// A return of 0 for a nonzero `size` means end of file. Fewer bytes than asked for is a normal
// result, and only an interrupted call is repeated.
std::size_t read_some(int fd, char* buffer, std::size_t size, const std::string& path) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_errno("read " + shown_path(path));
  }
}

// The size of `buffer` is the amount wanted, and it is not shrunk afterwards: with a 10-byte
// buffer and 6 bytes left in the file, the result is 6 and the last 4 bytes keep their old
// contents.
std::size_t read_full(int fd, std::string& buffer, const std::string& path) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const std::size_t n = read_some(fd, buffer.data() + got, buffer.size() - got, path);
    if (n == 0) break;
    got += n;
  }
  return got;
}

void write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write " + shown_path(path));
    }
    // The kernel may take only part of the bytes: if 4 of 10 are written, the next round starts at
    // the fifth.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The slash stays on the result, so a file name can be appended directly: "a/b" gives "a/", "/b"
// gives "/", and a bare "b" gives "./".
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "./";
  return path.substr(0, slash + 1);
}

std::string with_slash(const std::string& directory) {
  if (directory.empty()) return "./";
  return directory.back() == '/' ? directory : directory + "/";
}

void sync_directory(const std::string& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw_errno("open directory " + shown_path(directory));
  // EINVAL is let through because some file systems do not support fsync on a directory.
  if (::fsync(fd.fd()) != 0 && errno != EINVAL) throw_errno("fsync directory " + shown_path(directory));
}

// False means that `to` already exists and `from` is untouched; every other failure throws.
bool rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) throw_errno("rename " + shown_path(from) + " to " + shown_path(to));
  // No RENAME_NOREPLACE on this file system: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw_errno("link " + shown_path(from) + " to " + shown_path(to));
  }
  // Until this succeeds the file has both names, so a throw here leaves `to` in place.
  if (::unlink(from.c_str()) != 0) throw_errno("remove " + shown_path(from));
  return true;
}

TempFile::TempFile(const std::string& directory) {
  const std::string dir = with_slash(directory);
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string path = dir + std::string(temp_file_stem) + std::to_string(random_number()) +
                       std::string(temp_file_extension);
    // O_EXCL makes the check for an existing name and the creation a single step, so two processes
    // cannot get the same file. Only a taken name leads to another attempt.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
    if (fd) {
      fd_ = std::move(fd);
      path_ = std::move(path);
      return;
    }
    if (errno != EEXIST) throw_errno("create temporary file in " + shown_path(dir));
  }
  throw_errno(EEXIST, "no free temporary file name in " + shown_path(dir));
}

TempFile::~TempFile() {
  // A nonempty `path_` means the temporary file still belongs to this object; the methods that
  // move it away clear the path, so the file under its new name is not deleted.
  if (!path_.empty()) ::unlink(path_.c_str());
}

void TempFile::close(bool durable) {
  // The sync needs the open descriptor, so it comes before the close.
  if (durable && ::fsync(fd_.fd()) != 0) throw_errno("fsync " + shown_path(path_));
  if (fd_.close() != 0) throw_errno("close " + shown_path(path_));
}

// Replaces an existing `target` in one step. If anything throws, `path_` is still set and the
// destructor removes the temporary file.
void TempFile::rename_to(const std::string& target, bool durable) {
  close(durable);
  if (::rename(path_.c_str(), target.c_str()) != 0)
    throw_errno("rename " + shown_path(path_) + " to " + shown_path(target));
  path_.clear();
}

// After false the object still owns its file, so the caller can try another name.
bool TempFile::move_to_new(const std::string& target) {
  if (!rename_no_replace(path_, target)) return false;
  path_.clear();
  return true;
}

// `directory` must be on the same file system as `target`, since rename cannot cross between them.
// Contents are synced before the rename, so a crash cannot leave the new name on incomplete data;
// syncing the target's directory then makes the rename itself durable. If that last step throws,
// `target` has already been replaced.
void write_file_via_temp(const std::string& target, const std::string& directory,
                         std::string_view contents) {
  TempFile temp(directory);
  temp.write(contents);
  temp.write("\n");
  temp.rename_to(target, true);
  sync_directory(directory_of(target));
}

} // namespace KoL
