// Entry point of the `quillane` executable: prepares the process (signals, resources
// folder) and runs the program's main action inside it. Start-up of the proxy itself is
// still to come; for now the main action only sets line-buffered standard output.
#include "server/Platform.hpp"

#include <cstdio>

int main() {
  return Server::run_from_resources_dir([] {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return 0;
  });
}
