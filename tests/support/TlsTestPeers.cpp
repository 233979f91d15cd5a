// In-process TLS server and CONNECT proxy for tests; see TlsTestPeers.hpp.
#include "support/TlsTestPeers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

// Each peer binds its listening socket in the constructor, so port() is valid at once, then starts
// a thread that serves connections in turn until stop_ is set. For a TLS connection, the
// ClientHello callback and serve_one fill current_, and serve moves it into records_, where
// records() waits for it. The proxy stores each request head, then either refuses or relays bytes
// to the forward port. The destructors set stop_, join the thread and only then close the
// listening socket that the thread polls.
extern char** environ;

namespace testsupport {

namespace {

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Appends the text for errno when it is nonzero, so a caller whose failure did not come from a
// system call clears errno first.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
}

void set_timeouts(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A listening socket on a free port of 127.0.0.1; the port through `port`.
int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  // The port stays 0, which makes bind pick a free one; getsockname then overwrites address with
  // the port chosen.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    fail("listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// The next accepted connection, or -1 when `stop` was set first.
int accept_until_stopped(int listen_fd, const std::atomic<bool>& stop) {
  // The 100 ms poll bounds how long a set stop flag goes unnoticed while no client connects.
  while (!stop.load()) {
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
  }
  return -1;
}

// Runs make_certs.sh into a new temporary directory and answers that directory.
std::string make_certificates() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/tls-test-peers-XXXXXX";
  if (::mkdtemp(dir) == nullptr) fail("mkdtemp");
  std::string script = std::string(QUILLANE_SOURCE_DIR) + "/tools/fakegame/make_certs.sh";
  std::string dir_arg = dir;
  std::string address = "127.0.0.1";
  std::string shell = "sh";
  char* argv[] = {shell.data(), script.data(), dir_arg.data(), address.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) != 0) fail("cannot run make_certs.sh");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The SharedCertificates constructor has not finished at this point, so its destructor will
    // not run and the directory must be removed here.
    std::filesystem::remove_all(dir_arg);
    errno = 0;
    fail("make_certs.sh failed");
  }
  return dir_arg;
}

// One set of certificates per test process (key generation takes a second), removed at exit.
class SharedCertificates {
public:
  SharedCertificates() : dir_(make_certificates()) {}
  ~SharedCertificates() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

private:
  std::string dir_;
};

const std::string& certificate_dir() {
  // Made on first use, once even if several threads arrive together; if the script fails, the
  // exception reaches the caller and the next call tries again.
  static const SharedCertificates certificates;
  return certificates.dir();
}

// Runs inside SSL_accept before a suite is chosen, so the offer is recorded even when the
// handshake then fails. Each suite is two bytes, high byte first: 0x13 0x01 becomes 0x1301.
int on_client_hello(SSL* ssl, int*, void* arg) {
  const unsigned char* bytes = nullptr;
  const std::size_t length = SSL_client_hello_get0_ciphers(ssl, &bytes);
  std::vector<std::uint16_t> ids;
  for (std::size_t i = 0; i + 1 < length; i += 2) ids.push_back(static_cast<std::uint16_t>(bytes[i] << 8 | bytes[i + 1]));
  static_cast<TlsTestServer*>(arg)->note_client_hello(std::move(ids));
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Loops because send may take only part of the data. An error or timeout ends it silently, and
// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would kill the test
// process.
void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

} // namespace

// ---------------------------------------------------------------------------------------

TlsTestServer::TlsTestServer(TlsTestServerOptions options) : options_(std::move(options)) {
  cert_dir_ = certificate_dir();
  ca_file_ = cert_dir_ + "/ca.pem";
  listen_fd_ = listen_on_loopback(port_);
  // Started last, since serve reads the descriptor and the certificate directory set above.
  thread_ = std::thread([this] { serve(); });
}

TlsTestServer::~TlsTestServer() {
  stop_.store(true);
  thread_.join();
  ::close(listen_fd_);
}

// The count runs from the server's start, not from the previous call: after two finished
// connections, waiting for one more takes records(3).
std::vector<TlsClientRecord> TlsTestServer::records(std::size_t count) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return records_.size() >= count; })) {
    throw std::runtime_error("the TLS test server saw " + std::to_string(records_.size()) + " of " +
                             std::to_string(count) + " connections");
  }
  return std::vector<TlsClientRecord>(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(count));
}

void TlsTestServer::note_client_hello(std::vector<std::uint16_t> ciphers) {
  std::lock_guard lock(mutex_);
  current_.offered_ciphers = std::move(ciphers);
}

void TlsTestServer::serve() {
  while (true) {
    const int fd = accept_until_stopped(listen_fd_, stop_);
    if (fd < 0) return;
    serve_one(fd);
    ::close(fd);
    std::lock_guard lock(mutex_);
    // Failed handshakes are recorded too, with handshake_ok false, so they count towards
    // records(). The exchange leaves current_ empty, so nothing carries over to the next
    // connection.
    records_.push_back(std::exchange(current_, {}));
    changed_.notify_all();
  }
}

void TlsTestServer::serve_one(int fd) {
  set_timeouts(fd, 5);
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  // The cipher list does not affect TLS 1.3 suites, so a test that wants to force one of its
  // suites also has to cap max_version at TLS 1.2.
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), (cert_dir_ + "/server.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), (cert_dir_ + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1 ||
      (options_.max_version != 0 && SSL_CTX_set_max_proto_version(ctx.get(), options_.max_version) != 1) ||
      (!options_.cipher_list.empty() && SSL_CTX_set_cipher_list(ctx.get(), options_.cipher_list.c_str()) != 1)) {
    ERR_clear_error();
    return;
  }
  SSL_CTX_set_client_hello_cb(ctx.get(), on_client_hello, this);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  // Must run without mutex_ held, because the ClientHello callback locks it on this same thread.
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return;
  }
  std::string head;
  char buffer[4096];
  // The size is checked before each read, so head can reach 65535 + 4096 = 69631 bytes. A client
  // that closes or stalls early leaves a partial head, which is still recorded.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    current_.handshake_ok = true;
    // The name is null when the client sent no SNI, and a std::string must not be assigned from
    // null.
    if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) current_.server_name = name;
    current_.request_head = head;
  }
  if (!options_.answer.empty()) SSL_write(ssl.get(), options_.answer.data(), static_cast<int>(options_.answer.size()));
  SSL_shutdown(ssl.get());
  ERR_clear_error();
}

// ---------------------------------------------------------------------------------------

ConnectTestProxy::ConnectTestProxy(int forward_port, std::string refusal)
    : forward_port_(forward_port), refusal_(std::move(refusal)) {
  listen_fd_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

ConnectTestProxy::~ConnectTestProxy() {
  stop_.store(true);
  thread_.join();
  ::close(listen_fd_);
}

// Returns a copy without waiting, unlike TlsTestServer::records().
std::vector<std::string> ConnectTestProxy::heads() {
  std::lock_guard lock(mutex_);
  return heads_;
}

void ConnectTestProxy::serve() {
  while (true) {
    const int fd = accept_until_stopped(listen_fd_, stop_);
    if (fd < 0) return;
    serve_one(fd);
    ::close(fd);
  }
}

void ConnectTestProxy::serve_one(int client) {
  set_timeouts(client, 5);
  // The head, one byte at a time, so that nothing after it is taken from the tunnel.
  std::string head;
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && ::recv(client, &c, 1, 0) == 1) head += c;
  {
    std::lock_guard lock(mutex_);
    // Stored before any reply goes out, so a client that has its answer will find its head in
    // heads().
    heads_.push_back(head);
  }
  if (!refusal_.empty()) {
    // refusal_ is a bare status line such as "HTTP/1.1 403 Forbidden"; the line ending and headers
    // are added here.
    send_all(client, refusal_ + "\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(forward_port_));
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (server >= 0) ::close(server);
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // Sent only once the onward connection stands, so a client that sees 200 can start its handshake
  // at once.
  send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  // Relays both ways until either side ends, or nothing moves for 10 s.
  pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  // Each quiet poll adds 100 ms and any activity resets the sum, so 100 quiet polls in a row end
  // the tunnel.
  for (int idle_ms = 0; idle_ms < 10000 && !stop_.load();) {
    if (::poll(p, 2, 100) <= 0) {
      idle_ms += 100;
      continue;
    }
    idle_ms = 0;
    bool ended = false;
    for (int side = 0; side < 2; ++side) {
      // Any flag counts, not just POLLIN: poll also reports hang-ups and errors, and the recv
      // below then returns 0 or less and ends the relay.
      if (p[side].revents == 0) continue;
      char buffer[16384];
      const ssize_t n = ::recv(p[side].fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ended = true;
        break;
      }
      send_all(p[1 - side].fd, std::string(buffer, static_cast<std::size_t>(n)));
    }
    if (ended) break;
  }
  ::close(server);
}

} // namespace testsupport
