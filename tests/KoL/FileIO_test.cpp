// Writing a file whole through a temporary file: the whole content with its line feed, and
// under failures (a directory in the way, no directory, a write cut short) the old file and
// no temporary file left.
#include "KoL/FileIO.hpp"

#include "support/Files.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

TEST(FileIO, WriteFileViaTempWritesWholeFileWithLineFeed) {
  TempDir dir{"fileio"};
  const std::string target = dir / "data.txt";
  KoL::write_file_via_temp(target, dir.path().string(), "abc");
  EXPECT_EQ(testsupport::read_file(target), "abc\n");
  KoL::write_file_via_temp(target, dir.path().string() + "/", std::string("x\0y", 3));
  EXPECT_EQ(testsupport::read_file(target), std::string("x\0y\n", 4));
  KoL::write_file_via_temp(target, dir.path().string(), "");
  EXPECT_EQ(testsupport::read_file(target), "\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"data.txt"});
}

TEST(FileIO, WriteFileViaTempFailuresKeepOldFile) {
  TempDir dir{"fileio"};
  // A directory in the way of the rename.
  fs::create_directories(dir.path() / "target" / "inner");
  EXPECT_THROW(KoL::write_file_via_temp(dir / "target", dir.path().string(), "new"), std::system_error);
  EXPECT_TRUE(fs::is_directory(dir.path() / "target" / "inner"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});

  // Missing directory for the temporary file.
  EXPECT_THROW(KoL::write_file_via_temp(dir / "nodir/x", dir / "nodir", "new"), std::system_error);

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
    KoL::write_file_via_temp(target, dir.path().string(), std::string(100, 'n'));
  } catch (const std::system_error&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_TRUE(threw);
  EXPECT_EQ(testsupport::read_file(target), "old content");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"old.txt", "target"}));
}

} // namespace
