// The TLS instance of ConnFunctionsBundle and its set-up: TLS 1.2 or newer, the two
// RSA/AES-256 suites offered first and OpenSSL's defaults after them, the certificate chain
// verified against the default trust store (SSL_CERT_FILE is honoured) and the host name
// verified, SNI sent for host names.
//
// Invariants: a TlsConnection exists only after a completed, verified handshake. Output
// written between two flushes leaves in one SSL_write. Received data is buffered, so lines
// and blocks are cut out of records without losing bytes. One mutex serialises every
// operation: the TLS state is not shared between concurrent calls.
#pragma once

#include "KoL/HttpLowlevel.hpp"

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace KoL {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Thread use: any thread; the operations are serialised. A line cut off by the end of the
// stream is a NetworkError (never a wait without end).
class TlsConnection final : public ConnFunctionsBundle {
public:
  TlsConnection(Socket socket, SslCtxPtr ctx, SslPtr ssl);
  ~TlsConnection() override;

  std::string connGetBlock(std::int64_t count) override;
  std::optional<std::string> connGetLine() override;
  void connPut(std::string_view text) override;
  void connFlush() override;
  // Reads to the end of the stream, as the plain instance does.
  std::string connGetContents() override;

  // Sends the TLS close notification; the connection is not used afterwards.
  void close_notify();

private:
  std::size_t read_some(char* buffer, std::size_t capacity); // called with mutex_ held

  std::mutex mutex_;
  // Guarded by mutex_.
  Socket socket_;
  SslCtxPtr ctx_;
  SslPtr ssl_;
  std::vector<std::string> chunks_;
  BufferedReader reader_;
  bool notified_ = false;
};

// Completes the TLS handshake on a connected socket, verifying the certificate for
// `host_name` (a DNS name or an IPv4 address). Throws NetworkError with OpenSSL's reason.
std::unique_ptr<TlsConnection> start_tls(Socket connected, const std::string& host_name);

// The set-up: a new socket, connected to `host_name` at port 443, then start_tls.
std::unique_ptr<TlsConnection> open_tls_connection(const std::string& host_name);

} // namespace KoL
