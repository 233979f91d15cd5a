// Entry point of the `quillane` executable: prepares the process (signals, resources
// folder, allocator), runs the program's start-up, and ends the process at once afterwards,
// with standard output flushed, so that no static destructor runs under the threads still
// alive.
#include "server/Platform.hpp"
#include "server/Startup.hpp"

#include <malloc.h>

#include <string>
#include <vector>

namespace {

// Every request allocates and frees its page buffers on pool threads, whose heaps glibc
// trims back to the kernel (madvise) as soon as their free top passes the trim threshold:
// about one system call and a TLB shootdown per large page. A fixed, high threshold keeps
// that memory for the next request. Fixing the trim threshold also fixes the mmap
// threshold at its 128 KiB start, so that one is raised as well: a page buffer that grows
// past 128 KiB stays on the heap instead of being mapped and unmapped each time.
constexpr int trim_threshold_bytes = 64 << 20;
constexpr int mmap_threshold_bytes = 4 << 20;

void tune_allocator() {
  mallopt(M_TRIM_THRESHOLD, trim_threshold_bytes);
  mallopt(M_MMAP_THRESHOLD, mmap_threshold_bytes);
}

} // namespace

int main(int argc, char** argv) {
  tune_allocator();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = Server::run_from_resources_dir([&] { return Server::quillane_main(args); });
  Server::finish_process(status);
}
