// TLS client connections over OpenSSL: context set-up, verified handshake, and the TLS
// instance of ConnFunctionsBundle.
//
// Invariants: no connection is handed out unless the chain and the host name verified;
// every OpenSSL failure becomes a NetworkError carrying OpenSSL's reason; the error queue
// is cleared before each call so a reason always belongs to the call that failed.
#include "KoL/TlsConnection.hpp"

#include "KoL/QuillaneException.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>

namespace KoL {

namespace {

// The two RSA/AES-256 suites that are offered first, by their OpenSSL names.
constexpr std::string_view first_suites[] = {"AES256-SHA256", "AES256-SHA"};

std::string openssl_reason() {
  std::string out;
  while (const unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out.empty() ? "unknown error" : out;
}

[[noreturn]] void throw_tls(const std::string& step, std::string reason) {
  throw QuillaneException::network("TLS " + step + " failed: " + reason);
}

// Turns the result of an SSL_read/SSL_write/SSL_connect into a failure.
[[noreturn]] void throw_ssl_error(const std::string& step, SSL* ssl, int rc) {
  const int err = SSL_get_error(ssl, rc);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ||
      (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
    ERR_clear_error();
    throw QuillaneException::network("TLS " + step + ": no data from the peer within " +
                                     std::to_string(network_read_timeout().count() / 1000) + " s");
  }
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    throw_tls(step, errno != 0 ? std::string(std::strerror(errno)) : "connection closed");
  }
  if (step == "handshake") {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      throw_tls(step, std::string("certificate verification: ") +
                          X509_verify_cert_error_string(verify));
    }
  }
  throw_tls(step, openssl_reason());
}

// The TLS 1.2 offer: the two suites, then OpenSSL's default list in its own order (the
// two left out there). OpenSSL reads "DEFAULT" only as the first word of a cipher string,
// so the list is spelled out by name, taken from a fresh context that holds the defaults.
// TLS 1.3 suites are configured apart and keep OpenSSL's defaults.
std::string build_tls12_cipher_list() {
  const SslCtxPtr defaults(SSL_CTX_new(TLS_client_method()));
  if (!defaults) throw_tls("context", openssl_reason());
  std::string list;
  for (const std::string_view name : first_suites) list += std::string(list.empty() ? "" : ":") + std::string(name);
  const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(defaults.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    if ((SSL_CIPHER_get_protocol_id(cipher) >> 8) == 0x13) continue; // a TLS 1.3 suite
    const std::string_view name = SSL_CIPHER_get_name(cipher);
    if (std::find(std::begin(first_suites), std::end(first_suites), name) != std::end(first_suites)) continue;
    list += ":" + std::string(name);
  }
  return list;
}

const std::string& tls12_cipher_list() {
  static const std::string list = build_tls12_cipher_list();
  return list;
}

SslCtxPtr make_client_context() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw_tls("context", openssl_reason());
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), tls12_cipher_list().c_str()) != 1 ||
      SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    throw_tls("context", openssl_reason());
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION);
  // A server that closes the socket without a close notification ends the stream; bodies
  // framed by length still fail when they are cut short.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

bool is_ipv4_literal(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

} // namespace

TlsConnection::TlsConnection(Socket socket, SslCtxPtr ctx, SslPtr ssl)
    : socket_(std::move(socket)), ctx_(std::move(ctx)), ssl_(std::move(ssl)),
      reader_([this](char* buffer, std::size_t capacity) { return read_some(buffer, capacity); }) {}

TlsConnection::~TlsConnection() = default;

std::size_t TlsConnection::read_some(char* buffer, std::size_t capacity) {
  ERR_clear_error();
  errno = 0;
  const int want = static_cast<int>(std::min<std::size_t>(capacity, 1 << 20));
  const int rc = SSL_read(ssl_.get(), buffer, want);
  if (rc > 0) return static_cast<std::size_t>(rc);
  if (SSL_get_error(ssl_.get(), rc) == SSL_ERROR_ZERO_RETURN) return 0;
  throw_ssl_error("read", ssl_.get(), rc);
}

std::string TlsConnection::connGetBlock(std::int64_t count) {
  if (count < 0 || static_cast<std::uint64_t>(count) > max_http_body_bytes) {
    throw QuillaneException::internal("connGetBlock: invalid count " + std::to_string(count));
  }
  std::lock_guard lock(mutex_);
  return reader_.read_block(static_cast<std::size_t>(count));
}

std::optional<std::string> TlsConnection::connGetLine() {
  std::lock_guard lock(mutex_);
  std::optional<std::string> line = reader_.read_line();
  if (line && !line->ends_with('\n')) {
    throw QuillaneException::network("TLS stream ended in the middle of a line");
  }
  return line;
}

void TlsConnection::connPut(std::string_view text) {
  std::lock_guard lock(mutex_);
  chunks_.emplace_back(text);
}

void TlsConnection::connFlush() {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const std::string& chunk : chunks_) out += chunk;
  chunks_.clear();
  if (out.empty()) return;
  ERR_clear_error();
  errno = 0;
  // Partial writes are off by default: one call sends everything or fails.
  const int rc = SSL_write(ssl_.get(), out.data(), static_cast<int>(out.size()));
  if (rc <= 0) throw_ssl_error("write", ssl_.get(), rc);
}

std::string TlsConnection::connGetContents() {
  std::lock_guard lock(mutex_);
  return reader_.read_to_end(max_http_body_bytes);
}

void TlsConnection::close_notify() {
  std::lock_guard lock(mutex_);
  if (notified_) return;
  notified_ = true;
  ERR_clear_error();
  SSL_shutdown(ssl_.get()); // best effort: the exchange is over either way
  ERR_clear_error();
}

std::unique_ptr<TlsConnection> start_tls(Socket connected, const std::string& host_name) {
  SslCtxPtr ctx = make_client_context();
  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) throw_tls("set-up", openssl_reason());
  if (SSL_set_fd(ssl.get(), connected.fd()) != 1) throw_tls("set-up", openssl_reason());
  if (is_ipv4_literal(host_name)) {
    // No SNI for an address; the certificate must name the address.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host_name.c_str()) != 1) {
      throw_tls("set-up", openssl_reason());
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl.get(), host_name.c_str()) != 1 ||
        SSL_set1_host(ssl.get(), host_name.c_str()) != 1) {
      throw_tls("set-up", openssl_reason());
    }
  }
  ERR_clear_error();
  errno = 0;
  const int rc = SSL_connect(ssl.get());
  if (rc != 1) throw_ssl_error("handshake", ssl.get(), rc);
  return std::make_unique<TlsConnection>(std::move(connected), std::move(ctx), std::move(ssl));
}

std::unique_ptr<TlsConnection> open_tls_connection(const std::string& host_name) {
  Socket socket = mkconnectsocket();
  connect_ipv4(socket, host_name, 443);
  return start_tls(std::move(socket), host_name);
}

} // namespace KoL
