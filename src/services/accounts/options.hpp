// The command line of fleetsim-accounts, and the accounts it describes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "services/xmppService/credentials.hpp"

namespace fleetsim::services::accounts {

enum class Action {
  Write,       // only write the credentials file
  Register,    // register the file's accounts (writing the file first if there is none)
  Unregister,  // remove the file's accounts
};

struct Options {
  std::string Host;
  std::int64_t Port = 5222;
  std::int64_t Count = 0;
  std::string Prefix = "display";
  std::int64_t First = 1;
  std::int64_t Width = 5;
  std::string
      PasswordPattern;  // empty: a random password per account; else TEXT with {user} replaced
  Action Mode = Action::Write;
  std::int64_t Concurrency = 64;
  bool Force = false;
  std::string Out;
  bool Help = false;
};

inline constexpr std::int64_t kMaxCount = 1'000'000;
inline constexpr std::int64_t kMaxFirst = 999'999'999'999;
inline constexpr std::int64_t kMaxWidth = 18;
inline constexpr std::int64_t kMaxConcurrency = 10'000;
inline constexpr std::size_t kPasswordLength = 24;

struct ParsedOptions {
  Options Value;
  std::string Error;  // empty when the command line is good
};

// The arguments after the program name. Options take their value as the
// next argument or after "=". --help alone is enough; otherwise --host,
// --count and --out are required. The error says which argument is wrong
// and why.
ParsedOptions parseOptions(const std::vector<std::string>& args);

// The --help text.
std::string usage();

// PREFIX and the number, zero-padded to `width` digits (longer numbers are
// written whole).
std::string accountName(const std::string& prefix, std::int64_t number, std::int64_t width);

// kPasswordLength characters of the URL-safe base64 alphabet (RFC 4648
// section 5), 6 bits each from the system's cryptographic source.
std::string randomPassword();

// `pattern` with every "{user}" replaced by `user`.
std::string patternPassword(const std::string& pattern, const std::string& user);

// The credentials entries the options describe, in number order.
std::vector<ClientCredentials> makeAccounts(const Options& options);

}  // namespace fleetsim::services::accounts
