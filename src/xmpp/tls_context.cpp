// The OpenSSL client context shared by the displays' TLS sessions.
#include "xmpp/tls_context.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string_view>

namespace fleetsim::xmpp {

namespace {

int secrets_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// OpenSSL's key log line, "LABEL CLIENT_RANDOM SECRET" in hex (the NSS key
// log format): the two application traffic secrets go to the session's sink.
void take_secret(const SSL* ssl, const char* line) {
  auto* sink = static_cast<TrafficSecrets*>(SSL_get_ex_data(ssl, secrets_index()));
  if (sink == nullptr) return;
  const std::string_view text(line);
  std::string* to = nullptr;
  if (text.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) to = &sink->client;
  if (text.starts_with("SERVER_TRAFFIC_SECRET_0 ")) to = &sink->server;
  if (to == nullptr) return;
  const std::size_t space = text.rfind(' ');
  const std::string_view hex = text.substr(space + 1);
  OPENSSL_cleanse(to->data(), to->size());
  to->clear();
  if (hex.size() % 2 != 0) return;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      OPENSSL_cleanse(to->data(), to->size());
      to->clear();
      return;
    }
    to->push_back(static_cast<char>(hi * 16 + lo));
  }
}

}  // namespace

TrafficSecrets::~TrafficSecrets() {
  OPENSSL_cleanse(client.data(), client.size());
  OPENSSL_cleanse(server.data(), server.size());
}

void capture_traffic_secrets(ssl_st* ssl, TrafficSecrets* sink) {
  if (sink != nullptr) {
    // Room for the longest secret (SHA-384's), so that no copy of one is
    // left behind in a freed buffer.
    sink->client.reserve(48);
    sink->server.reserve(48);
  }
  SSL_set_ex_data(ssl, secrets_index(), sink);
}

std::string take_openssl_error(const std::string& fallback) {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return fallback;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(first);
  return reason != nullptr ? std::string(reason) : std::string(buf);
}

std::shared_ptr<TlsContext> TlsContext::create(const std::string& ca_file, Error& err) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    err = Error(errc::tls_failed, "TLS context: " + take_openssl_error("SSL_CTX_new failed"));
    return nullptr;
  }
  std::shared_ptr<TlsContext> result(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Idle sessions give their record buffers back; with thousands of mostly
  // idle displays this is most of the TLS memory.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Only a session that asked for them (capture_traffic_secrets) gets them.
  SSL_CTX_set_keylog_callback(ctx, take_secret);
  int ok = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                           : SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
  if (ok != 1) {
    err = Error(errc::tls_failed, "TLS trust store " +
                                      (ca_file.empty() ? "(default paths)" : ca_file) + ": " +
                                      take_openssl_error("cannot be loaded"));
    return nullptr;
  }
  return result;
}

std::shared_ptr<TlsContext> TlsContext::system_default() {
  static const std::shared_ptr<TlsContext> ctx = [] {
    Error err;
    return create({}, err);
  }();
  return ctx;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

}  // namespace fleetsim::xmpp
