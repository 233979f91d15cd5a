// Page loads through the pipelined fast queue against slow mode (one connection per
// request), 200 pages per run, against the game-server double with 0 ms and 20 ms of delay
// per answer. Prints pages/s of both and their ratio, all measured in the same run.
//
// The double (tools/fakegame/fakegame.py) is started as a child process with its standard
// input on a pipe; closing that pipe ends it.
#include "KoL/FastQueue.hpp"
#include "KoL/PageRequest.hpp"
#include "KoL/SlowQueue.hpp"
#include "KoL/Util.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kPages = 200;

// The game-server double as a child process.
class Double {
public:
  Double() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = std::string(QUILLANE_SOURCE_DIR) + "/tools/fakegame/fakegame.py";
    std::vector<std::string> args = {"python3", script, "--exit-on-stdin-eof"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start the game-server double");
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (std::sscanf(line.c_str(), "FAKEGAME READY http=%d https=%*s control=%d", &http_port_, &control_port_) != 2)
      throw std::runtime_error("no ready line from the double: " + line);
  }
  ~Double() {
    close(stdin_fd_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(http_port_) + "/"; }

  void set_delay(double seconds) {
    const std::string body = "{\"name\":\"delay\",\"value\":" + std::to_string(seconds) + "}";
    const std::string request = "POST /fault HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(control_port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("control");
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("control write");
    char buffer[512];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
  }

private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int http_port_ = 0;
  int control_port_ = 0;
};

Double& the_double() {
  static Double game;
  return game;
}

KoL::RefType bench_context(std::shared_ptr<KoL::RequestQueue> queue, bool slow) {
  KoL::RefType ref;
  ref.logstuff.logchan = std::make_shared<KoL::LogChannel>();
  ref.logstuff.httplogchan = std::make_shared<KoL::LogChannel>();
  ref.globalstuff.slow_http_flag = KoL::make_flag(slow);
  ref.globalstuff.timing_depth = KoL::make_counter(0);
  auto& conn = ref.otherstuff.connection;
  conn.useragent = "quillane-bench";
  conn.baseuri = KoL::Uri::parse(the_double().base());
  conn.lastrequest = KoL::make_time_ref(KoL::Clock::now());
  conn.logtag = "s";
  conn.requestchan = std::move(queue);
  auto& session = ref.otherstuff.sessiondata;
  session.apistatus_mv = KoL::make_shared_cell<KoL::StatusMailboxRef>(std::make_shared<KoL::StatusMailbox>());
  session.cached_apistatus = KoL::make_shared_cell<std::optional<KoL::StatusOutcome>>();
  session.charinfo = KoL::make_shared_cell<KoL::JsonRef>();
  return ref;
}

std::map<std::string, double> pages_per_second; // "fast/20" -> pages/s

void load_pages(benchmark::State& state, bool slow) {
  const int delay_ms = static_cast<int>(state.range(0));
  the_double().set_delay(delay_ms / 1000.0);
  auto queue = slow ? KoL::slowconnchan("") : KoL::connchan(the_double().base());
  const KoL::RefType ref = bench_context(queue, slow);
  double total_seconds = 0;
  int64_t total_pages = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<KoL::PageHandle> handles;
    handles.reserve(kPages);
    for (int i = 0; i < kPages; ++i)
      handles.push_back(KoL::httpreq(ref, KoL::Uri::parse("/bench.php?page=" + std::to_string(i)), std::nullopt, false));
    for (const auto& handle : handles) {
      const KoL::PageResult page = handle.await_page();
      if (page.code != 200) state.SkipWithError("a page failed");
    }
    total_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total_pages += kPages;
  }
  const double rate = total_pages / total_seconds;
  state.counters["pages/s"] = rate;
  pages_per_second[std::string(slow ? "slow/" : "fast/") + std::to_string(delay_ms)] = rate;
}

void BM_FastQueuePageLoads(benchmark::State& state) { load_pages(state, false); }
void BM_SlowQueuePageLoads(benchmark::State& state) { load_pages(state, true); }

BENCHMARK(BM_FastQueuePageLoads)->Arg(0)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SlowQueuePageLoads)->Arg(0)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const int delay : {0, 20}) {
    const auto fast = pages_per_second.find("fast/" + std::to_string(delay));
    const auto slow = pages_per_second.find("slow/" + std::to_string(delay));
    if (fast == pages_per_second.end() || slow == pages_per_second.end()) continue;
    std::printf("%d pages, %2d ms server delay: fast %8.1f pages/s, slow %8.1f pages/s, fast/slow %.2f\n", kPages,
                delay, fast->second, slow->second, fast->second / slow->second);
  }
  return 0;
}
