// How a parameterised test's case reads in gtest's output: its name and the start of its input.
#include "support/case_print.hpp"

#include <cstddef>

namespace fleetsim::testing {

void print_case(std::ostream* os, std::string_view name, std::string_view input) {
  constexpr std::size_t kShown = 60;
  static constexpr char kHex[] = "0123456789abcdef";
  *os << name;
  if (input.empty()) return;
  *os << ": \"";
  for (char ch : input.substr(0, kShown)) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': *os << "\\\""; break;
      case '\\': *os << "\\\\"; break;
      case '\n': *os << "\\n"; break;
      case '\r': *os << "\\r"; break;
      case '\t': *os << "\\t"; break;
      default:
        if (byte >= 0x20 && byte < 0x7f) {
          *os << ch;
        } else {
          *os << "\\x" << kHex[byte >> 4] << kHex[byte & 0xf];
        }
    }
  }
  *os << '"';
  if (input.size() > kShown) *os << "... (" << input.size() << " bytes)";
}

}  // namespace fleetsim::testing
