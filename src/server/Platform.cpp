// Platform helpers on Linux: resources folder from /proc/self/exe, and the browser through
// posix_spawnp("xdg-open") without a shell.
//
// Invariants: a started child process is always waited for.
#include "server/Platform.hpp"

#include "KoL/QuillaneException.hpp"
#include "KoL/FileIO.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"

#include <cerrno>
#include <csignal>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace Server {

using KoL::throw_errno;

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

} // namespace Server
