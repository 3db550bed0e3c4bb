// Fuzz target: TLS 1.3 records from a hostile server, sealed with the session's keys, opened at
// arbitrary split points.
//
// A server that holds the session's keys can send any content in a record
// that opens: this target plays that server. The input is a list of records,
// each: one plan byte (low 2 bits: inner content type application data,
// handshake, alert or a byte of the input; bits 2-4: zero padding bytes;
// bit 5: a KeyUpdate in the harness's keys after this record; bit 6: the
// record's tag spoiled), two bytes of content length (at most what is left),
// then the content. The harness seals each record with its own small AEAD
// code (independent of the code under test) and keeps its own sequence
// numbers and keys; a KeyUpdate it sends itself is a valid one.
//
// Checks: no crash, no leak, no undefined behaviour; the status, the failure
// and the data opened do not depend on where the byte stream is cut; the data
// is exactly the application content of the records before the first one
// that fails or closes, as long as the harness's own keys are what the
// records under test expect (no KeyUpdate smuggled in the content).
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "xmpp/tls13_records.hpp"

namespace {

using fleetsim::xmpp::Tls13Records;

// TLS_AES_128_GCM_SHA256 on fixed secrets: the server's is what ours reads.
constexpr std::uint16_t kSuite = 0x1301;
const std::string kClientSecret(32, 'c');
const std::string kServerSecret(32, 's');

void expand_label(const unsigned char* secret, const char* label, unsigned char* out,
                  std::size_t length) {
  std::string info;
  info.push_back(static_cast<char>(length >> 8));
  info.push_back(static_cast<char>(length));
  const std::string full = std::string("tls13 ") + label;
  info.push_back(static_cast<char>(full.size()));
  info += full;
  info.push_back(0);
  info.push_back(1);
  unsigned char block[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret, 32, reinterpret_cast<const unsigned char*>(info.data()), info.size(),
       block, &n);
  std::memcpy(out, block, length);
}

// The server's side: its traffic secret, key, iv and sequence number.
struct Sealer {
  std::array<unsigned char, 32> secret{};
  std::array<unsigned char, 16> key{};
  std::array<unsigned char, 12> iv{};
  std::uint64_t sequence = 0;

  explicit Sealer(const std::string& s) {
    std::memcpy(secret.data(), s.data(), 32);
    keys();
  }
  void keys() {
    expand_label(secret.data(), "key", key.data(), key.size());
    expand_label(secret.data(), "iv", iv.data(), iv.size());
    sequence = 0;
  }
  void update() {
    std::array<unsigned char, 32> next{};
    expand_label(secret.data(), "traffic upd", next.data(), next.size());
    secret = next;
    keys();
  }
  void seal(unsigned char type, std::string_view content, std::size_t padding, bool spoil,
            std::string& out) {
    std::string inner(content);
    inner.push_back(static_cast<char>(type));
    inner.append(padding, '\0');
    const std::size_t length = inner.size() + 16;
    unsigned char header[5] = {23, 3, 3, static_cast<unsigned char>(length >> 8),
                               static_cast<unsigned char>(length)};
    unsigned char nonce[12];
    std::memcpy(nonce, iv.data(), 12);
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<unsigned char>(sequence >> (8 * i));
    ++sequence;
    std::string body(inner.size() + 16, '\0');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), nonce);
    EVP_EncryptUpdate(c, nullptr, &n, header, 5);
    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(body.data()), &n,
                      reinterpret_cast<const unsigned char*>(inner.data()),
                      static_cast<int>(inner.size()));
    EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(body.data()) + inner.size(), &n);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16,
                        reinterpret_cast<unsigned char*>(body.data()) + inner.size());
    EVP_CIPHER_CTX_free(c);
    if (spoil) body.back() = static_cast<char>(body.back() ^ 1);
    out.append(reinterpret_cast<const char*>(header), 5);
    out += body;
  }
};

struct Opened {
  Tls13Records::Status status = Tls13Records::Status::ok;
  std::string failure;
  std::string plain;
};

Opened open_in_pieces(const std::string& stream, const std::vector<std::size_t>& cuts) {
  auto records = Tls13Records::create(kSuite, kClientSecret, kServerSecret);
  FUZZ_CHECK(records != nullptr, "create");
  Opened o;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size() && o.status == Tls13Records::Status::ok; ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : stream.size();
    if (end < at) continue;
    o.status = records->open(std::string_view(stream).substr(at, end - at), o.plain);
    at = end;
  }
  if (o.status == Tls13Records::Status::failed) o.failure = records->failure();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Sealer server(kServerSecret);
  std::string stream;
  std::string expected;        // the application data of the records that open
  bool expected_known = true;  // false once a handshake record may have moved the keys
  bool stop_expecting = false;
  std::size_t i = 0;
  std::vector<std::size_t> cuts;
  while (i + 3 <= size) {
    const std::uint8_t plan = data[i];
    std::size_t length = static_cast<std::size_t>(data[i + 1]) << 8 | data[i + 2];
    i += 3;
    length = std::min(length, size - i);
    const std::string_view content(reinterpret_cast<const char*>(data + i), length);
    i += length;
    static constexpr unsigned char kTypes[] = {23, 22, 21, 0};
    unsigned char type = kTypes[plan & 3];
    if (type == 0) type = length > 0 ? static_cast<unsigned char>(content[0]) : 20;
    const std::size_t padding = (plan >> 2) & 7;
    const bool spoil = (plan & 0x40) != 0;
    if (content.size() + 1 + padding > (std::size_t{1} << 14) + 1) continue;
    server.seal(type, content, padding, spoil, stream);
    cuts.push_back(stream.size() - (plan >> 7));     // a cut one byte before the record's end
    if (spoil || type != 23) stop_expecting = true;  // the outcome depends on the content
    if (!stop_expecting) expected.append(content);
    if (type == 22) expected_known = false;
    if (plan & 0x20) {
      const char key_update[] = {24, 0, 0, 1, 0};
      server.seal(22, std::string_view(key_update, 5), 0, false, stream);
      server.update();
    }
  }
  const Opened whole = open_in_pieces(stream, {});
  const Opened pieces = open_in_pieces(stream, cuts);
  std::vector<std::size_t> bytes;
  for (std::size_t k = 1; k < stream.size() && k < 4096; ++k) bytes.push_back(k);
  const Opened one_by_one = open_in_pieces(stream, bytes);
  FUZZ_CHECK(whole.status == pieces.status && whole.status == one_by_one.status, "status by cut");
  FUZZ_CHECK(whole.failure == pieces.failure && whole.failure == one_by_one.failure,
             "failure by cut: " + whole.failure + " / " + pieces.failure);
  FUZZ_CHECK(whole.plain == pieces.plain && whole.plain == one_by_one.plain, "data by cut");
  if (expected_known && !stop_expecting) {
    FUZZ_CHECK(whole.status == Tls13Records::Status::ok, "a clean stream failed: " + whole.failure);
    FUZZ_CHECK(whole.plain == expected, "data of a clean stream");
  }
  return 0;
}
