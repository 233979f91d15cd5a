// Test fixture around the game-server double: spawn, ready line, control calls, teardown.
//
// The child gets a pipe as standard input and runs with --exit-on-stdin-eof, so it also
// ends when the test process dies without running the destructor. The destructor sends
// SIGTERM, waits a bounded time, then SIGKILLs and reaps.
#include "support/FakeGame.hpp"

#include "KoL/UniqueFd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable; the child is started with it and so
// inherits the environment.
extern char** environ;

namespace testsupport {

namespace {

std::runtime_error failure(const std::string& what) {
  return std::runtime_error("FakeGame: " + what);
}

using Fd = KoL::UniqueFd;

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever": a deadline already passed
// must make it return at once.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Returns a connected descriptor that the caller must close; on failure the descriptor is closed
// here before the throw.
int connect_to(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw failure(std::string("socket: ") + std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    ::close(fd);
    throw failure("bad address " + address);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, since close may change errno before the message is built.
    int e = errno;
    ::close(fd);
    throw failure("connect " + address + ":" + std::to_string(port) + ": " + std::strerror(e));
  }
  return fd;
}

void write_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may accept only part of the bytes, so the loop goes on from `off`. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw failure(std::string("send: ") + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
}

// Reads until end of stream or the deadline.
std::string read_to_close(int fd, Clock::time_point deadline) {
  // Timeout, read error and end of stream all return what has arrived so far without throwing, so
  // callers must judge for themselves whether the answer is complete.
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    // An interrupted poll is repeated with the time that is left, so signals do not extend the
    // deadline.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string random_session_id() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string id;
  for (int i = 0; i < 26; ++i) id += alphabet[rd() % 36];
  return id;
}

// The value of "key=<digits or none>" in the ready line.
std::optional<int> ready_field(const std::string& line, const std::string& key) {
  // The leading space and the "=" make the key match as a whole word, so "http" does not find
  // "https=".
  auto pos = line.find(" " + key + "=");
  if (pos == std::string::npos) throw failure("ready line without " + key + ": " + line);
  // Skips the space, the key and the "=": for "http" that is 4 + 2 = 6 characters. In " http=8080
  // https=none" the value then runs to the next space and gives 8080.
  pos += key.size() + 2;
  auto end = line.find_first_of(" \n", pos);
  std::string value = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  if (value == "none") return std::nullopt;
  return std::stoi(value);
}

}  // namespace

FakeGame::FakeGame(FakeGameOptions options) : options_(std::move(options)) {
  // Must be worked out before the next line fills in the address. Only a TLS double without a
  // given address gets a searched one, and only that case is retried.
  const bool pick = options_.address.empty() && options_.tls;
  if (options_.address.empty()) options_.address = "127.0.0.1";
  // The address found may be taken before the child binds it, so up to five addresses are tried.
  // With a fixed address the first failure is final.
  for (int attempt = 1;; ++attempt) {
    if (pick) options_.address = find_free_loopback_address();
    try {
      start();
      return;
    } catch (...) {
      // The destructor does not run for a constructor that throws, so the pipes, child and
      // directory of a failed start are released here, before a retry or the rethrow.
      stop();
      if (!pick || attempt == 5) throw;
    }
  }
}

FakeGame::~FakeGame() { stop(); }

std::string FakeGame::base_url() const {
  return "http://" + options_.address + ":" + std::to_string(http_port_);
}

// Each resource goes into its member as soon as it exists, so that stop() can undo a start that
// throws at any later point.
void FakeGame::start() {
  std::vector<std::string> args = {"python3", std::string(QUILLANE_SOURCE_DIR) + "/tools/fakegame/fakegame.py",
                                   "--address", options_.address, "--exit-on-stdin-eof"};
  if (options_.tls) {
    // A writable array, because mkdtemp replaces the X's in place.
    char templ[] = "/tmp/fakegame-certs-XXXXXX";
    if (!::mkdtemp(templ)) throw failure(std::string("mkdtemp: ") + std::strerror(errno));
    temp_dir_ = templ;
    ca_file_ = temp_dir_ + "/ca.pem";
    args.insert(args.end(), {"--tls", "--cert-dir", temp_dir_});
  }
  if (!options_.fixture_dir.empty()) args.insert(args.end(), {"--fixtures", options_.fixture_dir});
  if (!options_.request_log.empty()) args.insert(args.end(), {"--request-log", options_.request_log});

  // Close-on-exec keeps the parent's ends out of the child. If the child inherited the write end
  // of its own standard input, it would never see the end of that stream.
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw failure("pipe");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw failure("pipe");
  }
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0 and 1 do not carry close-on-exec, so they survive into the child. Standard
  // error is not redirected and shows up with the test's own output.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn is
  // done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawnp returns the error number itself, so the message below uses `rc` and not errno.
  int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    // The pid is unspecified after a failed spawn; -1 keeps stop() from signalling some other
    // process.
    pid_ = -1;
    throw failure(std::string("posix_spawnp python3: ") + std::strerror(rc));
  }

  // Read the ready line.
  auto deadline = Clock::now() + options_.start_timeout;
  std::string line;
  // The line may arrive in pieces, so reading goes on until a newline has been seen, all under one
  // deadline.
  while (line.find('\n') == std::string::npos) {
    pollfd p{stdout_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) throw failure("no ready line within the start timeout");
    char c[256];
    ssize_t n = ::read(stdout_fd_, c, sizeof c);
    if (n < 0 && errno == EINTR) continue;
    // End of stream can be seen here because the parent closed its copy of the write end after the
    // spawn.
    if (n <= 0) throw failure("the double ended before its ready line (see its standard error)");
    line.append(c, static_cast<size_t>(n));
  }
  if (line.rfind("FAKEGAME READY ", 0) != 0) throw failure("unexpected first line: " + line);
  // These ports are required: value() throws if the double reports "none". Only https may be
  // absent.
  http_port_ = ready_field(line, "http").value();
  https_port_ = ready_field(line, "https");
  control_port_ = ready_field(line, "control").value();
  other_port_ = ready_field(line, "other").value();
}

// Can be called repeatedly and after a partial start: each part is skipped if its member is unset
// and is unset once released.
void FakeGame::stop() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    bool reaped = false;
    // Polls without blocking, so that a child ignoring SIGTERM holds up the teardown for about
    // five seconds at most.
    while (Clock::now() < deadline) {
      pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
      // An error other than an interruption means there is no child left to wait for, which counts
      // as reaped.
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught or ignored, so a blocking wait is acceptable here.
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  // Closed only after the child has ended, so its last output does not meet a broken pipe.
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
  if (!temp_dir_.empty()) {
    // The error code overload does not throw for file system errors, which matters because the
    // destructor runs this.
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
    temp_dir_.clear();
  }
}

// Opens a new connection for each call. HTTP/1.0 lets the end of the answer be the close of the
// connection, so no length has to be parsed.
ControlReply FakeGame::control(const std::string& method, const std::string& path, const std::string& body) {
  Fd fd(connect_to(options_.address, control_port_));
  std::string request = method + " " + path + " HTTP/1.0\r\nHost: fakegame\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  write_all(fd.fd(), request);
  std::string answer = read_to_close(fd.fd(), Clock::now() + std::chrono::seconds(10));
  auto head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos || answer.size() < 12) throw failure("bad control answer to " + path);
  ControlReply reply;
  // In "HTTP/1.0 200 OK" the status is the three characters from offset 9, which is why an answer
  // under 12 characters was refused above.
  reply.status = std::stoi(answer.substr(9, 3));
  reply.body = answer.substr(head_end + 4);
  return reply;
}

ControlReply FakeGame::checked(const std::string& method, const std::string& path, const std::string& body) {
  ControlReply reply = control(method, path, body);
  // Any status but 200 throws with the double's own answer in the text, so a failed setup step
  // stops the test there.
  if (reply.status != 200) {
    throw failure(method + " " + path + " answered " + std::to_string(reply.status) + ": " + reply.body);
  }
  return reply;
}

void FakeGame::reset() { checked("POST", "/reset"); }

// The value is inserted as it stands and must already be JSON: true or 3 as they are, a string
// with its quotes.
void FakeGame::set_fault(const std::string& name, const std::string& json_value) {
  // The name is one of the double's fixed switch names, which need no JSON escaping.
  checked("POST", "/fault", "{\"name\": \"" + name + "\", \"value\": " + json_value + "}");
}

void FakeGame::seed_account(const std::string& json_object) { checked("POST", "/account", json_object); }

std::string FakeGame::seed_session(const std::string& phpsessid) {
  // An empty argument asks for a fresh id; the id in use is returned so that the caller can build
  // its cookie from it.
  std::string id = phpsessid.empty() ? random_session_id() : phpsessid;
  checked("POST", "/session", "{\"phpsessid\": \"" + id + "\"}");
  return id;
}

void FakeGame::push_chat(const std::string& raw_answer) { checked("POST", "/chat", raw_answer); }

std::vector<std::string> FakeGame::requests(size_t since) {
  std::string body = checked("GET", "/requests?since=" + std::to_string(since)).body;
  std::vector<std::string> lines;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    // The answer holds one request per line; blank lines are not counted as requests.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string FakeGame::actionbar() { return checked("GET", "/actionbar").body; }

std::string FakeGame::state() { return checked("GET", "/state").body; }

std::string find_free_loopback_address() {
  std::random_device rd;
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::string address = "127.0.0." + std::to_string(2 + rd() % 253);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    // Closes the probe socket on every way out, so the port is free again for the double when the
    // address is returned.
    Fd guard(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(443);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    // A successful bind is the whole test; nothing listens. It also fails where the process may
    // not use port 443, and after 200 such failures the search throws.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return address;
  }
  throw failure("no free 127.0.0.N with port 443");
}

std::string raw_exchange(const std::string& address, int port, const std::string& bytes,
                         std::chrono::milliseconds timeout) {
  Fd fd(connect_to(address, port));
  // The bytes go out unchanged, so a test can send requests that no HTTP client would produce. If
  // the peer keeps the connection open, the call lasts for the whole timeout and returns what
  // came.
  write_all(fd.fd(), bytes);
  return read_to_close(fd.fd(), Clock::now() + timeout);
}

}  // namespace testsupport
