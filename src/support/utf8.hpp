// UTF-8: the length of a valid sequence, decoding one code point, and encoding one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fleetsim::support::utf8 {

// Length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when
// `s` is empty or its first byte starts none: overlong forms, surrogates
// (U+D800..U+DFFF) and code points beyond U+10FFFF are invalid, as RFC 3629
// section 3 says, and so is a sequence cut short.
std::size_t sequence_length(std::string_view s);

// The code point of the valid sequence at `s[i]`, advancing `i` past it; for
// a byte that starts no valid sequence, -1 and `i` advanced by one.
long next_code_point(std::string_view s, std::size_t& i);

// Appends code point `cp` (at most U+10FFFF, no surrogate) in UTF-8.
void append(std::string& out, char32_t cp);

}  // namespace fleetsim::support::utf8
