// Small in-process peers for TLS tests: a TLS server on a free port of 127.0.0.1 whose
// protocol versions and suites the test chooses, and which records what each client
// offered; and an HTTP proxy that answers CONNECT by tunnelling to a fixed local port.
//
// Both run one thread of their own that serves one connection at a time and stops in the
// destructor (every socket has a timeout, so the thread always ends). Certificates come from
// tools/fakegame/make_certs.sh, made once per test process: a test CA (ca_file(), for
// SSL_CERT_FILE) and a server certificate for 127.0.0.1 and "localhost". All calls throw std::runtime_error on failure.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct TlsTestServerOptions {
  int max_version = 0;     // e.g. TLS1_2_VERSION; 0: OpenSSL's newest
  std::string cipher_list; // the TLS 1.2 suites served; empty: OpenSSL's defaults
  // Sent after the request head has arrived; the connection is closed afterwards.
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
};

// What one client connection did.
struct TlsClientRecord {
  std::vector<std::uint16_t> offered_ciphers; // the ClientHello's list, in order
  std::string server_name;                    // SNI; empty when none was sent
  bool handshake_ok = false;
  std::string request_head; // up to and including the empty line
};

class TlsTestServer {
public:
  explicit TlsTestServer(TlsTestServerOptions options = {});
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  // The records of the first `count` connections once they are finished (waits up to 10 s).
  std::vector<TlsClientRecord> records(std::size_t count);

  // Used by the ClientHello callback on the server thread.
  void note_client_hello(std::vector<std::uint16_t> ciphers);

private:
  void serve();
  void serve_one(int fd);

  TlsTestServerOptions options_;
  std::string cert_dir_;
  std::string ca_file_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::vector<TlsClientRecord> records_;
  TlsClientRecord current_;

  std::thread thread_;
};

// Answers "CONNECT host:port" with a 200 and relays the tunnel to 127.0.0.1:forward_port,
// whatever host the request names. With `refusal` set, answers that status line instead.
class ConnectTestProxy {
public:
  explicit ConnectTestProxy(int forward_port, std::string refusal = "");
  ~ConnectTestProxy();
  ConnectTestProxy(const ConnectTestProxy&) = delete;
  ConnectTestProxy& operator=(const ConnectTestProxy&) = delete;

  int port() const { return port_; }
  // The request heads received so far, in order.
  std::vector<std::string> heads();

private:
  void serve();
  void serve_one(int fd);

  int forward_port_;
  std::string refusal_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> heads_; // guarded by mutex_
  std::thread thread_;
};

} // namespace testsupport
