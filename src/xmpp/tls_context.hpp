// The OpenSSL client context shared by the displays' TLS sessions.
#pragma once

#include <memory>
#include <string>

#include "xmpp/error.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace fleetsim::xmpp {

// One SSL_CTX (trust store, protocol floor, verification) for many sessions.
// Thread-safe once created: OpenSSL allows SSL objects of different threads
// to share a context.
class TlsContext {
 public:
  // The process-wide context on the system's trusted roots, found through
  // OpenSSL's default paths (so SSL_CERT_FILE and SSL_CERT_DIR apply);
  // created on first use. Null only when OpenSSL cannot create a context.
  static std::shared_ptr<TlsContext> system_default();

  // A context that trusts the roots in `ca_file` (PEM), or the default paths
  // when it is empty. Null with `err` set when the file cannot be loaded.
  static std::shared_ptr<TlsContext> create(const std::string& ca_file, Error& err);

  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  ssl_ctx_st* native() const { return ctx_; }

 private:
  explicit TlsContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

// The application traffic secrets of a TLS 1.3 handshake, as OpenSSL
// derives them: what a session needs to protect its records afterwards.
// Wiped when destroyed; never logged.
struct TrafficSecrets {
  std::string client;  // CLIENT_TRAFFIC_SECRET_0
  std::string server;  // SERVER_TRAFFIC_SECRET_0
  TrafficSecrets() = default;
  TrafficSecrets(const TrafficSecrets&) = delete;
  TrafficSecrets& operator=(const TrafficSecrets&) = delete;
  ~TrafficSecrets();
};

// While the handshake of `ssl` (made from a TlsContext) runs, OpenSSL hands
// its traffic secrets to `sink`; null stops it. The sink must outlive the
// handshake or be taken back first.
void capture_traffic_secrets(ssl_st* ssl, TrafficSecrets* sink);

// The text of the first queued OpenSSL error (and clears the queue), or
// `fallback` when there is none.
std::string take_openssl_error(const std::string& fallback);

}  // namespace fleetsim::xmpp
