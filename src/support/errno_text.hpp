// The system's reason for an errno value, worded to follow a colon in our messages.
#pragma once

#include <string>

namespace fleetsim::support {

// strerror's text with its first letter in lower case, as in
// "cannot read input.json: no such file or directory".
std::string errno_text(int err);

}  // namespace fleetsim::support
