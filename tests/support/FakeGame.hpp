// Test fixture around the game-server double (tools/fakegame/fakegame.py).
//
// A FakeGame starts the double as a child process, waits for its ready line, and
// talks to its control port over plain sockets. The destructor ends and reaps the child
// and removes the temporary certificate directory, so a test cannot leak either.
// All calls throw std::runtime_error on failure; a FakeGame is used by one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct FakeGameOptions {
  // Loopback address to bind. Empty: 127.0.0.1, or with tls a free 127.0.0.N of its own
  // (another one is tried when a parallel test takes it first).
  std::string address;
  bool tls = false;                   // also serve TLS on port 443 of address
  std::string fixture_dir;            // outside-site files; empty = none
  std::string request_log;            // JSON-lines file of received requests; empty = none
  std::chrono::milliseconds start_timeout{20000};
};

// Answer of one control call.
struct ControlReply {
  int status = 0;
  std::string body;
};

class FakeGame {
 public:
  explicit FakeGame(FakeGameOptions options = {});
  ~FakeGame();
  FakeGame(const FakeGame&) = delete;
  FakeGame& operator=(const FakeGame&) = delete;

  const std::string& address() const { return options_.address; }
  int http_port() const { return http_port_; }
  std::optional<int> https_port() const { return https_port_; }
  int control_port() const { return control_port_; }
  int other_port() const { return other_port_; }  // the second host of absolute redirects
  // "http://<address>:<http port>" (no trailing slash).
  std::string base_url() const;
  // The test CA to put in SSL_CERT_FILE; empty without TLS.
  const std::string& ca_file() const { return ca_file_; }

  // Control calls. JSON arguments are passed as JSON text.
  void reset();
  void set_fault(const std::string& name, const std::string& json_value);
  void clear_fault(const std::string& name) { set_fault(name, "null"); }
  void seed_account(const std::string& json_object);
  // Makes a logged-in session and returns its PHPSESSID (lower-case letters and digits).
  std::string seed_session(const std::string& phpsessid = "");
  void push_chat(const std::string& raw_answer);
  // Recorded requests, one JSON object text per request, in arrival order.
  std::vector<std::string> requests(size_t since = 0);
  // {"text": ..., "fetches": n, "sets": n}
  std::string actionbar();
  // {"account", "sessions", "actionbar", "chat", "log_uploads", "logins"}
  std::string state();

  ControlReply control(const std::string& method, const std::string& path, const std::string& body = "");

 private:
  void start();
  void stop();
  ControlReply checked(const std::string& method, const std::string& path, const std::string& body = "");

  FakeGameOptions options_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;   // the child ends when this closes
  int stdout_fd_ = -1;
  std::string temp_dir_;
  std::string ca_file_;
  int http_port_ = 0;
  std::optional<int> https_port_;
  int control_port_ = 0;
  int other_port_ = 0;
};

// A loopback address 127.0.0.N (N in 2..254) on which port 443 is free right now.
std::string find_free_loopback_address();

// Sends raw bytes to address:port and reads until the peer closes or the timeout passes.
std::string raw_exchange(const std::string& address, int port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace testsupport
