// Platform helpers: the process wrapper's working directory and failure status, the
// detached launcher, write_file_via_temp under failures, and the log parser's working
// copy with good, corrupt, truncated and oversized bzip2 input.
#include "server/Platform.hpp"

#include "KoL/QuillaneException.hpp"

#include "support/Files.hpp"
#include <gtest/gtest.h>

#include <bzlib.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class TempDir {
public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "platform-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  // Names in the directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

private:
  fs::path path_;
};

std::string bzip2(const std::string& data) {
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  unsigned length = static_cast<unsigned>(out.size());
  const int rc = BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                                          static_cast<unsigned>(data.size()), 9, 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("bzip2 failed");
  out.resize(length);
  return out;
}

// Restores the working directory and an environment variable after a test changes them.
class ProcessStateGuard {
public:
  explicit ProcessStateGuard(const char* variable) : variable_(variable), cwd_(fs::current_path()) {
    if (const char* v = std::getenv(variable)) old_ = v;
  }
  ~ProcessStateGuard() {
    fs::current_path(cwd_);
    if (old_) ::setenv(variable_, old_->c_str(), 1);
    else ::unsetenv(variable_);
  }

private:
  const char* variable_;
  fs::path cwd_;
  std::optional<std::string> old_;
};

// ---------------------------------------------------------------------------------------

TEST(Platform, RunFromResourcesDirChangesIntoResources) {
  ProcessStateGuard guard("QUILLANE_RESOURCES");
  TempDir dir;
  ::setenv("QUILLANE_RESOURCES", dir.path().c_str(), 1);
  fs::path seen;
  EXPECT_EQ(Server::run_from_resources_dir([&] {
              seen = fs::current_path();
              return 7;
            }),
            7);
  EXPECT_EQ(seen, fs::canonical(dir.path()));
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);

  // Without the variable: the executable's directory + "/../Resources" (the build makes
  // build/Resources beside build/bin).
  ::unsetenv("QUILLANE_RESOURCES");
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(Server::resources_directory(), exe_dir.string() + "/../Resources");
  if (fs::is_directory(exe_dir / ".." / "Resources")) {
    EXPECT_EQ(Server::run_from_resources_dir([&] {
                seen = fs::current_path();
                return 0;
              }),
              0);
    EXPECT_EQ(seen, fs::canonical(exe_dir / ".." / "Resources"));
  }
}

TEST(Platform, RunFromResourcesDirFailures) {
  ProcessStateGuard guard("QUILLANE_RESOURCES");
  TempDir dir;
  ::setenv("QUILLANE_RESOURCES", (dir / "missing").c_str(), 1);
  bool ran = false;
  EXPECT_EQ(Server::run_from_resources_dir([&] {
              ran = true;
              return 0;
            }),
            1);
  EXPECT_FALSE(ran);

  ::setenv("QUILLANE_RESOURCES", dir.path().c_str(), 1);
  EXPECT_EQ(Server::run_from_resources_dir([]() -> int { throw KoL::QuillaneException::internal("x"); }), 1);
}

TEST(Platform, LauncherStartsWithoutShellAndReaps) {
  EXPECT_EQ(Server::browser_url(18481), "http://localhost:18481/");
  EXPECT_EQ(Server::platform_name, "macosx");

  // Arguments reach the program unchanged: no shell interprets them.
  TempDir dir;
  const std::string marker = dir / "marker; rm -rf x";
  const pid_t pid = Server::spawn_detached({"touch", marker});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The child is reaped by the launcher: once it is gone, kill(pid, 0) fails (a zombie
  // would still be signalable).
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(fs::exists(marker));

  EXPECT_THROW(Server::spawn_detached({"quillane-no-such-program-xyz"}), std::system_error);
}

TEST(Platform, LaunchedChildGetsDefaultSigpipe) {
  // The proxy ignores SIGPIPE; the programs it starts must not inherit that.
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_action);
  TempDir dir;
  const std::string out = dir / "sigign";
  Server::spawn_detached({"sh", "-c", "grep SigIgn /proc/self/status > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::sigaction(SIGPIPE, &old_action, nullptr);
  const std::string line = testsupport::read_file(out); // "SigIgn:\t<hex mask>\n"
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  const unsigned long long mask = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
}

TEST(Platform, WriteFileViaTempWritesWholeFileWithLineFeed) {
  TempDir dir;
  const std::string target = dir / "data.txt";
  Server::write_file_via_temp(target, dir.path().string(), "abc");
  EXPECT_EQ(testsupport::read_file(target), "abc\n");
  Server::write_file_via_temp(target, dir.path().string() + "/", std::string("x\0y", 3));
  EXPECT_EQ(testsupport::read_file(target), std::string("x\0y\n", 4));
  Server::write_file_via_temp(target, dir.path().string(), "");
  EXPECT_EQ(testsupport::read_file(target), "\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
}

TEST(Platform, WriteFileViaTempFailuresKeepOldFile) {
  TempDir dir;
  // A directory in the way of the rename.
  fs::create_directories(dir.path() / "target" / "inner");
  EXPECT_THROW(Server::write_file_via_temp(dir / "target", dir.path().string(), "new"), std::system_error);
  EXPECT_TRUE(fs::is_directory(dir.path() / "target" / "inner"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});

  // Missing directory for the temporary file.
  EXPECT_THROW(Server::write_file_via_temp(dir / "nodir/x", dir / "nodir", "new"), std::system_error);

  // A write that fails half way (file size limit, like a full disk): the old file stays
  // whole and the temporary file is gone.
  const std::string target = dir / "old.txt";
  testsupport::write_file(target, "old content");
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  bool threw = false;
  try {
    Server::write_file_via_temp(target, dir.path().string(), std::string(100, 'n'));
  } catch (const std::system_error&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_TRUE(threw);
  EXPECT_EQ(testsupport::read_file(target), "old content");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"old.txt", "target"}));
}

// ---------------------------------------------------------------------------------------

std::string sample_log(std::size_t size) {
  std::string data;
  for (std::size_t i = 0; data.size() < size; ++i) data += "row " + std::to_string(i * 7919 % 1000) + "\n";
  data.resize(size);
  return data;
}

TEST(Platform, CopyLogUncompressed) {
  TempDir dir;
  testsupport::write_file(dir / "log.sqlite3", "SQLite format 3\0 and more");
  testsupport::write_file(dir / "empty.sqlite3", "");
  Server::copy_log_to(dir / "log.sqlite3", false, dir / "copy", Server::max_decompressed_log_bytes);
  EXPECT_EQ(testsupport::read_file(dir / "copy"), testsupport::read_file(dir / "log.sqlite3"));
  Server::copy_log_to(dir / "empty.sqlite3", false, dir / "copy", Server::max_decompressed_log_bytes);
  EXPECT_TRUE(fs::exists(dir / "copy"));
  EXPECT_EQ(fs::file_size(dir / "copy"), 0u);
  EXPECT_THROW(Server::copy_log_to(dir / "missing", false, dir / "copy", 100), std::system_error);
}

TEST(Platform, CopyLogDecompresses) {
  TempDir dir;
  const std::string data = sample_log(300000); // several output buffers
  testsupport::write_file(dir / "log.bz2", bzip2(data));
  Server::copy_log_to(dir / "log.bz2", true, dir / "copy", Server::max_decompressed_log_bytes);
  EXPECT_EQ(testsupport::read_file(dir / "copy"), data);

  // Concatenated streams decompress as one file, as the bzip2 tool does.
  testsupport::write_file(dir / "two.bz2", bzip2("first ") + bzip2("second"));
  Server::copy_log_to(dir / "two.bz2", true, dir / "copy", 100);
  EXPECT_EQ(testsupport::read_file(dir / "copy"), "first second");

  // An empty log compresses to a valid stream.
  testsupport::write_file(dir / "empty.bz2", bzip2(""));
  Server::copy_log_to(dir / "empty.bz2", true, dir / "copy", 100);
  EXPECT_EQ(fs::file_size(dir / "copy"), 0u);
}

struct BadStreamCase {
  const char* name;
  std::string bytes;
};

TEST(Platform, CopyLogBadStreamsFailCleanly) {
  TempDir dir;
  const std::string good = bzip2(sample_log(50000));
  std::string corrupt = good;
  for (std::size_t i = good.size() / 2; i < good.size() / 2 + 16; ++i) corrupt[i] = static_cast<char>(~corrupt[i]);
  const BadStreamCase cases[] = {
      {"corrupt middle", corrupt},
      {"truncated", good.substr(0, good.size() / 2)},
      {"truncated at the end", good.substr(0, good.size() - 1)},
      {"not bzip2", "SQLite format 3"},
      {"empty file", ""},
      {"trailing garbage", good + "garbage"},
  };
  testsupport::write_file(dir / "copy", "earlier copy");
  for (const auto& c : cases) {
    testsupport::write_file(dir / "bad.bz2", c.bytes);
    EXPECT_THROW(Server::copy_log_to(dir / "bad.bz2", true, dir / "copy", Server::max_decompressed_log_bytes),
                 KoL::QuillaneException)
        << c.name;
    EXPECT_EQ(testsupport::read_file(dir / "copy"), "earlier copy") << c.name; // no partial output in its place
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"bad.bz2", "copy"})) << c.name;
  }
}

TEST(Platform, CopyLogCapsDecompressedSize) {
  TempDir dir;
  const std::string data = sample_log(200000);
  testsupport::write_file(dir / "log.bz2", bzip2(data));
  Server::copy_log_to(dir / "log.bz2", true, dir / "copy", data.size()); // exactly at the cap
  EXPECT_EQ(testsupport::read_file(dir / "copy"), data);
  fs::remove(dir / "copy");
  try {
    Server::copy_log_to(dir / "log.bz2", true, dir / "copy", data.size() - 1);
    FAIL() << "no failure past the cap";
  } catch (const KoL::QuillaneException& e) {
    EXPECT_NE(std::string(e.what()).find("exceeds the limit of 199999 bytes"), std::string::npos) << e.what();
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"log.bz2"});
  EXPECT_EQ(Server::max_decompressed_log_bytes, 2147483648u);
}

TEST(Platform, CopyLogForParsingUsesWorkingCopyPath) {
  ProcessStateGuard guard("QUILLANE_RESOURCES");
  TempDir dir;
  fs::create_directories(dir.path() / "cache" / "files");
  testsupport::write_file(dir / "log.bz2", bzip2("db bytes"));
  fs::current_path(dir.path());
  EXPECT_EQ(Server::copy_log_for_parsing(dir / "log.bz2", true), "cache/files/temp-logparse-file.sqlite3");
  EXPECT_EQ(testsupport::read_file(dir / "cache/files/temp-logparse-file.sqlite3"), "db bytes");
}

} // namespace
