// Writing the credentials file of a fleet: all of it or nothing, readable by its owner only.
#pragma once

#include <string>
#include <vector>

#include "services/xmppService/credentials.hpp"

namespace fleetsim::services::accounts {

// The file's text: a JSON array with one entry per line, in the format the
// credentials reader takes ("username", "password", "host", "port", "ping").
std::string credentialsText(const std::vector<ClientCredentials>& entries);

// Writes the entries to `path`. The text goes to a new file of mode 0600 in
// the same directory (O_CREAT|O_EXCL), is flushed to disk, and only then
// takes the name `path`: without `replace` only if nothing has that name
// (an existing file is never overwritten, even one that appears meanwhile),
// with it in place of what is there. On failure nothing is left behind and
// the error says what failed; empty on success.
std::string writeCredentialsFile(const std::string& path,
                                 const std::vector<ClientCredentials>& entries, bool replace);

}  // namespace fleetsim::services::accounts
