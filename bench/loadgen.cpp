// A small closed-loop HTTP load generator for the relay benchmark (bench/relay_bench.py).
//
//   loadgen --port P --path /page.html [--host 127.0.0.1] [--cookie 'PHPSESSID=...']
//           [--clients N] [--seconds D] [--warmup W] [--keep-alive]
//
// N client threads each send one GET, read the whole answer and send the next, for W + D
// seconds; only requests started after the first W seconds are counted. Without
// --keep-alive every request opens its own connection, asks for "Connection: close" and
// reads to the server's close, as a browser does with a close-delimited answer (the server
// closes first, so the client side keeps no TIME_WAIT). With --keep-alive a connection is
// reused while the server frames its answers by Content-Length and keeps it open.
// Latency runs from before connect (or send, on a reused connection) to the last byte.
//
// Prints one line:
//   requests=R errors=E pages_per_s=X p50_us=A p99_us=B max_us=C stalls_40ms=S avg_bytes=Z all_requests=T
// (R counts the measured requests, T every answer including the warm-up's).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path = "/";
  std::string cookie;
  int clients = 1;
  double seconds = 3.0;
  double warmup = 0.3;
  bool keep_alive = false;
};

// An owned socket descriptor.
class Socket {
public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Socket() { reset(); }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

std::optional<Socket> connect_to(const sockaddr_in& addr) {
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.open()) return std::nullopt;
  const int one = 1;
  setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{10, 0};
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  return s;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Answer {
  bool ok = false;         // a 200 answer read whole
  bool reusable = false;   // the connection may carry the next request
  size_t bytes = 0;        // head and body as received
};

// Reads one answer. With `to_close`, reads until the server closes; otherwise the body is
// framed by Content-Length when there is one, else by the close.
Answer read_answer(int fd, bool to_close) {
  Answer answer;
  std::string head;
  char buffer[65536];
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return answer;
    head.append(buffer, static_cast<size_t>(n));
    head_end = head.find("\r\n\r\n");
  }
  const size_t body_start = head_end + 4;
  size_t have = head.size() - body_start;
  const std::string fields = lower(std::string_view(head).substr(0, head_end));
  const bool status_ok = head.compare(0, 12, "HTTP/1.1 200") == 0 || head.compare(0, 12, "HTTP/1.0 200") == 0;
  std::optional<size_t> length;
  if (const size_t at = fields.find("\r\ncontent-length:"); at != std::string::npos)
    length = std::strtoull(fields.c_str() + at + 17, nullptr, 10);
  const bool server_closes = fields.find("\r\nconnection: close") != std::string::npos ||
                             (
                             head.compare(0, 8, "HTTP/1.0") == 0 && fields.find("\r\nconnection: keep-alive") == std::string::npos);
  if (!to_close && length) {
    while (have < *length) {
      const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, *length - have), 0);
      if (n <= 0) return answer;
      have += static_cast<size_t>(n);
    }
    answer.reusable = !server_closes;
  } else {
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0) return answer;
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    if (length && have < *length) return answer;
  }
  answer.ok = status_ok;
  answer.bytes = body_start + have;
  return answer;
}

struct ClientResult {
  std::vector<uint32_t> latencies_us;
  uint64_t errors = 0;
  uint64_t bytes = 0;
  uint64_t answered = 0; // every answer, warm-up included
};

void run_client(const Options& options, const sockaddr_in& addr, Clock::time_point counted_from, Clock::time_point end,
                ClientResult& result) {
  std::string request = "GET " + options.path + " HTTP/1.1\r\nHost: " + options.host + ":" + std::to_string(options.port) +
                        "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) quillane-loadgen\r\nAccept: */*\r\n";
  if (!options.cookie.empty()) request += "Cookie: " + options.cookie + "\r\n";
  request += options.keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  Socket connection;
  while (Clock::now() < end) {
    const auto start = Clock::now();
    if (!connection.open()) {
      std::optional<Socket> fresh = connect_to(addr);
      if (!fresh) {
        ++result.errors;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      connection = std::move(*fresh);
    }
    Answer answer;
    if (send_all(connection.get(), request)) answer = read_answer(connection.get(), !options.keep_alive);
    const auto done = Clock::now();
    if (!answer.reusable) connection.reset();
    ++result.answered;
    if (start < counted_from) continue;
    if (!answer.ok) {
      ++result.errors;
      continue;
    }
    result.latencies_us.push_back(
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(done - start).count()));
    result.bytes += answer.bytes;
  }
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "loadgen: %s\nusage: loadgen --port P --path /x [--host H] [--cookie C] [--clients N] [--seconds D] "
               "[--warmup W] [--keep-alive]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (arg == "--host") o.host = value();
    else if (arg == "--port") o.port = std::atoi(value().c_str());
    else if (arg == "--path") o.path = value();
    else if (arg == "--cookie") o.cookie = value();
    else if (arg == "--clients") o.clients = std::atoi(value().c_str());
    else if (arg == "--seconds") o.seconds = std::atof(value().c_str());
    else if (arg == "--warmup") o.warmup = std::atof(value().c_str());
    else if (arg == "--keep-alive") o.keep_alive = true;
    else usage("unknown argument");
  }
  if (o.port <= 0 || o.port > 65535) usage("--port is needed");
  if (o.clients < 1 || o.seconds <= 0 || o.warmup < 0) usage("bad --clients, --seconds or --warmup");
  return o;
}

} // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options.port));
  if (inet_pton(AF_INET, options.host.c_str(), &addr.sin_addr) != 1) usage("--host must be an IPv4 address");

  std::vector<ClientResult> results(static_cast<size_t>(options.clients));
  const auto begin = Clock::now();
  const auto counted_from = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.warmup));
  const auto end = counted_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  {
    std::vector<std::jthread> clients;
    for (auto& result : results)
      clients.emplace_back([&options, &addr, counted_from, end, &result] { run_client(options, addr, counted_from, end, result); });
  }
  const double measured = std::chrono::duration<double>(Clock::now() - counted_from).count();

  std::vector<uint32_t> all;
  uint64_t errors = 0, bytes = 0, answered = 0;
  for (const auto& r : results) {
    answered += r.answered;
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
    errors += r.errors;
    bytes += r.bytes;
  }
  std::sort(all.begin(), all.end());
  auto percentile = [&](double p) -> uint32_t {
    if (all.empty()) return 0;
    return all[std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())))];
  };
  const auto stalls = std::count_if(all.begin(), all.end(), [](uint32_t us) { return us >= 40000; });
  std::printf("requests=%zu errors=%llu pages_per_s=%.1f p50_us=%u p99_us=%u max_us=%u stalls_40ms=%lld avg_bytes=%llu "
              "all_requests=%llu\n",
              all.size(), static_cast<unsigned long long>(errors), static_cast<double>(all.size()) / measured,
              percentile(0.50), percentile(0.99), all.empty() ? 0u : all.back(), static_cast<long long>(stalls),
              static_cast<unsigned long long>(all.empty() ? 0 : bytes / all.size()),
              static_cast<unsigned long long>(answered));
  return 0;
}
