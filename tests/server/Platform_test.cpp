// Platform helpers: the process wrapper's working directory and failure status, and the
// detached launcher.
#include "server/Platform.hpp"

#include "KoL/QuillaneException.hpp"

#include "support/Files.hpp"
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

using testsupport::ProcessStateGuard;

// ---------------------------------------------------------------------------------------

TEST(Platform, RunFromResourcesDirChangesIntoResources) {
  ProcessStateGuard guard("QUILLANE_RESOURCES");
  TempDir dir{"platform"};
  ::setenv("QUILLANE_RESOURCES", dir.path().c_str(), 1);
  // Filled from inside the callable, because the directory that counts is the one current while
  // the callable runs. The unusual 7 shows that its return value is handed through as the result.
  fs::path seen;
  EXPECT_EQ(Server::run_from_resources_dir([&] {
              seen = fs::current_path();
              return 7;
            }),
            7);
  // current_path() gives a path with symbolic links resolved, so the expected path is made
  // canonical too; a temporary directory reached through a link would otherwise have two
  // spellings.
  EXPECT_EQ(seen, fs::canonical(dir.path()));
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);

  // Without the variable: the executable's directory + "/../Resources" (the build makes
  // build/Resources beside build/bin).
  ::unsetenv("QUILLANE_RESOURCES");
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(Server::resources_directory(), exe_dir.string() + "/../Resources");
  // A binary started outside the build tree has no Resources beside it. The computed path is
  // checked above either way, and entering it is tried just when it exists.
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
  TempDir dir{"platform"};
  ::setenv("QUILLANE_RESOURCES", (dir / "missing").c_str(), 1);
  // A directory that can't be entered must give status 1 without starting the callable, which
  // would otherwise work on files relative to the wrong directory.
  bool ran = false;
  EXPECT_EQ(Server::run_from_resources_dir([&] {
              ran = true;
              return 0;
            }),
            1);
  EXPECT_FALSE(ran);

  ::setenv("QUILLANE_RESOURCES", dir.path().c_str(), 1);
  // Here the directory is good and the callable throws: the exception stays inside the wrapper and
  // becomes status 1. The lambda needs its written return type, since a body without a return
  // would be deduced as void.
  EXPECT_EQ(Server::run_from_resources_dir([]() -> int { throw KoL::QuillaneException::internal("x"); }), 1);
}

TEST(Platform, LauncherStartsWithoutShellAndReaps) {
  EXPECT_EQ(Server::browser_url(18481), "http://localhost:18481/");
  EXPECT_EQ(Server::platform_name, "macosx");

  // Arguments reach the program unchanged: no shell interprets them.
  TempDir dir{"platform"};
  // A shell would end the touch command at the semicolon, so no file with this full name would
  // appear.
  const std::string marker = dir / "marker; rm -rf x";
  const pid_t pid = Server::spawn_detached({"touch", marker});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The child is reaped by the launcher: once it is gone, kill(pid, 0) fails (a zombie
  // would still be signalable).
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(fs::exists(marker));

  // A program that can't be started is reported to the caller as an exception.
  EXPECT_THROW(Server::spawn_detached({"quillane-no-such-program-xyz"}), std::system_error);
}

TEST(Platform, LaunchedChildGetsDefaultSigpipe) {
  // The proxy ignores SIGPIPE; the programs it starts must not inherit that.
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_action);
  TempDir dir{"platform"};
  const std::string out = dir / "sigign";
  // sh binds the first argument after the script to $0, here the output path. Writing to a
  // temporary name and renaming it keeps the waiting loop from finding a half-written file.
  Server::spawn_detached({"sh", "-c", "grep SigIgn /proc/self/status > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::sigaction(SIGPIPE, &old_action, nullptr);
  const std::string line = testsupport::read_file(out); // "SigIgn:\t<hex mask>\n"
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  // Signal n is bit n - 1 of the hexadecimal mask. SIGPIPE is 13 on Linux, so a mask of
  // 0000000000001000 would mean that it is still ignored.
  const unsigned long long mask = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
}

} // namespace
