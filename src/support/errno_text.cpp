// The system's reason for an errno value, worded to follow a colon in our messages.
#include "support/errno_text.hpp"

#include <cstring>

namespace fleetsim::support {

std::string errno_text(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace fleetsim::support
