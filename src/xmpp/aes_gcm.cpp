// AES-GCM on AES-NI and PCLMULQDQ, compiled for those instructions only in
// this file and called only when the processor has them.
#include "xmpp/aes_gcm.hpp"

#include <immintrin.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>

namespace fleetsim::xmpp::aes_gcm {
namespace {

// The attribute goes on each function that uses the intrinsics, since the compiler accepts them
// only there. available() does without it, so it can run on a processor that lacks them.
#define FLEETSIM_AES_TARGET __attribute__((target("aes,pclmul,ssse3,sse4.1")))

// The expanded key: entries 0 to `rounds` are filled, so with AES-128 the last four stay unset. It
// is as secret as the key, which is why seal() and open() wipe it.
struct Schedule {
  __m128i round[15];
  int rounds;  // 10 (AES-128) or 14 (AES-256)
};

// Three shifts and XORs turn the words w0, w1, w2, w3 into w0, w0^w1, w0^w1^w2 and w0^w1^w2^w3,
// the running XOR of the key schedule, without a loop over words. `assist` then goes into all
// four.
FLEETSIM_AES_TARGET inline __m128i expand(__m128i key, __m128i assist) {
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

// FIPS 197 section 5.2; the round constants must be immediates.
#define FLEETSIM_AES128_ROUND(i, rcon) \
  s.round[i] = expand(s.round[(i)-1],  \
                      _mm_shuffle_epi32(_mm_aeskeygenassist_si128(s.round[(i)-1], rcon), 0xff))
// Makes two round keys from the two before them. The first takes word 3 of the assist (0xff),
// rotated and with the round constant; the second takes word 2 (0xaa), substituted only. The `if`
// keeps i = 14 from writing round[15], past the end.
#define FLEETSIM_AES256_ROUNDS(i, rcon)                                                          \
  s.round[i] = expand(s.round[(i)-2],                                                            \
                      _mm_shuffle_epi32(_mm_aeskeygenassist_si128(s.round[(i)-1], rcon), 0xff)); \
  if ((i) + 1 < 15)                                                                              \
  s.round[(i) + 1] =                                                                             \
      expand(s.round[(i)-1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(s.round[i], 0x00), 0xaa))

FLEETSIM_AES_TARGET void schedule(const unsigned char* key, std::size_t key_size, Schedule& s) {
  s.round[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  // Any size other than 16 is treated as AES-256 and reads 32 bytes, so callers must pass 16 or
  // 32. Each line below needs the round keys of the line before, so their order is fixed.
  if (key_size == 16) {
    s.rounds = 10;
    FLEETSIM_AES128_ROUND(1, 0x01);
    FLEETSIM_AES128_ROUND(2, 0x02);
    FLEETSIM_AES128_ROUND(3, 0x04);
    FLEETSIM_AES128_ROUND(4, 0x08);
    FLEETSIM_AES128_ROUND(5, 0x10);
    FLEETSIM_AES128_ROUND(6, 0x20);
    FLEETSIM_AES128_ROUND(7, 0x40);
    FLEETSIM_AES128_ROUND(8, 0x80);
    FLEETSIM_AES128_ROUND(9, 0x1b);
    FLEETSIM_AES128_ROUND(10, 0x36);
    return;
  }
  s.rounds = 14;
  s.round[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  FLEETSIM_AES256_ROUNDS(2, 0x01);
  FLEETSIM_AES256_ROUNDS(4, 0x02);
  FLEETSIM_AES256_ROUNDS(6, 0x04);
  FLEETSIM_AES256_ROUNDS(8, 0x08);
  FLEETSIM_AES256_ROUNDS(10, 0x10);
  FLEETSIM_AES256_ROUNDS(12, 0x20);
  FLEETSIM_AES256_ROUNDS(14, 0x40);
}

#undef FLEETSIM_AES128_ROUND
#undef FLEETSIM_AES256_ROUNDS

FLEETSIM_AES_TARGET inline __m128i encrypt(const Schedule& s, __m128i block) {
  block = _mm_xor_si128(block, s.round[0]);
  // The loop stops one short because the last round has no MixColumns step and needs its own
  // instruction.
  for (int r = 1; r < s.rounds; ++r) block = _mm_aesenc_si128(block, s.round[r]);
  return _mm_aesenclast_si128(block, s.round[s.rounds]);
}

// Four blocks through the rounds side by side: the instructions' latency
// is hidden by the other three.
FLEETSIM_AES_TARGET inline void encrypt4(const Schedule& s, __m128i* b) {
  for (int i = 0; i < 4; ++i) b[i] = _mm_xor_si128(b[i], s.round[0]);
  for (int r = 1; r < s.rounds; ++r) {
    for (int i = 0; i < 4; ++i) b[i] = _mm_aesenc_si128(b[i], s.round[r]);
  }
  for (int i = 0; i < 4; ++i) b[i] = _mm_aesenclast_si128(b[i], s.round[s.rounds]);
}

FLEETSIM_AES_TARGET inline __m128i byte_reversed(__m128i x) {
  // _mm_set_epi8 lists the highest byte first, so this mask swaps byte 0 with 15, 1 with 14 and so
  // on. Applied twice it gives back the input, so tag() uses it in both directions.
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// Multiplication in GF(2^128) of two byte-reversed GHASH values (Gueron and
// Kounavis, "Intel Carry-Less Multiplication Instruction and its Usage for
// Computing the GCM Mode", algorithm 1 with the shift-based reduction).
FLEETSIM_AES_TARGET __m128i gf_multiply(__m128i a, __m128i b) {
  // Schoolbook multiplication on 64-bit halves: low by low, high by high, and the two cross
  // products, whose sum straddles the middle and is split between `lo` and `hi`. Addition here is
  // XOR, so nothing carries.
  __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  // The 256-bit product shifted left by one bit (the operands are reflected).
  __m128i lo_carry = _mm_srli_epi32(lo, 31);
  __m128i hi_carry = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  // SSE shifts only within 32-bit lanes, so the top bit of each lane, saved above before the
  // shift, is moved to the bottom of the next one. `across` is the bit that passes from the top of
  // `lo` to the bottom of `hi`.
  __m128i across = _mm_srli_si128(lo_carry, 12);
  hi_carry = _mm_slli_si128(hi_carry, 4);
  lo_carry = _mm_slli_si128(lo_carry, 4);
  lo = _mm_or_si128(lo, lo_carry);
  hi = _mm_or_si128(hi, hi_carry);
  hi = _mm_or_si128(hi, across);
  // Reduction modulo x^128 + x^7 + x^2 + x + 1.
  __m128i t = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)),
                            _mm_slli_epi32(lo, 25));
  // The left shifts also lose bits at lane borders. The lowest lane of `t` is folded into the top
  // of `lo`, and the other three wait in t_high, one lane down, to join `u`. `lo` must have taken
  // in `t` before `u` is computed from it.
  __m128i t_high = _mm_srli_si128(t, 4);
  t = _mm_slli_si128(t, 12);
  lo = _mm_xor_si128(lo, t);
  __m128i u = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)),
                            _mm_srli_epi32(lo, 7));
  u = _mm_xor_si128(u, t_high);
  lo = _mm_xor_si128(lo, u);
  return _mm_xor_si128(hi, lo);
}

// The last, partial block of `n` bytes (1 to 15), zero-padded.
FLEETSIM_AES_TARGET inline __m128i load_partial(const unsigned char* p, std::size_t n) {
  // The copy keeps the 16-byte load from reading past the end of the input.
  unsigned char block[16] = {};
  std::memcpy(block, p, n);
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
}

// `x` is the running hash, passed in and returned so that tag() can chain the additional data and
// the ciphertext. Each is padded to whole blocks on its own: 20 bytes make one full block and one
// of 4 bytes and 12 zeros. With n = 0, `x` comes back unchanged.
FLEETSIM_AES_TARGET __m128i ghash(__m128i x, __m128i h, const unsigned char* p, std::size_t n) {
  for (; n >= 16; p += 16, n -= 16) {
    x = gf_multiply(
        _mm_xor_si128(x, byte_reversed(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))), h);
  }
  if (n > 0) x = gf_multiply(_mm_xor_si128(x, byte_reversed(load_partial(p, n))), h);
  return x;
}

// The counter block with its last 32 bits, big-endian, set to `counter`.
FLEETSIM_AES_TARGET inline __m128i counter_block(__m128i j0, std::uint32_t counter) {
  // Lane 3 is bytes 12 to 15; the swap is needed because x86 stores integers little-endian.
  // Counter 1 gives the bytes 00 00 00 01, and the nonce in front stays.
  return _mm_insert_epi32(j0, static_cast<int>(__builtin_bswap32(counter)), 3);
}

// Encrypts or decrypts in place with counters from 2 on (SP 800-38D 7.1).
FLEETSIM_AES_TARGET void ctr(const Schedule& s, __m128i j0, unsigned char* p, std::size_t n) {
  std::uint32_t counter = 2;
  // For 100 bytes, counters 2 to 5 cover the first 64, 6 and 7 the next two blocks, and 8 the last
  // 4 bytes. The paths must number blocks alike, since the result may not depend on which one
  // handles a block.
  for (; n >= 64; p += 64, n -= 64) {
    __m128i b[4];
    for (int i = 0; i < 4; ++i) b[i] = counter_block(j0, counter++);
    encrypt4(s, b);
    for (int i = 0; i < 4; ++i) {
      auto* q = reinterpret_cast<__m128i*>(p + 16 * i);
      _mm_storeu_si128(q, _mm_xor_si128(_mm_loadu_si128(q), b[i]));
    }
  }
  for (; n >= 16; p += 16, n -= 16) {
    auto* q = reinterpret_cast<__m128i*>(p);
    _mm_storeu_si128(q,
                     _mm_xor_si128(_mm_loadu_si128(q), encrypt(s, counter_block(j0, counter++))));
  }
  if (n > 0) {
    unsigned char pad[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pad), encrypt(s, counter_block(j0, counter)));
    // Only the `n` bytes left are touched; the rest of the key stream block is thrown away.
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(p[i] ^ pad[i]);
  }
}

// The tag over the additional data and the ciphertext (SP 800-38D 7.1).
FLEETSIM_AES_TARGET void tag(const Schedule& s, __m128i j0, const unsigned char* aad,
                             std::size_t aad_size, const unsigned char* ciphertext,
                             std::size_t size, unsigned char* out) {
  // The hash key is the encrypted zero block, so it depends on the AES key alone.
  const __m128i h = byte_reversed(encrypt(s, _mm_setzero_si128()));
  __m128i x = ghash(_mm_setzero_si128(), h, aad, aad_size);
  x = ghash(x, h, ciphertext, size);
  // len(A) || len(C) in bits, each 64 bits big-endian: byte-reversed, the
  // ciphertext's length is the low half.
  const __m128i lengths =
      _mm_set_epi64x(static_cast<long long>(aad_size * 8), static_cast<long long>(size * 8));
  // The lengths go in as a last block, so inputs that differ only in zero padding get different
  // tags. 20 bytes of additional data and 100 of ciphertext give 160 and 800.
  x = gf_multiply(_mm_xor_si128(x, lengths), h);
  // Counter 1 is kept for masking the hash, which is why ctr() starts at 2.
  const __m128i t = _mm_xor_si128(byte_reversed(x), encrypt(s, counter_block(j0, 1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), t);
}

FLEETSIM_AES_TARGET __m128i first_counter(const unsigned char* nonce12) {
  unsigned char j0[16] = {};
  // The last four bytes stay zero until counter_block() fills them in. The nonce must be exactly
  // 12 bytes.
  std::memcpy(j0, nonce12, 12);
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(j0));
}

}  // namespace

bool available() {
  // Asks for the same four features as the target attribute, so the two lists must change
  // together. The answer is worked out once, on the first call.
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") &&
                          __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
  return has;
}

FLEETSIM_AES_TARGET void seal(const unsigned char* key, std::size_t key_size,
                              const unsigned char* nonce12, const unsigned char* aad,
                              std::size_t aad_size, unsigned char* data, std::size_t size,
                              unsigned char* tag16) {
  // The same key and nonce must not seal two messages: they would share a key stream, and the XOR
  // of the two ciphertexts would give that of the texts.
  Schedule s;
  schedule(key, key_size, s);
  const __m128i j0 = first_counter(nonce12);
  // Encryption comes first because the tag covers the ciphertext, which has replaced the plain
  // text in `data` by then.
  ctr(s, j0, data, size);
  tag(s, j0, aad, aad_size, data, size, tag16);
  // A plain memset of a local about to go away could be optimised out; this call is not.
  OPENSSL_cleanse(&s, sizeof s);
}

FLEETSIM_AES_TARGET bool open(const unsigned char* key, std::size_t key_size,
                              const unsigned char* nonce12, const unsigned char* aad,
                              std::size_t aad_size, unsigned char* data, std::size_t size,
                              const unsigned char* tag16) {
  Schedule s;
  schedule(key, key_size, s);
  const __m128i j0 = first_counter(nonce12);
  unsigned char expected[16];
  // The reverse order of seal(): the tag must be computed while `data` is still ciphertext.
  tag(s, j0, aad, aad_size, data, size, expected);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // of a forged tag was right.
  const bool ok = CRYPTO_memcmp(expected, tag16, sizeof expected) == 0;
  // On a mismatch `data` is left as it came, still encrypted, and the caller gets false.
  if (ok) ctr(s, j0, data, size);
  OPENSSL_cleanse(&s, sizeof s);
  return ok;
}

#undef FLEETSIM_AES_TARGET

}  // namespace fleetsim::xmpp::aes_gcm
