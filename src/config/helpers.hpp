// Reading typed values from the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fleetsim::config {

// Strict decimal: an optional '+' or '-', then one or more digits, nothing
// else, within the signed 64-bit range.
std::optional<std::int64_t> parseInteger(std::string_view text);

// "HOST:PORT" split in two: HOST a name or an IPv4 address, or an IPv6
// address in brackets ("[::1]:9464"; the host is returned without them), PORT
// strict decimal from 1 to 65535. nullopt for anything else.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<HostPort> parseHostPort(std::string_view text);

// The variable's value, or nullopt when it is unset or empty (both mean "use
// the default").
std::optional<std::string> getEnv(const char* key);

// The integer value of the variable, or `defaultValue` when it is unset or
// empty. A value that does not parse ends the process with
// "variable `KEY` cannot be parsed to INTEGER".
std::int64_t getEnvInt(const char* key, std::int64_t defaultValue);

// "true"/"1" and "false"/"0"; unset or empty gives `defaultValue`; anything
// else ends the process with "variable `KEY` cannot be parsed to BOOLEAN".
bool getEnvBool(const char* key, bool defaultValue);

}  // namespace fleetsim::config
