// UTF-8: the length of a valid sequence, decoding one code point, and encoding one.
#include "support/utf8.hpp"

namespace fleetsim::support::utf8 {

std::size_t sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds check makes a sequence cut short fail like a wrong byte, and && stops at the first
  // failure.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  const unsigned char b = at(0);
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) return cont(1) ? 2 : 0;
  // The narrower second-byte ranges keep out what the lead byte alone cannot: e0 9f bf would be an
  // overlong U+07FF, ed a0 80 the surrogate U+D800, f0 8f bf bf an overlong U+FFFF and f4 90 80 80
  // U+110000. The e0 and ed cases must come before the general one for three bytes, which covers
  // ed too.
  if (b == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if (b == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (b >= 0xe1 && b <= 0xef) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xf1 && b <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

long next_code_point(std::string_view s, std::size_t& i) {
  // `i` must not exceed s.size(), or substr throws; at the very end this yields -1.
  const std::size_t len = sequence_length(s.substr(i));
  if (len == 0) {
    ++i;
    return -1;
  }
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte gives its payload bits and each further byte six more: e2 82 ac goes 0x2, 0x82,
  // 0x20ac.
  long cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return cp;
}

// `cp` is not checked here; a surrogate would come out as three bytes that sequence_length()
// refuses.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace fleetsim::support::utf8
