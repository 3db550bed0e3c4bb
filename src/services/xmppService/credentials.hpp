// The credentials file: one account per simulated display, and its load step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fleetsim::services {

// One entry of the credentials file (keys "username", "password", "host",
// "port", "ping", matched ignoring letter case).
struct ClientCredentials {
  std::string Jid;         // local part of the account; the address is Jid@Host
  std::string Credential;  // the account's password (SASL PLAIN); never logged
  std::string Host;        // XMPP server, also the account's and stream's domain
  std::int64_t Port = 0;   // TCP port of the server; not range-checked here
  std::int64_t Ping = 0;   // accepted and not used
};

struct ClientConfigs {
  std::vector<ClientCredentials> entries;  // in file order
  std::string error;                       // empty on success
};

// The largest credentials file read: far above any real fleet (a million
// entries take about 100 MiB), it stops a wrong path (a device, an endless
// pipe) before it takes the machine's memory.
inline constexpr std::size_t kMaxCredentialsFileSize = std::size_t{256} << 20;

// Opens `filePath` read-only, reads it whole, closes it, and decodes it as a
// JSON array of entries (strictly: a value of the wrong type fails the whole
// file). The error is the first failure of opening, reading or decoding, e.g.
// "open input.json: no such file or directory", "read input.json: file is
// larger than 256 MiB"; running out of memory is such an error too.
ClientConfigs getClientConfigsFromFile(const std::string& filePath);

// The load step of the fleet start-up: reads the file and logs
// "Client credentials length N"; on failure logs the TERMINATING line and
// ends the process with exit status 1.
std::vector<ClientCredentials> loadClientCredentials(const std::string& path);

}  // namespace fleetsim::services
