// AES-GCM on the processor's instructions against a published vector and
// against OpenSSL's EVP for every length a record can start with.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "xmpp/aes_gcm.hpp"

namespace fleetsim::xmpp {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// OpenSSL's answer: the ciphertext followed by the tag.
Bytes evp_seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  Bytes out(plain.size() + 16);
  int n = 0;
  bool ok =
      EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(c, out.data() + plain.size(), &n) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()) == 1;
  EVP_CIPHER_CTX_free(c);
  EXPECT_TRUE(ok);
  return out;
}

Bytes ours_seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, Bytes data) {
  data.resize(data.size() + 16);
  const std::size_t size = data.size() - 16;
  aes_gcm::seal(key.data(), key.size(), nonce.data(), aad.data(), aad.size(), data.data(), size,
                data.data() + size);
  return data;
}

class AesGcm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!aes_gcm::available()) GTEST_SKIP() << "no AES-NI and PCLMULQDQ on this processor";
  }
};

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 4 and 16.
TEST_F(AesGcm, PublishedVectors) {
  const Bytes plain =
      hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
          "49a6b525b16aedf5aa0de657ba637b39");
  const Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const Bytes nonce = hex("cafebabefacedbaddecaf888");
  struct Case {
    const char* key;
    const char* sealed;
  } cases[] = {
      {"feffe9928665731c6d6a8f9467308308",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5a"
       "ac84aa051ba30b396a0aac973d58e091"
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    const Bytes key = hex(c.key);
    EXPECT_EQ(ours_seal(key, nonce, aad, plain), hex(c.sealed)) << "key of " << key.size();
    EXPECT_EQ(evp_seal(key, nonce, aad, plain), hex(c.sealed)) << "key of " << key.size();
  }
}

// Every length from empty to several four-block strides, both key sizes,
// the record header's five bytes of additional data and others: the same
// bytes as OpenSSL's, and they open again to the plaintext.
TEST_F(AesGcm, SealsAsOpenSslDoesAndOpensWhatItSealed) {
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<unsigned char>(seed >> 16);
  };
  for (std::size_t key_size : {16u, 32u}) {
    for (std::size_t aad_size : {0u, 5u, 16u, 21u}) {
      for (std::size_t size = 0; size <= 300; ++size) {
        Bytes key(key_size), nonce(12), aad(aad_size), plain(size);
        for (auto* v : {&key, &nonce, &aad, &plain}) {
          for (auto& b : *v) b = next();
        }
        const Bytes sealed = ours_seal(key, nonce, aad, plain);
        ASSERT_EQ(sealed, evp_seal(key, nonce, aad, plain))
            << "key " << key_size << " aad " << aad_size << " size " << size;
        Bytes opened(sealed.begin(), sealed.end() - 16);
        ASSERT_TRUE(aes_gcm::open(key.data(), key.size(), nonce.data(), aad.data(), aad.size(),
                                  opened.data(), size, sealed.data() + size));
        ASSERT_EQ(opened, plain);
      }
    }
  }
  // A full record's worth, as the largest a session sends.
  Bytes key(32, 7), nonce(12, 9), aad(5, 23), plain(16384 + 1, 'x');
  EXPECT_EQ(ours_seal(key, nonce, aad, plain), evp_seal(key, nonce, aad, plain));
}

// A changed bit anywhere (ciphertext, additional data, tag, nonce, key)
// fails the tag.
TEST_F(AesGcm, AnyChangedBitFailsToOpen) {
  const Bytes key(32, 1), nonce(12, 2), aad(5, 3), plain(100, 4);
  const Bytes sealed = ours_seal(key, nonce, aad, plain);
  auto opens = [&](Bytes k, Bytes n, Bytes a, Bytes s) {
    return aes_gcm::open(k.data(), k.size(), n.data(), a.data(), a.size(), s.data(), s.size() - 16,
                         s.data() + s.size() - 16);
  };
  ASSERT_TRUE(opens(key, nonce, aad, sealed));
  auto flipped = [](Bytes b, std::size_t at) {
    b[at] ^= 0x10;
    return b;
  };
  EXPECT_FALSE(opens(key, nonce, aad, flipped(sealed, 0)));
  EXPECT_FALSE(opens(key, nonce, aad, flipped(sealed, 99)));
  EXPECT_FALSE(opens(key, nonce, aad, flipped(sealed, 100)));  // the tag
  EXPECT_FALSE(opens(key, nonce, flipped(aad, 4), sealed));
  EXPECT_FALSE(opens(key, flipped(nonce, 11), aad, sealed));
  EXPECT_FALSE(opens(flipped(key, 31), nonce, aad, sealed));
}

}  // namespace
}  // namespace fleetsim::xmpp
