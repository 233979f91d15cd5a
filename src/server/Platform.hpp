// Platform helpers: the process wrapper that prepares signals and the working directory,
// and the browser launcher. (Writing a file through a temporary file and the log parser's
// working copy are in KoL/FileIO and KoL/LogWorkingCopy, where the lower layers reach them.)
//
// Invariants:
//  - The browser is started without a shell and its process is always reaped.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace Server {

// The platform text between " (" and ")" of every User-Agent the program sends.
inline constexpr std::string_view platform_name = "macosx";

// The resources folder: $QUILLANE_RESOURCES when set, otherwise the directory of the
// running executable followed by "/../Resources". Throws std::system_error when the
// executable cannot be located.
std::string resources_directory();

// Ignores SIGPIPE, changes into the resources folder and runs `action`, returning its exit
// status. A failure to prepare the process, or any failure escaping `action`, is reported
// on standard error and gives exit status 1.
int run_from_resources_dir(const std::function<int()>& action);

// "http://localhost:" + port + "/".
std::string browser_url(int port);

// Opens the player's default browser at the proxy's address through xdg-open; returns at
// once. Throws std::system_error when the launcher cannot be started.
void open_browser(int port);

// Starts `argv[0]` (searched in PATH, no shell) with inherited standard streams and reaps
// it in the background; returns its process id. Throws std::system_error when it cannot
// be started.
pid_t spawn_detached(const std::vector<std::string>& argv);

} // namespace Server
