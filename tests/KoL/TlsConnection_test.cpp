// The TLS client against an in-process OpenSSL server: what the ClientHello offers, and a
// handshake with a server that speaks only TLS 1.2 with forward-secret suites.
#include "KoL/TlsConnection.hpp"

#include "KoL/QuillaneException.hpp"
#include "support/TlsTestPeers.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>

namespace KoL {
namespace {

constexpr std::uint16_t rsa_aes256_cbc_sha256 = 0x003D;
constexpr std::uint16_t rsa_aes256_cbc_sha = 0x0035;
constexpr std::uint16_t renegotiation_scsv = 0x00FF;

class ScopedCaFile {
public:
  explicit ScopedCaFile(const std::string& file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~ScopedCaFile() {
    if (old_) ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
  }

private:
  std::optional<std::string> old_;
};

bool is_tls13_suite(std::uint16_t id) { return (id >> 8) == 0x13; }

// The suites up to TLS 1.2 that a client with OpenSSL's defaults offers, in order.
std::vector<std::uint16_t> openssl_default_tls12_suites() {
  const SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  const SslPtr ssl(SSL_new(ctx.get()));
  std::vector<std::uint16_t> ids;
  const std::unique_ptr<STACK_OF(SSL_CIPHER), void (*)(STACK_OF(SSL_CIPHER)*)> ciphers(
      SSL_get1_supported_ciphers(ssl.get()), [](STACK_OF(SSL_CIPHER)* s) { sk_SSL_CIPHER_free(s); });
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers.get()); ++i) {
    const auto id = static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(ciphers.get(), i)));
    if (!is_tls13_suite(id)) ids.push_back(id);
  }
  return ids;
}

// One exchange with the server: a request line, the status line back.
std::string exchange(int port, const std::string& host_name) {
  Socket socket = mkconnectsocket();
  connect_ipv4(socket, "127.0.0.1", port);
  const std::unique_ptr<TlsConnection> conn = start_tls(std::move(socket), host_name);
  conn->connPut("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  conn->connFlush();
  const std::optional<std::string> line = conn->connGetLine();
  conn->close_notify();
  return line.value_or("");
}

TEST(TlsOffer, TwoRsaSuitesFirstThenOpenSslDefaults) {
  testsupport::TlsTestServer server;
  ScopedCaFile ca(server.ca_file());
  EXPECT_EQ(exchange(server.port(), "localhost"), "HTTP/1.1 200 OK\r\n");
  const testsupport::TlsClientRecord record = server.records(1).at(0);
  EXPECT_TRUE(record.handshake_ok);
  EXPECT_EQ(record.server_name, "localhost");

  std::vector<std::uint16_t> tls12;
  for (const std::uint16_t id : record.offered_ciphers) {
    if (!is_tls13_suite(id) && id != renegotiation_scsv) tls12.push_back(id);
  }
  std::vector<std::uint16_t> expected = {rsa_aes256_cbc_sha256, rsa_aes256_cbc_sha};
  for (const std::uint16_t id : openssl_default_tls12_suites()) {
    if (id != rsa_aes256_cbc_sha256 && id != rsa_aes256_cbc_sha) expected.push_back(id);
  }
  EXPECT_EQ(tls12, expected);
  // The secure defaults are really there: forward-secret AEAD suites among them.
  for (const std::uint16_t id : {0xC02F, 0xC030, 0xCCA8}) {
    EXPECT_NE(std::find(tls12.begin(), tls12.end(), id), tls12.end()) << std::hex << id;
  }
  EXPECT_EQ(std::set<std::uint16_t>(tls12.begin(), tls12.end()).size(), tls12.size()) << "a suite offered twice";
  // TLS 1.3 keeps OpenSSL's own suites.
  EXPECT_TRUE(std::any_of(record.offered_ciphers.begin(), record.offered_ciphers.end(), is_tls13_suite));
}

TEST(TlsOffer, Tls12ServerWithOnlyEcdheSuites) {
  testsupport::TlsTestServerOptions options;
  options.max_version = TLS1_2_VERSION;
  options.cipher_list = "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256";
  testsupport::TlsTestServer server(options);
  ScopedCaFile ca(server.ca_file());
  EXPECT_EQ(exchange(server.port(), "127.0.0.1"), "HTTP/1.1 200 OK\r\n");
  const testsupport::TlsClientRecord record = server.records(1).at(0);
  EXPECT_TRUE(record.handshake_ok);
  EXPECT_EQ(record.server_name, ""); // no SNI for an address
  ASSERT_GE(record.offered_ciphers.size(), 2u);
}

TEST(TlsOffer, Tls12ServerWithOnlyTheTwoRsaSuites) {
  // A server of the old kind, which knows nothing but the two suites offered first.
  testsupport::TlsTestServerOptions options;
  options.max_version = TLS1_2_VERSION;
  options.cipher_list = "AES256-SHA";
  testsupport::TlsTestServer server(options);
  ScopedCaFile ca(server.ca_file());
  EXPECT_EQ(exchange(server.port(), "localhost"), "HTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(server.records(1).at(0).handshake_ok);
}

TEST(TlsOffer, UntrustedServerRefused) {
  testsupport::TlsTestServer server;
  ScopedCaFile ca("/nonexistent-ca.pem");
  try {
    exchange(server.port(), "localhost");
    FAIL() << "handshake accepted an untrusted certificate";
  } catch (const QuillaneException& e) {
    EXPECT_NE(e.display().find("certificate verification"), std::string::npos) << e.display();
  }
}

} // namespace
} // namespace KoL
