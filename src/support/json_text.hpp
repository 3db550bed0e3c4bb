// Writing JSON text: strings with the escapes the responder's output needs, and integers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fleetsim::support::json {

// Appends `text` as a JSON string. Escapes '"', '\\' and control characters
// (\b \f \n \r \t by name, the others as \u00XX), writes '<' '>' '&' U+2028
// U+2029 U+FFFE U+FFFF as \u escapes, and replaces each byte that starts no
// valid UTF-8 sequence by \ufffd. Everything else is copied as it is.
void append_string(std::string& out, std::string_view text);

// Appends `value` in decimal.
void append_integer(std::string& out, std::int64_t value);

}  // namespace fleetsim::support::json
