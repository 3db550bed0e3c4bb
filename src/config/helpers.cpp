// Reading typed values from the environment.
#include "config/helpers.hpp"

#include <charconv>
#include <cstdlib>

#include "support/logger.hpp"

namespace fleetsim::config {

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
  signedDigits.append(digits);
  std::int64_t value = 0;
  auto [end, ec] =
      std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (ec != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return value;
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
  if (*text == "true" || *text == "1") return true;
  if (*text == "false" || *text == "0") return false;
  support::fatal(std::string("variable `") + key + "` cannot be parsed to BOOLEAN");
}

}  // namespace fleetsim::config
