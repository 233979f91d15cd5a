// Entry point of the `quillane` executable: prepares the process (signals, resources
// folder), runs the program's start-up, and ends the process at once afterwards, with
// standard output flushed, so that no static destructor runs under the threads still alive.
#include "server/Platform.hpp"
#include "server/Startup.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = Server::run_from_resources_dir([&] { return Server::quillane_main(args); });
  Server::finish_process(status);
}
