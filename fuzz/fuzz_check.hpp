// Shared helpers of the fuzz targets: a check that aborts with its reason, element comparison.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "xmpp/stanza.hpp"

// libFuzzer turns the abort into a crash report with the input saved as an artifact.
#define FUZZ_CHECK(cond, what)                                                                 \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s (%s)\n", __FILE__, __LINE__, #cond, \
                   std::string(what).c_str());                                                 \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

namespace fleetsim::fuzz {

// Structural equality of two parsed elements; `ns` compared as resolved by the parser.
inline bool same_element(const xmpp::Element& a, const xmpp::Element& b) { return a == b; }

inline int height(const xmpp::Element& e) {
  int h = 0;
  for (const auto& c : e.children) h = std::max(h, height(c));
  return h + 1;
}

}  // namespace fleetsim::fuzz
