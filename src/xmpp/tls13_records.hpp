// TLS 1.3 record protection for a session whose handshake OpenSSL has done.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace fleetsim::xmpp {

// Once a TLS 1.3 handshake is over, all a client still needs of it is the
// two application traffic secrets and the cipher suite: records are sealed
// and opened with them (RFC 8446 section 5), and a KeyUpdate derives the next
// secret (section 7.2). OpenSSL keeps about 17 KiB per session after the
// handshake (its SSL object with the record layer's arrays, the peer's
// certificate chain, the key shares, the session and its ticket); this
// keeps about 200 bytes, so the fleet hands each session over to it and
// frees OpenSSL's. The bytes on the wire are the same as OpenSSL 3's: one
// record per 2^14 bytes of plaintext, no padding, and the same answer to a
// KeyUpdate that asks for one, sent with the next data. Session tickets are read and dropped, since
// the fleet never resumes.
//
// The AEAD itself is OpenSSL's (EVP), through cipher contexts kept per
// thread and keyed for each record. Not thread-safe; a session's records
// are sealed and opened on its own thread.
class Tls13Records {
 public:
  // `cipher` is the suite's protocol id (SSL_CIPHER_get_protocol_id);
  // the secrets are the client's and the server's application traffic
  // secrets (CLIENT_TRAFFIC_SECRET_0, SERVER_TRAFFIC_SECRET_0). Null for a
  // suite other than TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384 and
  // TLS_CHACHA20_POLY1305_SHA256, or secrets of the wrong length.
  static std::unique_ptr<Tls13Records> create(std::uint16_t cipher, std::string_view client_secret,
                                              std::string_view server_secret);
  ~Tls13Records();
  Tls13Records(const Tls13Records&) = delete;
  Tls13Records& operator=(const Tls13Records&) = delete;

  // Appends `plain` to `out` as application-data records, after the answer
  // to a KeyUpdate that asked for one (OpenSSL too sends it with the next
  // data). False only when OpenSSL's cipher fails.
  bool seal(std::string_view plain, std::string& out);

  enum class Status : std::uint8_t {
    ok,      // all of `in` taken; an incomplete record is kept for the next call
    closed,  // the server's close_notify (what follows it is ignored)
    failed,  // a record that does not open, or a protocol violation
  };
  // Opens the records in `in` (all of it is taken): their application data
  // is appended to `plain` (which grows as needed).
  Status open(std::string_view in, std::string& plain);
  // Why the last open() failed, for the log.
  const char* failure() const { return failure_; }

 private:
  enum class Suite : std::uint8_t { aes_128_gcm, aes_256_gcm, chacha20_poly1305 };
  struct Direction {
    std::array<unsigned char, 48> secret{};  // the current traffic secret
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 12> iv{};
    std::uint64_t sequence = 0;
  };

  explicit Tls13Records(Suite suite) : suite_(suite) {}
  std::size_t hash_size() const;
  std::size_t key_size() const;
  // The AES-GCM suites are sealed and opened by aes_gcm where the processor
  // allows (the same bytes, far less code per record); the rest by EVP.
  bool own_aes_gcm() const;
  // Sets secret, key and iv of `d` from `secret`, and restarts its sequence.
  bool install(Direction& d, const unsigned char* secret);
  // The next traffic secret of `d` (RFC 8446 section 7.2).
  bool update(Direction& d);
  bool seal_record(unsigned char inner_type, std::string_view content, std::string& out);
  Status open_record(const unsigned char* record, std::size_t length, std::string& plain);
  Status handshake_messages();
  Status fail(const char* why) {
    failure_ = why;
    return Status::failed;
  }

  Suite suite_;
  bool closed_ = false;
  bool answer_key_update_ = false;  // the server asked for our keys to change
  const char* failure_ = "";
  Direction write_;
  Direction read_;
  std::string partial_;    // an incomplete record, between calls only
  std::string handshake_;  // an incomplete handshake message, between records only
};

}  // namespace fleetsim::xmpp
