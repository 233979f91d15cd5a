// Request construction, and one-shot requests against the game-server double: through it
// as an upstream proxy, and over TLS with its generated CA.
#include "KoL/OneShot.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/TlsConnection.hpp"
#include "support/FakeGame.hpp"
#include "support/TlsTestPeers.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace KoL {
namespace {

std::string head_of(const HttpRequest& r) { return render_request_head(r); }

TEST(MakeRequest, GetWithoutCookie) {
  const auto [uri, r] = makeRequest(false, "ua", std::nullopt, Uri::parse("http://h.test/a.php?x=1"),
                                    std::nullopt, true);
  EXPECT_EQ(uri.text(), "http://h.test/a.php?x=1");
  EXPECT_EQ(head_of(r), "GET http://h.test/a.php?x=1 HTTP/1.1\r\nUser-Agent: ua\r\nHost: h.test\r\n\r\n");
  EXPECT_EQ(r.body, "");
}

TEST(MakeRequest, PostWithCookieHttp10) {
  const SessionCookie cookie{"PHPSESSID=abc", Uri::parse("http://h.test:8080/")};
  const auto [uri, r] =
      makeRequest(true, "ua", cookie, Uri::parse("http://H.TEST:8080/p"),
                  FormParams{{"a b", "x&y=z"}, {"n", "1"}}, true);
  EXPECT_EQ(head_of(r),
            "POST http://H.TEST:8080/p HTTP/1.0\r\nCookie: PHPSESSID=abc\r\nUser-Agent: ua\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 17\r\n"
            "Host: H.TEST:8080\r\n\r\n");
  EXPECT_EQ(r.body, "a+b=x%26y%3Dz&n=1");
}

TEST(MakeRequest, EmptyFormAndOriginForm) {
  const auto [uri, r] = makeRequest(false, "ua", std::nullopt, Uri::parse("http://h.test/p?q"),
                                    FormParams{}, false);
  EXPECT_EQ(head_of(r), "POST /p?q HTTP/1.1\r\nHost: h.test\r\nUser-Agent: ua\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n");
}

TEST(MakeRequest, CookieOnlyForTheGameServer) {
  const SessionCookie cookie{"c=1", Uri::parse("http://game.test/")};
  const struct {
    const char* target;
    bool sent;
  } rows[] = {{"http://game.test/x", true},       {"http://GAME.test:80/x", true},
              {"http://other.test/x", false},     {"http://game.test:8080/x", false},
              {"https://game.test/x", false},     {"http://game.test.evil/x", false}};
  for (const auto& row : rows) {
    const auto [uri, r] = makeRequest(false, "ua", cookie, Uri::parse(row.target), std::nullopt, true);
    EXPECT_EQ(find_header(r.headers, "Cookie").has_value(), row.sent) << row.target;
  }
}

class EnvGuard {
public:
  EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(OneShot, ThroughUpstreamProxyRecordsAbsoluteUri) {
  testsupport::FakeGame game;
  EnvGuard proxy("QUILLANE_USE_PROXY_SERVER",
                 game.address() + ":" + std::to_string(game.http_port()));
  const auto request = makeRequest(true, "ua-test", std::nullopt,
                                   Uri::parse("http://www.game.invalid/login.php"), std::nullopt, true);
  const OneShotAnswer answer = doHTTPreq(request);
  EXPECT_EQ(answer.uri.text(), "http://www.game.invalid/login.php");
  EXPECT_GE(answer.code, 200);
  const auto records = game.requests();
  ASSERT_FALSE(records.empty());
  EXPECT_NE(records.back().find("\"request_line\": \"GET http://www.game.invalid/login.php HTTP/1.0\""),
            std::string::npos)
      << records.back();
  EXPECT_NE(records.back().find("[\"Connection\", \"close\"]"), std::string::npos) << records.back();
}

// The connect check sees the request's own host and port: the address connected to, or
// through the upstream proxy the address the host has here. A refusal sends nothing.
TEST(OneShot, ConnectCheckJudgesTheTargetDirectlyAndThroughTheProxy) {
  testsupport::FakeGame game;
  struct Refused {};
  std::vector<std::string> judged;
  const ConnectCheck refuse = [&](const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    judged.push_back(std::string(text) + ":" + std::to_string(ntohs(address.sin_port)));
    throw Refused{};
  };
  const std::string port = std::to_string(game.http_port());
  const auto local = makeRequest(true, "ua", std::nullopt, Uri::parse("http://localhost:" + port + "/x.php"),
                                 std::nullopt, true);
  const size_t before = game.requests().size();
  EXPECT_THROW(doHTTPreq(local, refuse), Refused);
  // Over TLS too, before any connection is made.
  const auto tls = makeRequest(true, "ua", std::nullopt, Uri::parse("https://localhost/x.php"), std::nullopt, true);
  EXPECT_THROW(doHTTPreq(tls, refuse), Refused);
  {
    EnvGuard proxy("QUILLANE_USE_PROXY_SERVER", game.address() + ":" + std::to_string(game.other_port()));
    EXPECT_THROW(doHTTPreq(local, refuse), Refused);
    // A name only the proxy can resolve is the proxy's to judge.
    const auto outside = makeRequest(true, "ua", std::nullopt, Uri::parse("http://www.game.invalid/login.php"),
                                     std::nullopt, true);
    EXPECT_GE(doHTTPreq(outside, refuse).code, 200);
  }
  EXPECT_EQ(judged, (std::vector<std::string>{"127.0.0.1:" + port, "127.0.0.1:443", "127.0.0.1:" + port}));
  const auto records = game.requests(before);
  ASSERT_EQ(records.size(), 1u) << "a refused request reached the server";
  EXPECT_NE(records[0].find("www.game.invalid"), std::string::npos);
}

// https through the upstream proxy: a CONNECT tunnel, then TLS inside it for the server's
// own name. The proxy of the test sends every tunnel to its local TLS server.
class ProxyTunnelTest : public ::testing::Test {
protected:
  void SetUp() override {
    server_ = std::make_unique<testsupport::TlsTestServer>();
    ca_ = std::make_unique<EnvGuard>("SSL_CERT_FILE", server_->ca_file());
  }
  void use_proxy(const testsupport::ConnectTestProxy& proxy) {
    proxy_setting_ = std::make_unique<EnvGuard>("QUILLANE_USE_PROXY_SERVER",
                                                "127.0.0.1:" + std::to_string(proxy.port()));
  }
  static std::pair<Uri, HttpRequest> get(const std::string& target) {
    return makeRequest(true, "ua", std::nullopt, Uri::parse(target), std::nullopt, true);
  }
  std::unique_ptr<testsupport::TlsTestServer> server_;
  std::unique_ptr<EnvGuard> ca_;
  std::unique_ptr<EnvGuard> proxy_setting_;
};

TEST_F(ProxyTunnelTest, HttpsGoesThroughTunnelVerifiedForTheServer) {
  testsupport::ConnectTestProxy proxy(server_->port());
  use_proxy(proxy);
  // The scheme names TLS in any letter case; a port in the URI is not used (443, as
  // without a proxy).
  const std::string targets[] = {"https://localhost/quillane/latest-version", "HTTPS://localhost:8443/x.php"};
  for (const std::string& target : targets) {
    const OneShotAnswer answer = doHTTPreq(get(target));
    EXPECT_EQ(answer.code, 200) << target;
    EXPECT_EQ(answer.body, "ok") << target;
    EXPECT_EQ(answer.uri.text(), target);
  }
  // The proxy saw nothing but the two CONNECT heads: the requests went inside TLS.
  EXPECT_EQ(proxy.heads(), (std::vector<std::string>(
                               2, "CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n\r\n")));
  const auto records = server_->records(2);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(records[i].handshake_ok);
    EXPECT_EQ(records[i].server_name, "localhost"); // SNI names the server, not the proxy
    EXPECT_TRUE(records[i].request_head.starts_with("GET " + targets[i] + " HTTP/1.0\r\n"))
        << records[i].request_head;
  }
}

TEST_F(ProxyTunnelTest, CertificateMustNameTheServerNotTheProxy) {
  // The proxy (127.0.0.1, which the certificate names) hands the tunnel to a server whose
  // certificate does not name the host asked for: the handshake fails, nothing is sent.
  testsupport::ConnectTestProxy proxy(server_->port());
  use_proxy(proxy);
  try {
    doHTTPreq(get("https://www.game.invalid/x.php"));
    FAIL() << "a certificate for another name was accepted";
  } catch (const QuillaneException& e) {
    EXPECT_EQ(e.kind(), QuillaneException::Kind::NetworkError);
    EXPECT_NE(e.display().find("certificate verification"), std::string::npos) << e.display();
  }
  EXPECT_EQ(proxy.heads(), std::vector<std::string>{
                               "CONNECT www.game.invalid:443 HTTP/1.1\r\nHost: www.game.invalid:443\r\n\r\n"});
  const auto records = server_->records(1);
  EXPECT_EQ(records[0].request_head, "");
}

TEST_F(ProxyTunnelTest, RefusedTunnelFailsWithTheProxyStatus) {
  testsupport::ConnectTestProxy proxy(server_->port(), "HTTP/1.1 403 Forbidden");
  use_proxy(proxy);
  ConsoleCapture console;
  try {
    doHTTPreq(get("https://localhost/x.php"));
    FAIL() << "no failure";
  } catch (const QuillaneException& e) {
    EXPECT_EQ(e.kind(), QuillaneException::Kind::NetworkError);
    EXPECT_NE(e.display().find("HTTP/1.1 403 Forbidden"), std::string::npos) << e.display();
  }
  EXPECT_TRUE(console.lines().empty()); // a connection failure travels on unprinted
}

TEST_F(ProxyTunnelTest, ProxyThatClosesWithoutAnAnswer) {
  EnvGuard proxy("QUILLANE_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(server_->port()));
  // A TLS server as the "proxy": it reads the CONNECT head as a broken ClientHello and
  // closes (or resets); the tunnel set-up fails at once instead of waiting for an answer.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_ANY_THROW(doHTTPreq(get("https://localhost/x.php")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, network_read_timeout());
}

TEST(OneShot, BodyCutShortIsReported) {
  testsupport::FakeGame game;
  game.set_fault("drop_body", "true"); // half a body, then close
  EnvGuard proxy("QUILLANE_USE_PROXY_SERVER", std::nullopt);
  ConsoleCapture console;
  const auto request = makeRequest(true, "ua", std::nullopt, Uri::parse(game.base_url() + "/main.php"),
                                   std::nullopt, true);
  try {
    doHTTPreq(request);
    FAIL() << "no failure";
  } catch (const QuillaneException& e) {
    EXPECT_TRUE(e.display().starts_with("Internal error: doHTTPreq[")) << e.display();
  }
  ASSERT_FALSE(console.lines().empty());
  EXPECT_TRUE(console.lines().back().starts_with("doHTTPreq: "));
}

class TlsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The fixture picks its own 127.0.0.N and picks again when another test takes port 443
    // of it first.
    testsupport::FakeGameOptions options;
    options.tls = true;
    game_ = std::make_unique<testsupport::FakeGame>(options);
    address_ = game_->address();
  }
  std::string address_;
  std::unique_ptr<testsupport::FakeGame> game_;
};

TEST_F(TlsTest, VerifiedExchange) {
  EnvGuard ca("SSL_CERT_FILE", game_->ca_file());
  const auto request = makeRequest(true, "ua", std::nullopt,
                                   Uri::parse("http://" + address_ + ":8080/login.php"),
                                   FormParams{{"loginname", "x"}}, true);
  const OneShotAnswer answer = doHTTPSreq(request); // port 443 whatever the URI says
  EXPECT_GE(answer.code, 200);
  const auto records = game_->requests();
  ASSERT_FALSE(records.empty());
  EXPECT_NE(records.back().find("\"tls\": true"), std::string::npos) << records.back();
}

TEST_F(TlsTest, HttpsUriGoesOverTlsToPort443) {
  EnvGuard ca("SSL_CERT_FILE", game_->ca_file());
  EnvGuard proxy("QUILLANE_USE_PROXY_SERVER", std::nullopt);
  // Another port in the URI is not used; the scheme counts in any letter case.
  for (const std::string& target : {"https://" + address_ + ":8443/login.php",
                                   "HTTPS://" + address_ + "/login.php"}) {
    const auto request = makeRequest(true, "ua", std::nullopt, Uri::parse(target), std::nullopt, true);
    const OneShotAnswer answer = doHTTPreq(request);
    EXPECT_GE(answer.code, 200) << target;
    const auto records = game_->requests();
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records.back().find("\"tls\": true"), std::string::npos) << records.back();
  }
}

TEST_F(TlsTest, StreamEndingInsideTheHeadFails) {
  EnvGuard ca("SSL_CERT_FILE", game_->ca_file());
  game_->set_fault("drop_head", "true"); // half a head, then the socket is shut down
  ConsoleCapture console;
  const auto saved = network_read_timeout();
  set_network_read_timeout(std::chrono::milliseconds(3000));
  const auto request = makeRequest(true, "ua", std::nullopt,
                                   Uri::parse("https://" + address_ + "/login.php"), std::nullopt, true);
  try {
    doHTTPSreq(request);
    ADD_FAILURE() << "a cut head was accepted";
  } catch (const QuillaneException& e) {
    // Ends at once with a failure; never by running into the read timeout.
    EXPECT_EQ(e.display().find("no data from the peer"), std::string::npos) << e.display();
  }
  set_network_read_timeout(saved);
}

TEST_F(TlsTest, UnframedAnswerReadToEnd) {
  EnvGuard ca("SSL_CERT_FILE", game_->ca_file());
  game_->set_fault("no_framing", "true");
  ConsoleCapture console;
  const auto request = makeRequest(true, "ua", std::nullopt,
                                   Uri::parse("http://" + address_ + "/login.php"), std::nullopt, true);
  const OneShotAnswer answer = doHTTPSreq(request);
  EXPECT_GE(answer.code, 200);
  EXPECT_FALSE(answer.body.empty());
}

TEST_F(TlsTest, WrongHostNameRefused) {
  EnvGuard ca("SSL_CERT_FILE", game_->ca_file());
  Socket socket = mkconnectsocket();
  connect_ipv4(socket, address_, 443);
  try {
    start_tls(std::move(socket), "www.game.invalid");
    FAIL() << "handshake accepted a certificate for another name";
  } catch (const QuillaneException& e) {
    EXPECT_NE(e.display().find("TLS handshake failed"), std::string::npos) << e.display();
  }
}

TEST_F(TlsTest, UntrustedCaRefused) {
  EnvGuard ca("SSL_CERT_FILE", std::string("/nonexistent-ca.pem"));
  EXPECT_THROW(open_tls_connection(address_), QuillaneException);
}

} // namespace
} // namespace KoL
