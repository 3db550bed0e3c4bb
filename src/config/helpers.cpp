// Reading typed values from the environment.
#include "config/helpers.hpp"

#include <charconv>
#include <cstdlib>

#include "support/logger.hpp"

namespace fleetsim::config {

// Turns text into integers, booleans and host/port pairs, accepting only exact spellings. The two
// parse functions report bad text as nullopt and leave the reaction to their caller, while the
// typed environment readers end the process on it. Those readers fetch their text through getEnv,
// so an empty variable counts as unset for them too.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude with its sign so that INT64_MIN fits.
  std::string signedDigits = negative ? "-" : "";
  // std::from_chars understands '-' but not '+', so only the minus is put back.
  signedDigits.append(digits);
  std::int64_t value = 0;
  auto [end, ec] =
      std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (ec != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return value;
}

std::optional<HostPort> parseHostPort(std::string_view text) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:9464"
  // splits into "[::1]" and "9464". Unbracketed "::1:9464" leaves host "::1", which is refused
  // below.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos)
      return std::nullopt;  // brackets are for IPv6 only
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address must be written in brackets
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '/') return std::nullopt;
  }
  // Five digits are enough for 65535. The cap also refuses zero-padded forms such as "000080".
  if (port.empty() || port.size() > 5) return std::nullopt;
  // parseInteger would take "+80", so signs are refused here first.
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const auto value = parseInteger(port);
  if (!value || *value < 1 || *value > 65535) return std::nullopt;
  // The range check above makes the narrowing cast lossless.
  return HostPort{std::string(host), static_cast<std::uint16_t>(*value)};
}

std::optional<std::string> getEnv(const char* key) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::int64_t getEnvInt(const char* key, std::int64_t defaultValue) {
  auto text = getEnv(key);
  if (!text) return defaultValue;
  auto value = parseInteger(*text);
  if (!value) support::fatal(std::string("variable `") + key + "` cannot be parsed to INTEGER");
  return *value;
}

bool getEnvBool(const char* key, bool defaultValue) {
  auto text = getEnv(key);
  if (!text) return defaultValue;
  // The comparison is case-sensitive: "TRUE" and "yes" end the process.
  if (*text == "true" || *text == "1") return true;
  if (*text == "false" || *text == "0") return false;
  support::fatal(std::string("variable `") + key + "` cannot be parsed to BOOLEAN");
}

}  // namespace fleetsim::config
