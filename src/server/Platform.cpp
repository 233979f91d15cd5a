// Platform helpers on Linux: resources folder from /proc/self/exe, browser through
// posix_spawnp("xdg-open") without a shell, durable write-then-rename, and the log
// parser's working copy with streaming bzip2 decompression (libbz2).
//
// Invariants: every file descriptor and bzip2 stream is owned by an RAII holder; a
// temporary file that was not renamed into place is removed before the failure leaves;
// a started child process is always waited for.
#include "server/Platform.hpp"

#include "KoL/QuillaneException.hpp"
#include "KoL/FileIO.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"

#include <bzlib.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace Server {

namespace {

constexpr std::size_t kBufferSize = 1 << 16;

using KoL::sync_directory;
using KoL::TempFile;
using KoL::throw_errno;
using KoL::UniqueFd;
using KoL::directory_of;
using KoL::open_or_throw;
using KoL::read_some;
using KoL::with_slash;
using KoL::write_all;

// One libbz2 decompression stream.
class BzDecompressStream {
public:
  BzDecompressStream() { start(); }
  BzDecompressStream(const BzDecompressStream&) = delete;
  BzDecompressStream& operator=(const BzDecompressStream&) = delete;
  ~BzDecompressStream() { BZ2_bzDecompressEnd(&stream_); }

  bz_stream& get() { return stream_; }

  // Starts over for a following concatenated stream, keeping the unread input.
  void restart() {
    char* next_in = stream_.next_in;
    const unsigned avail_in = stream_.avail_in;
    BZ2_bzDecompressEnd(&stream_);
    start();
    stream_.next_in = next_in;
    stream_.avail_in = avail_in;
  }

private:
  void start() {
    stream_ = bz_stream{};
    const int rc = BZ2_bzDecompressInit(&stream_, 0, 0);
    if (rc != BZ_OK) throw KoL::QuillaneException::internal("bzip2 decompressor init failed (" + std::to_string(rc) + ")");
  }
  bz_stream stream_{};
};

std::string bz_error_text(int rc) {
  switch (rc) {
  case BZ_DATA_ERROR: return "corrupt bzip2 data";
  case BZ_DATA_ERROR_MAGIC: return "not a bzip2 stream";
  case BZ_MEM_ERROR: return "out of memory in bzip2 decompression";
  case BZ_PARAM_ERROR: return "bzip2 parameter error";
  case BZ_CONFIG_ERROR: return "bzip2 library misconfigured";
  default: return "bzip2 error " + std::to_string(rc);
  }
}

void copy_bytes(int in, const std::string& source, TempFile& out) {
  std::vector<char> buffer(kBufferSize);
  while (std::size_t n = read_some(in, buffer.data(), buffer.size(), source)) out.write({buffer.data(), n});
}

[[noreturn]] void fail_decompress(const std::string& source, const std::string& why) {
  throw KoL::QuillaneException::internal("cannot decompress " + KoL::to_notation(source) + ": " + why);
}

// Decompresses one or more concatenated bzip2 streams from `in` into `out`.
void decompress_bytes(int in, const std::string& source, TempFile& out, std::uint64_t max_bytes) {
  std::vector<char> input(kBufferSize);
  std::vector<char> output(kBufferSize);
  BzDecompressStream bz;
  bz_stream& s = bz.get();
  bool at_eof = false;
  std::uint64_t total = 0;
  const auto refill = [&] {
    if (s.avail_in > 0 || at_eof) return;
    const std::size_t n = read_some(in, input.data(), input.size(), source);
    if (n == 0) at_eof = true;
    s.next_in = input.data();
    s.avail_in = static_cast<unsigned>(n);
  };
  for (;;) {
    refill();
    s.next_out = output.data();
    s.avail_out = static_cast<unsigned>(output.size());
    const int rc = BZ2_bzDecompress(&s);
    if (rc != BZ_OK && rc != BZ_STREAM_END) fail_decompress(source, bz_error_text(rc));
    const std::size_t produced = output.size() - s.avail_out;
    if (produced > max_bytes - total)
      fail_decompress(source, "decompressed size exceeds the limit of " + std::to_string(max_bytes) + " bytes");
    total += produced;
    out.write({output.data(), produced});
    if (rc == BZ_STREAM_END) {
      refill();
      if (s.avail_in == 0 && at_eof) return;
      bz.restart(); // another stream follows; anything else fails as not bzip2
      continue;
    }
    if (produced == 0 && s.avail_in == 0 && at_eof) fail_decompress(source, "unexpected end of the bzip2 stream");
  }
}

} // namespace

// ---------------------------------------------------------------------------------------
// Process wrapper.

std::string resources_directory() {
  if (auto dir = KoL::get_env_setting("QUILLANE_RESOURCES")) return *dir;
  std::string exe(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n < 0) throw_errno("cannot locate the executable (/proc/self/exe)");
  if (static_cast<std::size_t>(n) >= exe.size()) throw_errno(ENAMETOOLONG, "cannot locate the executable");
  exe.resize(static_cast<std::size_t>(n));
  const std::size_t slash = exe.rfind('/');
  return exe.substr(0, slash == std::string::npos ? 0 : slash) + "/../Resources";
}

int run_from_resources_dir(const std::function<int()>& action) {
  const auto report = [] {
    std::cerr << "quillane: " << KoL::exception_text(std::current_exception()) << std::endl;
    return 1;
  };
  try {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) throw_errno("cannot ignore SIGPIPE");
    const std::string dir = resources_directory();
    if (::chdir(dir.c_str()) != 0) throw_errno("cannot change into the resources folder " + KoL::to_notation(dir));
  } catch (...) {
    return report();
  }
  try {
    return action();
  } catch (...) {
    return report();
  }
}

// ---------------------------------------------------------------------------------------
// Browser launcher.

std::string browser_url(int port) { return "http://localhost:" + std::to_string(port) + "/"; }

pid_t spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("spawn_detached: empty argument list");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The child must not inherit our sockets (a long-lived browser would keep the
  // listening port bound): close everything above the standard streams.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> guard(
      &actions, posix_spawn_file_actions_destroy);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // We ignore SIGPIPE for our sockets; an ignored signal stays ignored across exec, so put
  // it back to its default for the child (the launcher and the browser it starts).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  const std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attributes_guard(
      &attributes, posix_spawnattr_destroy);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  if (rc != 0) throw_errno(rc, "cannot start " + KoL::to_notation(argv[0]));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

void open_browser(int port) { spawn_detached({"xdg-open", browser_url(port)}); }

// ---------------------------------------------------------------------------------------
// Files.

void write_file_via_temp(const std::string& target, const std::string& directory,
                         std::string_view contents) {
  TempFile temp(directory);
  temp.write(contents);
  temp.write("\n");
  temp.rename_to(target, true);
  sync_directory(directory_of(target));
}

void copy_log_to(const std::string& log_path, bool compressed, const std::string& destination,
                 std::uint64_t max_decompressed_bytes) {
  UniqueFd in = open_or_throw(log_path, O_RDONLY, "open log");
  TempFile out(directory_of(destination));
  if (compressed) decompress_bytes(in.get(), log_path, out, max_decompressed_bytes);
  else copy_bytes(in.get(), log_path, out);
  // A working copy only: no need to force it to disk.
  out.rename_to(destination, false);
}

std::string copy_log_for_parsing(const std::string& log_path, bool compressed) {
  const std::string destination(log_parse_copy_path);
  copy_log_to(log_path, compressed, destination, max_decompressed_log_bytes);
  return destination;
}

} // namespace Server
