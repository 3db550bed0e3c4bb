// Our TLS 1.3 records against OpenSSL's: the same bytes out, the same data in, KeyUpdate, alerts,
// bad records.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_xmpp_server.hpp"
#include "xmpp/tls13_records.hpp"
#include "xmpp/tls_context.hpp"

namespace fleetsim::xmpp {
namespace {

std::string drain(BIO* b) {
  std::string out;
  char buf[4096];
  int n;
  while ((n = BIO_read(b, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

void feed(BIO* b, const std::string& bytes) {
  if (!bytes.empty()) BIO_write(b, bytes.data(), static_cast<int>(bytes.size()));
}

std::string read_all(SSL* ssl) {
  std::string out;
  char buf[4096];
  int n;
  while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

BIO* mem_bio() {
  BIO* b = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(b, -1);  // empty means "not yet", as on a socket
  return b;
}

// An OpenSSL client and server joined by memory BIOs that the test moves
// bytes between, after a TLS 1.3 handshake with `suite`; `records` are ours,
// made from the client's secrets. The OpenSSL client is kept, so every
// record ours seal or open can be checked against what it does with the same
// keys and sequence numbers.
struct Session {
  SSL_CTX* server_ctx = nullptr;
  std::shared_ptr<TlsContext> client_ctx;
  SSL* client = nullptr;
  SSL* server = nullptr;
  BIO* client_in = nullptr;  // what the client reads
  BIO* client_out = nullptr;
  BIO* server_in = nullptr;
  BIO* server_out = nullptr;
  std::unique_ptr<Tls13Records> records;
  std::string from_server;  // what the server sent after the handshake, not yet checked

  explicit Session(const char* suite) {
    const auto& cert = testing::test_certificate();
    server_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(server_ctx, cert.cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(server_ctx, cert.key_file.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_ciphersuites(server_ctx, suite);
    Error err;
    client_ctx = TlsContext::create(cert.cert_file, err);
    client = SSL_new(client_ctx->native());
    server = SSL_new(server_ctx);
    client_in = mem_bio();
    client_out = mem_bio();
    server_in = mem_bio();
    server_out = mem_bio();
    SSL_set_bio(client, client_in, client_out);
    SSL_set_bio(server, server_in, server_out);
    SSL_set_tlsext_host_name(client, "localhost");
    SSL_set1_host(client, "localhost");
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    TrafficSecrets secrets;
    capture_traffic_secrets(client, &secrets);
    for (int i = 0; i < 20 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server));
         ++i) {
      SSL_do_handshake(client);
      feed(server_in, drain(client_out));
      SSL_do_handshake(server);
      feed(client_in, drain(server_out));
    }
    capture_traffic_secrets(client, nullptr);
    if (!SSL_is_init_finished(client) || !SSL_is_init_finished(server)) return;
    // The server's tickets came after our Finished: they are the first
    // records ours open.
    from_server = drain(client_in);
    records = Tls13Records::create(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(client)),
                                   secrets.client, secrets.server);
  }
  ~Session() {
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(server_ctx);
    ERR_clear_error();
  }

  // The client sends `data`: ours must seal it to OpenSSL's bytes, which the
  // server must read back.
  void client_sends(const std::string& data) {
    std::string ours;
    ASSERT_TRUE(records->seal(data, ours));
    if (!data.empty()) {
      ASSERT_EQ(SSL_write(client, data.data(), static_cast<int>(data.size())),
                static_cast<int>(data.size()));
    }
    ASSERT_EQ(ours, drain(client_out)) << data.size() << " bytes";
    feed(server_in, ours);
    EXPECT_EQ(read_all(server), data);
  }

  // What the server has sent is opened by ours `chunk` bytes at a time and
  // by OpenSSL's client at once: the same data.
  Tls13Records::Status open_from_server(std::string& plain, std::size_t chunk = 1 << 20) {
    std::string bytes = from_server + drain(server_out);
    from_server.clear();
    Tls13Records::Status status = Tls13Records::Status::ok;
    for (std::size_t at = 0; at < bytes.size() && status == Tls13Records::Status::ok; at += chunk) {
      status = records->open(std::string_view(bytes).substr(at, chunk), plain);
    }
    feed(client_in, bytes);
    const std::string theirs = read_all(client);
    if (status == Tls13Records::Status::ok) {
      EXPECT_EQ(plain, theirs);
    }
    return status;
  }
};

class Tls13RecordsSuite : public ::testing::TestWithParam<const char*> {};

TEST_P(Tls13RecordsSuite, SealAndOpenAsOpenSslDoes) {
  Session s(GetParam());
  ASSERT_TRUE(s.records) << "no handshake";
  // Empty, small, one full record, one byte past it, several records.
  for (std::size_t size : {0, 1, 300, 16384, 16385, 40000}) {
    std::string data(size, 'x');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    s.client_sends(data);
  }
  // The server's session tickets, then its data, whole and a byte at a time.
  for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{1}, std::size_t{7}}) {
    const std::string data = "<message>" + std::string(20000, 'm') + "</message>";
    ASSERT_EQ(SSL_write(s.server, data.data(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
    std::string plain;
    ASSERT_EQ(s.open_from_server(plain, chunk), Tls13Records::Status::ok) << s.records->failure();
    EXPECT_EQ(plain, data) << "chunks of " << chunk;
  }
}

TEST_P(Tls13RecordsSuite, KeyUpdatesBothWaysAsOpenSslAnswersThem) {
  Session s(GetParam());
  ASSERT_TRUE(s.records) << "no handshake";
  for (int request :
       {SSL_KEY_UPDATE_REQUESTED, SSL_KEY_UPDATE_NOT_REQUESTED, SSL_KEY_UPDATE_REQUESTED}) {
    ASSERT_EQ(SSL_key_update(s.server, request), 1)
        << request << ": " << ERR_error_string(ERR_get_error(), nullptr);
    ASSERT_EQ(SSL_write(s.server, "after", 5), 5);  // the KeyUpdate goes first
    std::string plain;
    ASSERT_EQ(s.open_from_server(plain), Tls13Records::Status::ok) << s.records->failure();
    EXPECT_EQ(plain, "after");
    // Our answer (if asked for) goes first with the next data, under the
    // old key, as OpenSSL's; the data after it under the new one.
    s.client_sends("<presence/>");
  }
}

INSTANTIATE_TEST_SUITE_P(Suites, Tls13RecordsSuite,
                         ::testing::Values("TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                           "TLS_CHACHA20_POLY1305_SHA256"),
                         [](const ::testing::TestParamInfo<const char*>& suite) {
                           std::string name = suite.param;
                           for (char& c : name) {
                             if (c == '_') c = 'x';
                           }
                           return name.substr(4);
                         });

TEST(Tls13Records, CloseNotifyEndsTheStreamAndLaterBytesAreIgnored) {
  Session s("TLS_AES_128_GCM_SHA256");
  ASSERT_TRUE(s.records);
  ASSERT_EQ(SSL_write(s.server, "bye", 3), 3);
  SSL_shutdown(s.server);
  std::string bytes = s.from_server + drain(s.server_out);
  std::string plain;
  EXPECT_EQ(s.records->open(bytes, plain), Tls13Records::Status::closed);
  EXPECT_EQ(plain, "bye");
  EXPECT_EQ(s.records->open("\x17\x03\x03", plain), Tls13Records::Status::closed);
}

TEST(Tls13Records, RecordsThatDoNotOpenFail) {
  struct Case {
    const char* name;
    void (*spoil)(std::string& record);
    const char* failure;
  };
  const Case cases[] = {
      {"a flipped ciphertext byte", [](std::string& r) { r[7] = static_cast<char>(r[7] ^ 1); },
       "bad record mac"},
      {"a flipped tag byte", [](std::string& r) { r.back() = static_cast<char>(r.back() ^ 0x80); },
       "bad record mac"},
      {"a handshake record type outside", [](std::string& r) { r[0] = 22; },
       "unexpected record type"},
      {"a length past 2^14 + 256",
       [](std::string& r) {
         r[3] = 0x41;
         r[4] = 1;
       },
       "record overflow"},
      {"a record too short for its tag",
       [](std::string& r) {
         r = std::string(
             "\x17\x03\x03\x00\x05"
             "abcde",
             10);
       },
       "record too short"},
  };
  for (const auto& c : cases) {
    Session s("TLS_AES_128_GCM_SHA256");
    ASSERT_TRUE(s.records);
    std::string plain;
    ASSERT_EQ(s.records->open(s.from_server, plain), Tls13Records::Status::ok);
    ASSERT_EQ(SSL_write(s.server, "<iq/>", 5), 5);
    std::string record = drain(s.server_out);
    c.spoil(record);
    EXPECT_EQ(s.records->open(record, plain), Tls13Records::Status::failed) << c.name;
    EXPECT_STREQ(s.records->failure(), c.failure) << c.name;
    EXPECT_EQ(plain, "") << c.name;
  }
}

TEST(Tls13Records, OnlyTheThreeSuitesAndTheirSecretSizes) {
  const std::string s32(32, 's'), s48(48, 's');
  EXPECT_TRUE(Tls13Records::create(0x1301, s32, s32));
  EXPECT_TRUE(Tls13Records::create(0x1302, s48, s48));
  EXPECT_TRUE(Tls13Records::create(0x1303, s32, s32));
  EXPECT_FALSE(Tls13Records::create(0x1304, s32, s32));  // TLS_AES_128_CCM_SHA256
  EXPECT_FALSE(Tls13Records::create(0x1302, s32, s32));
  EXPECT_FALSE(Tls13Records::create(0x1301, s32, ""));
}

}  // namespace
}  // namespace fleetsim::xmpp
