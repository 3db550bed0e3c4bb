// Random (version 4) UUIDs in their canonical text form.
#pragma once

#include <string>

namespace fleetsim::support {

// 122 random bits from the system's cryptographic source with the version and
// variant bits of RFC 4122 section 4.4, as 36 lowercase characters.
std::string new_uuid_v4();

}  // namespace fleetsim::support
