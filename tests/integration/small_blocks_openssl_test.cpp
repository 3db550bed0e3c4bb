// OpenSSL on the small-block allocator: TLS 1.3 sessions made on one thread and ended on another.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_xmpp_server.hpp"
#include "support/small_blocks.hpp"
#include "xmpp/tls_context.hpp"

namespace fleetsim::xmpp {
namespace {

// As the program does it: before OpenSSL has allocated anything.
const bool installed = use_small_blocks_for_openssl();

struct Pair {
  SSL* client = nullptr;
  SSL* server = nullptr;
};

// A client and a server session joined by a BIO pair, handshake done and
// one record each way checked; null sessions when anything failed.
Pair handshake(SSL_CTX* client_ctx, SSL_CTX* server_ctx) {
  Pair p{SSL_new(client_ctx), SSL_new(server_ctx)};
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  if (!p.client || !p.server || BIO_new_bio_pair(&client_end, 0, &server_end, 0) != 1) return {};
  SSL_set_bio(p.client, client_end, client_end);
  SSL_set_bio(p.server, server_end, server_end);
  SSL_set_tlsext_host_name(p.client, "localhost");
  SSL_set1_host(p.client, "localhost");
  SSL_set_connect_state(p.client);
  SSL_set_accept_state(p.server);
  for (int i = 0; i < 100; ++i) {
    const int c = SSL_do_handshake(p.client);
    const int s = SSL_do_handshake(p.server);
    if (c == 1 && s == 1) break;
  }
  const std::string hello = "<presence/>";
  char got[64] = {};
  bool ok = SSL_is_init_finished(p.client) && SSL_is_init_finished(p.server) &&
            SSL_get_verify_result(p.client) == X509_V_OK &&
            SSL_write(p.client, hello.data(), static_cast<int>(hello.size())) > 0 &&
            SSL_read(p.server, got, sizeof got) == static_cast<int>(hello.size()) && hello == got &&
            SSL_write(p.server, "ok", 2) == 2 &&
            SSL_read(p.client, got, sizeof got) == 2;  // the session ticket comes first
  if (!ok) {
    SSL_free(p.client);
    SSL_free(p.server);
    return {};
  }
  return p;
}

TEST(SmallBlocksOpenSsl, SessionsMadeOnOneThreadAndFreedOnAnotherWork) {
#if !FLEETSIM_SMALL_BLOCKS
  GTEST_SKIP() << "built without the small-block allocator";
#endif
  ASSERT_TRUE(installed);
  const auto& cert = testing::test_certificate();
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(server_ctx, nullptr);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server_ctx, cert.cert_file.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx, cert.key_file.c_str(), SSL_FILETYPE_PEM), 1);
  Error err;
  auto client_ctx = TlsContext::create(cert.cert_file, err);
  ASSERT_TRUE(client_ctx) << err.message();

  // OpenSSL's small objects are the slabs' now: a BIO is one of them.
  BIO* probe = BIO_new(BIO_s_mem());
  EXPECT_TRUE(support::small_blocks::owns(probe));
  BIO_free(probe);

  // Three threads make sessions; each hands them to the next, which ends them.
  constexpr int kThreads = 3;
  constexpr int kSessions = 40;
  std::vector<std::vector<Pair>> handed(kThreads);
  std::vector<std::mutex> locks(kThreads);
  std::vector<int> made(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSessions; ++i) {
        Pair p = handshake(client_ctx->native(), server_ctx);
        if (p.client) {
          ++made[static_cast<std::size_t>(t)];
          std::lock_guard lock(locks[static_cast<std::size_t>((t + 1) % kThreads)]);
          handed[static_cast<std::size_t>((t + 1) % kThreads)].push_back(p);
        }
        std::vector<Pair> mine;
        {
          std::lock_guard lock(locks[static_cast<std::size_t>(t)]);
          mine.swap(handed[static_cast<std::size_t>(t)]);
        }
        for (Pair& q : mine) {
          SSL_shutdown(q.client);
          SSL_free(q.client);
          SSL_free(q.server);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& list : handed) {
    for (Pair& q : list) {
      SSL_free(q.client);
      SSL_free(q.server);
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(made[static_cast<std::size_t>(t)], kSessions);
  SSL_CTX_free(server_ctx);
  ERR_clear_error();
}

}  // namespace
}  // namespace fleetsim::xmpp
