// Page loads through the pipelined fast queue against slow mode (one connection per
// request), 200 pages per run, with 0 ms and 20 ms of delay per answer. Prints pages/s of
// both and their ratio, all measured in the same run.
//
// The game stand-in runs in this process and overlaps pipelined requests, as the game's
// servers do: every request is answered its delay after it arrived, in the order the
// connection sent them, however many are in flight. So the figures show the queues, not a
// server that works through one request at a time.
#include "KoL/FastQueue.hpp"
#include "KoL/PageRequest.hpp"
#include "KoL/SlowQueue.hpp"
#include "KoL/UniqueFd.hpp"
#include "KoL/Util.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Measures how fast a batch of page loads completes through either request queue, against an HTTP
// server running in the same process. A benchmark run sets the server's delay, builds a queue and
// a request context, sends the whole batch, waits for each page and stores the rate under a key
// such as "slow/0"; main pairs the stored rates after the runs. On the server side an acceptor
// thread creates one object per connection, whose reader and writer threads share a queue of due
// times guarded by a mutex. The delay must be set before a queue connects, since a connection
// takes it when accepted.
constexpr int kPages = 200;
using Clock = std::chrono::steady_clock;

using Fd = KoL::UniqueFd;

// One connection of the stand-in: its reader parses requests and queues each one's due
// time; its writer answers them in order, each at its due time.
class StandInConnection {
public:
  StandInConnection(int fd, Clock::duration delay)
      : fd_(fd), delay_(delay), reader_([this] { read_requests(); }), writer_([this] { write_answers(); }) {}
  StandInConnection(const StandInConnection&) = delete;
  StandInConnection& operator=(const StandInConnection&) = delete;
  ~StandInConnection() {
    stop();
    reader_.join();
    writer_.join();
  }

  // Ends both threads soon: the reader sees the end of its input, the writer stops waiting.
  void stop() {
    // Shutting down rather than closing wakes a blocked recv while the descriptor stays owned
    // until both threads are joined.
    shutdown(fd_.fd(), SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so the writer cannot check its condition, miss the change and then
      // sleep through the notification.
      ended_ = true;
    }
    changed_.notify_all();
  }

private:
  struct Due {
    Clock::time_point at;
    bool close_after;
  };

  void read_requests() {
    std::string buffer;
    char chunk[16384];
    for (;;) {
      size_t head_end;
      // One recv may deliver several pipelined requests, so every complete one is taken out of the
      // buffer before reading again.
      while ((head_end = buffer.find("\r\n\r\n")) != std::string::npos) {
        std::string head = buffer.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t length = 0;
        // The match is 17 characters long, so the number starts at offset 17; stoul skips the
        // space before it.
        if (const size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
          length = std::stoul(head.substr(at + 17));
        // The body has not fully arrived: the buffer is left untouched and the head is parsed
        // again after the next recv. A 100-byte head with a 50-byte body needs 154 bytes, counting
        // the blank line.
        if (buffer.size() < head_end + 4 + length) break;
        buffer.erase(0, head_end + 4 + length);
        const bool http10 = head.find(" http/1.0\r\n") != std::string::npos;
        const bool close_after = head.find("\r\nconnection: close") != std::string::npos ||
                                 (http10 && head.find("\r\nconnection: keep-alive") == std::string::npos);
        {
          std::lock_guard lock(mutex_);
          // Due times count from arrival, not from the previous answer. With a 20 ms delay, 200
          // requests arriving together are all due about 20 ms later, instead of taking 4 s one
          // after another.
          due_.push_back({Clock::now() + delay_, close_after});
        }
        changed_.notify_all();
        if (close_after) return finish_reading();
      }
      const ssize_t n = recv(fd_.fd(), chunk, sizeof chunk, 0);
      if (n <= 0) return finish_reading();
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  void finish_reading() {
    {
      std::lock_guard lock(mutex_);
      input_done_ = true;
    }
    changed_.notify_all();
  }

  void write_answers() {
    unsigned number = 0;
    for (;;) {
      Due due;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ended_ || !due_.empty() || input_done_; });
        // With ended_ unset, an empty queue here means the input is done and all queued answers
        // have been handled.
        if (ended_ || due_.empty()) break;
        due = due_.front();
        due_.pop_front();
        // Waiting releases the mutex, so the reader can go on queueing. True means the connection
        // was stopped; false means the due time came, at once if it had already passed. The delay
        // is the same for the whole connection, so the front entry is the earliest due.
        if (changed_.wait_until(lock, due.at, [&] { return ended_; })) break;
      }
      const std::string body = "<html><body>stand-in page " + std::to_string(++number) + "</body></html>\n";
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: " +
                                 std::to_string(body.size()) + (due.close_after ? "\r\nConnection: close" : "") +
                                 "\r\n\r\n" + body;
      if (send(fd_.fd(), answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) break;
      if (due.close_after) break;
    }
    // Also wakes the reader if it is still blocked in recv, for example after a failed send.
    shutdown(fd_.fd(), SHUT_RDWR);
  }

  Fd fd_;
  const Clock::duration delay_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Due> due_;
  // Lets the writer finish the answers already queued, whereas ended_ makes it drop them.
  bool input_done_ = false;
  bool ended_ = false;
  // The threads are declared last because members are constructed in declaration order: both start
  // running at once and use the members above.
  std::thread reader_;
  std::thread writer_;
};

// The stand-in: listens on a free loopback port; new connections get the current delay.
class StandIn {
public:
  StandIn() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The zeroed port asks the kernel for a free one, which getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (listener_.fd() < 0 || bind(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_.fd(), 512) != 0 || getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      throw std::runtime_error("the stand-in cannot listen");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_connections(); });
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  ~StandIn() {
    stopping_ = true;
    shutdown(listener_.fd(), SHUT_RDWR);
    // Once the acceptor is joined the list can no longer grow. All connections are then stopped
    // before any is destroyed, so their threads wind down together rather than one connection at a
    // time.
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) connection.stop();
    connections_.clear();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void set_delay(std::chrono::milliseconds delay) { delay_ms_ = static_cast<int>(delay.count()); }

private:
  void accept_connections() {
    while (!stopping_) {
      const int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      connections_.emplace_back(fd, std::chrono::milliseconds(delay_ms_.load()));
    }
  }

  Fd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> delay_ms_{0};
  std::mutex mutex_;
  std::list<StandInConnection> connections_;
  std::thread acceptor_;
};

// Started on first use and kept until the program exits, so all runs share one port.
StandIn& the_double() {
  static StandIn game;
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
  the_double().set_delay(std::chrono::milliseconds(delay_ms));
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
    // Waiting starts only after all requests are issued, so they can overlap; the time runs until
    // the last page is in.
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

// The arguments are delays in milliseconds and must match the list in main. Real time is used
// because the work happens largely on other threads.
BENCHMARK(BM_FastQueuePageLoads)->Arg(0)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SlowQueuePageLoads)->Arg(0)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  // A write to a connection the peer has closed then returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const int delay : {0, 20}) {
    const auto fast = pages_per_second.find("fast/" + std::to_string(delay));
    const auto slow = pages_per_second.find("slow/" + std::to_string(delay));
    // A pair is left out when a benchmark filter skipped either side.
    if (fast == pages_per_second.end() || slow == pages_per_second.end()) continue;
    std::printf("%d pages, %2d ms server delay: fast %8.1f pages/s, slow %8.1f pages/s, fast/slow %.2f\n", kPages,
                delay, fast->second, slow->second, fast->second / slow->second);
  }
  return 0;
}
