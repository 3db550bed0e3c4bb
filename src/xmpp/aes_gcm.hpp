// AES-GCM (NIST SP 800-38D) with a 96-bit nonce and a 128-bit tag, on the
// processor's AES and carry-less multiply instructions.
#pragma once

#include <cstddef>

namespace fleetsim::xmpp::aes_gcm {

// A display seals and opens one short record per wake-up, and each
// wake-up finds the core's caches and branch predictors cold. OpenSSL's
// EVP path for a record runs through several layers of dispatch and
// parameter lookup, and cold it costs 8 to 11 µs per record here, against
// 1.3 µs hot. This does the same arithmetic in a few hundred bytes of code:
// the key is expanded per record, so a session keeps only its 16- or
// 32-byte key. Records are not long enough to call for interleaved blocks.

// True when this processor has AES-NI, PCLMULQDQ and SSSE3; otherwise the
// functions below must not be called.
bool available();

// Encrypts `data` in place and writes the tag. `key_size` is 16 or 32.
void seal(const unsigned char* key, std::size_t key_size, const unsigned char* nonce12,
          const unsigned char* aad, std::size_t aad_size, unsigned char* data, std::size_t size,
          unsigned char* tag16);

// Decrypts `data` in place; false when the tag does not match, and then
// `data` holds nothing of use.
bool open(const unsigned char* key, std::size_t key_size, const unsigned char* nonce12,
          const unsigned char* aad, std::size_t aad_size, unsigned char* data, std::size_t size,
          const unsigned char* tag16);

}  // namespace fleetsim::xmpp::aes_gcm
