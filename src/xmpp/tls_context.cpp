// The OpenSSL client context shared by the displays' TLS sessions.
#include "xmpp/tls_context.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/small_blocks.hpp"

namespace fleetsim::xmpp {

#if FLEETSIM_SMALL_BLOCKS
namespace {

void* small_blocks_malloc(std::size_t size, const char*, int) {
  return support::small_blocks::allocate(size);
}
void* small_blocks_realloc(void* block, std::size_t size, const char*, int) {
  return support::small_blocks::reallocate(block, size);
}
void small_blocks_free(void* block, const char*, int) { support::small_blocks::release(block); }

}  // namespace

bool use_small_blocks_for_openssl() {
  return CRYPTO_set_mem_functions(small_blocks_malloc, small_blocks_realloc, small_blocks_free) ==
         1;
}
#else
bool use_small_blocks_for_openssl() { return false; }
#endif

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
