// TLS 1.3 record protection for a session whose handshake OpenSSL has done.
#include "xmpp/tls13_records.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "xmpp/aes_gcm.hpp"

namespace fleetsim::xmpp {
namespace {

// RFC 8446 section 5.1 and 5.2.
constexpr std::size_t kHeader = 5;
constexpr std::size_t kTag = 16;
constexpr std::size_t kMaxPlain = std::size_t{1} << 14;
constexpr std::size_t kMaxCiphertext = kMaxPlain + 256;
constexpr unsigned char kApplicationData = 23;
constexpr unsigned char kAlert = 21;
constexpr unsigned char kHandshake = 22;
// Handshake message types (section 4) that may come after the handshake.
constexpr unsigned char kNewSessionTicket = 4;
constexpr unsigned char kKeyUpdate = 24;
// OpenSSL's own bound on a NewSessionTicket message.
constexpr std::size_t kMaxTicketMessage = 131338;

// The AEAD contexts of one thread, one per suite and direction, each set to
// its cipher once and given the record's key and nonce per record.
struct ThreadCiphers {
  EVP_CIPHER_CTX* ctx[3][2] = {};
  ~ThreadCiphers() {
    for (auto& suite : ctx) {
      for (EVP_CIPHER_CTX* c : suite) EVP_CIPHER_CTX_free(c);
    }
  }
};

const EVP_CIPHER* cipher_of(int suite) {
  switch (suite) {
    case 0: return EVP_aes_128_gcm();
    case 1: return EVP_aes_256_gcm();
    default: return EVP_chacha20_poly1305();
  }
}

EVP_CIPHER_CTX* thread_cipher(int suite, bool sealing) {
  thread_local ThreadCiphers ciphers;
  EVP_CIPHER_CTX*& c = ciphers.ctx[suite][sealing ? 1 : 0];
  if (c == nullptr) {
    c = EVP_CIPHER_CTX_new();
    if (c == nullptr) return nullptr;
    if (EVP_CipherInit_ex(c, cipher_of(suite), nullptr, nullptr, nullptr, sealing ? 1 : 0) != 1) {
      EVP_CIPHER_CTX_free(c);
      c = nullptr;
    }
  }
  return c;
}

// HKDF-Expand-Label(secret, label, "", length) for a length of at most one
// hash output (RFC 8446 section 7.1; RFC 5869 section 2.3: T(1) is all of it).
bool expand_label(const EVP_MD* md, const unsigned char* secret, std::size_t secret_size,
                  std::string_view label, unsigned char* out, std::size_t length) {
  unsigned char info[2 + 1 + 6 + 16 + 1 + 1];
  std::size_t n = 0;
  info[n++] = static_cast<unsigned char>(length >> 8);
  info[n++] = static_cast<unsigned char>(length);
  info[n++] = static_cast<unsigned char>(6 + label.size());
  std::memcpy(info + n, "tls13 ", 6);
  n += 6;
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;  // no context
  info[n++] = 1;  // T(1)
  unsigned char block[EVP_MAX_MD_SIZE];
  unsigned int block_size = 0;
  if (HMAC(md, secret, static_cast<int>(secret_size), info, n, block, &block_size) == nullptr ||
      block_size < length) {
    return false;
  }
  std::memcpy(out, block, length);
  OPENSSL_cleanse(block, sizeof block);
  return true;
}

// The length a record's header gives for what follows it.
std::size_t body_length(const char* header) {
  return static_cast<std::size_t>(static_cast<unsigned char>(header[3])) << 8 |
         static_cast<unsigned char>(header[4]);
}

void put_header(std::string& out, std::size_t at, std::size_t length) {
  out[at] = static_cast<char>(kApplicationData);
  out[at + 1] = 3;  // legacy_record_version 0x0303
  out[at + 2] = 3;
  out[at + 3] = static_cast<char>(length >> 8);
  out[at + 4] = static_cast<char>(length & 0xff);
}

}  // namespace

std::unique_ptr<Tls13Records> Tls13Records::create(std::uint16_t cipher,
                                                   std::string_view client_secret,
                                                   std::string_view server_secret) {
  Suite suite;
  switch (cipher) {
    case 0x1301: suite = Suite::aes_128_gcm; break;
    case 0x1302: suite = Suite::aes_256_gcm; break;
    case 0x1303: suite = Suite::chacha20_poly1305; break;
    default: return nullptr;
  }
  std::unique_ptr<Tls13Records> r(new Tls13Records(suite));
  if (client_secret.size() != r->hash_size() || server_secret.size() != r->hash_size()) {
    return nullptr;
  }
  const auto* client = reinterpret_cast<const unsigned char*>(client_secret.data());
  const auto* server = reinterpret_cast<const unsigned char*>(server_secret.data());
  if (!r->install(r->write_, client) || !r->install(r->read_, server)) return nullptr;
  return r;
}

Tls13Records::~Tls13Records() {
  OPENSSL_cleanse(&write_, sizeof write_);
  OPENSSL_cleanse(&read_, sizeof read_);
}

std::size_t Tls13Records::hash_size() const { return suite_ == Suite::aes_256_gcm ? 48 : 32; }

std::size_t Tls13Records::key_size() const { return suite_ == Suite::aes_128_gcm ? 16 : 32; }

bool Tls13Records::own_aes_gcm() const {
  return suite_ != Suite::chacha20_poly1305 && aes_gcm::available();
}

bool Tls13Records::install(Direction& d, const unsigned char* secret) {
  const EVP_MD* md = suite_ == Suite::aes_256_gcm ? EVP_sha384() : EVP_sha256();
  std::memmove(d.secret.data(), secret, hash_size());
  d.sequence = 0;
  return expand_label(md, d.secret.data(), hash_size(), "key", d.key.data(), key_size()) &&
         expand_label(md, d.secret.data(), hash_size(), "iv", d.iv.data(), d.iv.size());
}

bool Tls13Records::update(Direction& d) {
  const EVP_MD* md = suite_ == Suite::aes_256_gcm ? EVP_sha384() : EVP_sha256();
  std::array<unsigned char, 48> next{};
  if (!expand_label(md, d.secret.data(), hash_size(), "traffic upd", next.data(), hash_size())) {
    return false;
  }
  const bool ok = install(d, next.data());
  OPENSSL_cleanse(next.data(), next.size());
  return ok;
}

bool Tls13Records::seal(std::string_view plain, std::string& out) {
  if (answer_key_update_ && !plain.empty()) {
    // Under the current key; ours changes after it (RFC 8446 section 4.6.3).
    const char answer[] = {static_cast<char>(kKeyUpdate), 0, 0, 1, 0};
    if (!seal_record(kHandshake, std::string_view(answer, sizeof answer), out) || !update(write_)) {
      return false;
    }
    answer_key_update_ = false;
  }
  // As OpenSSL writes them: full records of 2^14 bytes, then the rest; an
  // empty write makes no record.
  while (!plain.empty()) {
    const std::size_t n = std::min(plain.size(), kMaxPlain);
    if (!seal_record(kApplicationData, plain.substr(0, n), out)) return false;
    plain.remove_prefix(n);
  }
  return true;
}

bool Tls13Records::seal_record(unsigned char inner_type, std::string_view content,
                               std::string& out) {
  // Nonce: the iv with the sequence number XORed into its last 8 bytes (section 5.3).
  unsigned char nonce[12];
  std::memcpy(nonce, write_.iv.data(), sizeof nonce);
  for (int i = 0; i < 8; ++i) {
    nonce[11 - i] ^= static_cast<unsigned char>(write_.sequence >> (8 * i));
  }
  const std::size_t length = content.size() + 1 + kTag;
  const std::size_t at = out.size();
  out.resize(at + kHeader + length);
  put_header(out, at, length);
  auto* header = reinterpret_cast<unsigned char*>(out.data() + at);
  unsigned char* body = header + kHeader;
  if (own_aes_gcm()) {
    std::memcpy(body, content.data(), content.size());
    body[content.size()] = inner_type;
    aes_gcm::seal(write_.key.data(), key_size(), nonce, header, kHeader, body, content.size() + 1,
                  body + content.size() + 1);
    ++write_.sequence;
    return true;
  }
  EVP_CIPHER_CTX* c = thread_cipher(static_cast<int>(suite_), true);
  if (c == nullptr) {
    out.resize(at);
    return false;
  }
  int n = 0;
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, write_.key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &n, header, static_cast<int>(kHeader)) == 1 &&
            EVP_EncryptUpdate(c, body, &n, reinterpret_cast<const unsigned char*>(content.data()),
                              static_cast<int>(content.size())) == 1 &&
            EVP_EncryptUpdate(c, body + content.size(), &n, &inner_type, 1) == 1 &&
            EVP_EncryptFinal_ex(c, body + content.size() + 1, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTag),
                                body + content.size() + 1) == 1;
  if (!ok) {
    out.resize(at);
    return false;
  }
  ++write_.sequence;
  return true;
}

Tls13Records::Status Tls13Records::open(std::string_view in, std::string& plain) {
  if (closed_) return Status::closed;
  // A record cut by the previous call: complete it first.
  if (!partial_.empty()) {
    if (partial_.size() < kHeader) {
      const std::size_t take = std::min(in.size(), kHeader - partial_.size());
      partial_.append(in.substr(0, take));
      in.remove_prefix(take);
      if (partial_.size() < kHeader) return Status::ok;
    }
    const std::size_t want = kHeader + body_length(partial_.data());
    if (want - kHeader > kMaxCiphertext) return fail("record overflow");
    const std::size_t take = std::min(in.size(), want - partial_.size());
    partial_.append(in.substr(0, take));
    in.remove_prefix(take);
    if (partial_.size() < want) return Status::ok;
    std::string record;
    record.swap(partial_);  // an idle session keeps no record buffer
    Status s =
        open_record(reinterpret_cast<const unsigned char*>(record.data()), record.size(), plain);
    if (s != Status::ok) return s;
  }
  while (!in.empty()) {
    if (in.size() < kHeader) {
      partial_.assign(in);
      return Status::ok;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t length = body_length(in.data());
    if (length > kMaxCiphertext) return fail("record overflow");
    if (in.size() < kHeader + length) {
      partial_.reserve(kHeader + length);
      partial_.assign(in);
      return Status::ok;
    }
    Status s = open_record(p, kHeader + length, plain);
    if (s != Status::ok) return s;
    in.remove_prefix(kHeader + length);
  }
  return Status::ok;
}

Tls13Records::Status Tls13Records::open_record(const unsigned char* record, std::size_t length,
                                               std::string& plain) {
  // Section 5: after the handshake every record is protected and says
  // application_data outside; the version is not looked at.
  if (record[0] != kApplicationData) return fail("unexpected record type");
  const std::size_t body = length - kHeader;
  if (body < 1 + kTag) return fail("record too short");
  unsigned char nonce[12];
  std::memcpy(nonce, read_.iv.data(), sizeof nonce);
  for (int i = 0; i < 8; ++i) {
    nonce[11 - i] ^= static_cast<unsigned char>(read_.sequence >> (8 * i));
  }
  const std::size_t sealed = body - kTag;
  const std::size_t at = plain.size();
  plain.resize(at + sealed);
  auto* dest = reinterpret_cast<unsigned char*>(plain.data() + at);
  unsigned char tag[kTag];
  std::memcpy(tag, record + length - kTag, kTag);
  bool ok;
  if (own_aes_gcm()) {
    std::memcpy(dest, record + kHeader, sealed);
    ok = aes_gcm::open(read_.key.data(), key_size(), nonce, record, kHeader, dest, sealed, tag);
  } else {
    EVP_CIPHER_CTX* c = thread_cipher(static_cast<int>(suite_), false);
    if (c == nullptr) {
      plain.resize(at);
      return fail("cipher unavailable");
    }
    int n = 0;
    ok = EVP_DecryptInit_ex(c, nullptr, nullptr, read_.key.data(), nonce) == 1 &&
         EVP_DecryptUpdate(c, nullptr, &n, record, static_cast<int>(kHeader)) == 1 &&
         EVP_DecryptUpdate(c, dest, &n, record + kHeader, static_cast<int>(sealed)) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTag), tag) == 1 &&
         EVP_DecryptFinal_ex(c, dest + sealed, &n) == 1;
  }
  if (!ok) {
    plain.resize(at);
    return fail("bad record mac");
  }
  ++read_.sequence;
  // The content type is the last byte that is not zero padding (section 5.4).
  std::size_t end = sealed;
  while (end > 0 && dest[end - 1] == 0) --end;
  if (end == 0) {
    plain.resize(at);
    return fail("record without content type");
  }
  const unsigned char type = dest[end - 1];
  const std::size_t content = end - 1;
  if (content > kMaxPlain) {
    plain.resize(at);
    return fail("record overflow");
  }
  if (type == kApplicationData) {
    plain.resize(at + content);
    return Status::ok;
  }
  std::string inner(reinterpret_cast<const char*>(dest), content);
  plain.resize(at);
  if (type == kAlert) {
    // close_notify ends the stream; so does every other alert, as an error
    // (section 6: in TLS 1.3 every alert but close_notify and user_canceled
    // is fatal, and user_canceled is followed by close_notify).
    if (inner.size() != 2) return fail("malformed alert");
    const auto description = static_cast<unsigned char>(inner[1]);
    if (description == 0) {
      closed_ = true;
      return Status::closed;
    }
    if (description == 90) return Status::ok;  // user_canceled
    return fail("alert from the server");
  }
  if (type == kHandshake) {
    if (handshake_.size() + inner.size() > kMaxTicketMessage + 4) {
      return fail("handshake message too long");
    }
    handshake_.append(inner);
    return handshake_messages();
  }
  return fail("unexpected content type");
}

// The complete handshake messages collected in handshake_; a message cut by
// the record's end stays there for the next record.
Tls13Records::Status Tls13Records::handshake_messages() {
  std::size_t used = 0;
  while (handshake_.size() - used >= 4) {
    const auto* m = reinterpret_cast<const unsigned char*>(handshake_.data() + used);
    const std::size_t length =
        static_cast<std::size_t>(m[1]) << 16 | static_cast<std::size_t>(m[2]) << 8 | m[3];
    if (m[0] == kNewSessionTicket) {
      if (length > kMaxTicketMessage) return fail("session ticket too long");
    } else if (m[0] == kKeyUpdate) {
      if (length != 1) return fail("malformed key update");
    } else {
      return fail("unexpected handshake message");
    }
    if (handshake_.size() - used < 4 + length) break;
    if (m[0] == kKeyUpdate) {
      // Section 4.6.3: a KeyUpdate ends its record, and changes the key the
      // server's next record is protected with; when it asks for ours, the
      // answer goes with our next data (seal), as OpenSSL sends it.
      if (handshake_.size() - used != 5) return fail("key update not at the end of its record");
      const unsigned char request = m[4];
      if (request > 1) return fail("malformed key update");
      if (!update(read_)) return fail("key update failed");
      if (request == 1) answer_key_update_ = true;
    }
    used += 4 + length;  // a session ticket is dropped: the fleet never resumes
  }
  handshake_.erase(0, used);
  if (handshake_.empty()) std::string().swap(handshake_);
  return Status::ok;
}

}  // namespace fleetsim::xmpp
