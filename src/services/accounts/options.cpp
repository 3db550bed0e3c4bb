// The command line of fleetsim-accounts, and the accounts it describes.
#include "services/accounts/options.hpp"

#include <array>
#include <map>
#include <optional>

#include "config/helpers.hpp"
#include "support/random.hpp"
#include "xmpp/jid.hpp"

namespace fleetsim::services::accounts {

namespace {

// Turns the account tool's arguments into an Options record, and that record into names, passwords
// and credentials entries. parseOptions walks the arguments once, checking and storing each value
// as it comes, and then tests the rules that span several options. Errors travel as text: the
// first one ends the parse, and an empty text means success. makeAccounts checks nothing itself,
// so it needs options that parsed without error. The address check and makeAccounts build names
// with the same function, so the form tested is the form written.
constexpr std::string_view kUserPlaceholder = "{user}";

// Both ends are inclusive.
struct Range {
  std::int64_t min;
  std::int64_t max;
};

// A new numeric option needs an entry here and a matching assignment in setNumber; without the
// assignment its value would be checked and then dropped.
const std::map<std::string, Range, std::less<>> kNumbers = {
    {"--port", {1, 65535}},
    {"--count", {1, kMaxCount}},
    {"--first", {0, kMaxFirst}},
    {"--width", {1, kMaxWidth}},
    {"--concurrency", {1, kMaxConcurrency}},
};
// A name must stand in just one of the three tables, since they decide whether an option takes a
// number, a text or no value.
const std::array<std::string_view, 4> kTexts = {"--host", "--prefix", "--password", "--out"};
const std::array<std::string_view, 4> kFlags = {"--register", "--unregister", "--force", "--help"};

bool isText(std::string_view name) {
  for (std::string_view t : kTexts) {
    if (t == name) return true;
  }
  return false;
}

bool isFlag(std::string_view name) {
  for (std::string_view f : kFlags) {
    if (f == name) return true;
  }
  return false;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// What the value of one option is wrong with, or empty.
std::string setNumber(Options& o, const std::string& name, const std::string& text) {
  // at() throws for an unknown name; parseOptions only comes here with names it has found in
  // kNumbers.
  const Range& range = kNumbers.at(name);
  std::optional<std::int64_t> value = config::parseInteger(text);
  if (!value || *value < range.min || *value > range.max) {
    return name + " must be a whole number between " + std::to_string(range.min) + " and " +
           std::to_string(range.max) + ", not " + quoted(text);
  }
  if (name == "--port") o.Port = *value;
  if (name == "--count") o.Count = *value;
  if (name == "--first") o.First = *value;
  if (name == "--width") o.Width = *value;
  if (name == "--concurrency") o.Concurrency = *value;
  return {};
}

std::string setText(Options& o, const std::string& name, const std::string& text) {
  if (name == "--host") {
    if (text.empty()) return "--host must not be empty";
    o.Host = text;
  } else if (name == "--prefix") {
    // An empty prefix passes here, which leaves names made of digits alone.
    o.Prefix = text;
  } else if (name == "--out") {
    if (text.empty()) return "--out must not be empty";
    o.Out = text;
  } else if (name == "--password") {
    if (text == "random") {
      // An empty pattern is the mark for random passwords that makeAccounts looks for. It cannot
      // be confused with a typed pattern, which must at least contain {user}.
      o.PasswordPattern.clear();
    } else if (text.rfind("pattern:", 0) == 0) {
      // 8 is the length of "pattern:".
      o.PasswordPattern = text.substr(8);
      // A pattern without the user name would give every account the same
      // password: one leaked display would open them all.
      if (o.PasswordPattern.find(kUserPlaceholder) == std::string::npos) {
        return "--password pattern:TEXT must contain {user}, or every account would get the same "
               "password";
      }
    } else {
      return "--password must be \"random\" or \"pattern:TEXT\", not " + quoted(text);
    }
  }
  return {};
}

std::string checkTogether(const Options& o, const std::map<std::string, bool, std::less<>>& given) {
  // Help lifts the required options and the combined rules, but not errors met during the walk:
  // "--help --bogus" still fails.
  if (o.Help) return {};
  // This has to look at the names given, because Mode only keeps the later of the two.
  if (given.count("--register") && given.count("--unregister"))
    return "--register and --unregister exclude each other";
  if (o.Force && o.Mode != Action::Write) {
    return "--force only applies when the file is written alone: with --register or --unregister "
           "an existing "
           "file is read and never replaced";
  }
  for (const char* required : {"--host", "--count", "--out"}) {
    // Presence is judged by the names given, as the record alone cannot tell a default from a
    // typed value.
    if (!given.count(required)) return std::string(required) + " is required";
  }
  // The last number is First + Count - 1. With the limit of 999999999999 from the usage text and a
  // count of 10, the first number may be at most 999999999990. Count is at least 1 here, since it
  // was required and range-checked.
  if (o.First > kMaxFirst - (o.Count - 1)) {
    return "--first plus --count goes beyond " + std::to_string(kMaxFirst);
  }
  // Written to the file as they stand and sent to the server: plain ASCII
  // keeps what the server stores (after its case folding) predictable.
  for (const auto& [option, text] :
       {std::pair{"--prefix", &o.Prefix}, std::pair{"--host", &o.Host}}) {
    for (char c : *text) {
      // Bytes of non-ASCII characters are refused whether char is signed or not: they are negative
      // and below 0x21, or else above 0x7e.
      if (c < 0x21 || c > 0x7e)
        return std::string(option) + " must be printable ASCII without blanks";
    }
  }
  // The names must be addresses the displays can log in with.
  for (std::int64_t n : {o.First, o.First + o.Count - 1}) {
    // Testing both ends covers the names between them, which differ only in their digits and are
    // no longer than the last one. With a count of 1 the same name is tested twice.
    const std::string address = accountName(o.Prefix, n, o.Width) + "@" + o.Host;
    std::optional<xmpp::Jid> jid = xmpp::parse_jid(address);
    // A slash in the host could still parse, as the start of a resource, so an address with a
    // resource is refused too.
    if (!jid || !jid->resource.empty()) {
      return "--prefix " + quoted(o.Prefix) + " and --host " + quoted(o.Host) +
             " do not make an account address (" + quoted(address) +
             "): no blank, control character, @, /, ', \", :, < or > in the prefix, and a host "
             "name";
    }
  }
  return {};
}

}  // namespace

// Accepts both "--name value" and "--name=value". On an error Value may be partly filled, so
// callers must look at Error first.
ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  Options& o = parsed.Value;
  std::map<std::string, bool, std::less<>> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The size test refuses a bare "--", which has the prefix but no name.
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
      parsed.Error = "unexpected argument " + quoted(arg) + " (options start with --)";
      return parsed;
    }
    std::string name = arg;
    std::optional<std::string> value;
    // Only the first '=' splits, so a value may contain more: "--password=pattern:a={user}" gives
    // the value "pattern:a={user}".
    if (std::size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const bool number = kNumbers.count(name) != 0;
    if (!number && !isText(name) && !isFlag(name)) {
      parsed.Error = "unknown option " + quoted(name);
      return parsed;
    }
    // Compared after the split, so "--port 5222 --port=5223" counts as a repeat.
    if (given.count(name)) {
      parsed.Error = name + " is given twice";
      return parsed;
    }
    given[name] = true;
    if (isFlag(name)) {
      // Even "--force=" is refused: its value is empty but present.
      if (value) {
        parsed.Error = name + " takes no value";
        return parsed;
      }
      if (name == "--register") o.Mode = Action::Register;
      if (name == "--unregister") o.Mode = Action::Unregister;
      if (name == "--force") o.Force = true;
      if (name == "--help") o.Help = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        parsed.Error = name + " needs a value";
        return parsed;
      }
      // The next argument is taken whatever it looks like, so "--prefix --count" makes "--count"
      // the prefix. Advancing i keeps the loop from reading it again as an option.
      value = args[++i];
    }
    parsed.Error = number ? setNumber(o, name, *value) : setText(o, name, *value);
    if (!parsed.Error.empty()) return parsed;
  }
  parsed.Error = checkTogether(o, given);
  return parsed;
}

std::string usage() {
  // Limits and defaults are plain text here, so a change to the range table or to a default must
  // be repeated in this text.
  return R"(Usage: fleetsim-accounts --host HOST [--port 5222] --count N [--prefix display]
                         [--first 1] [--width 5] [--password random|pattern:TEXT]
                         [--register | --unregister] [--concurrency 64] [--force] --out FILE

Writes the credentials file fleetsim reads, and creates or removes its accounts
on the server by in-band registration (XEP-0077).

  --host HOST          the server's host name or address, also the accounts' domain
  --port N             its client port (1 to 65535; default 5222)
  --count N            how many accounts (1 to 1000000)
  --prefix P           account names: P and the number (default "display")
  --first N            the first number (0 to 999999999999; default 1)
  --width W            numbers zero-padded to W digits (1 to 18; default 5)
  --password random    a random password of 24 URL-safe characters per account (default)
  --password pattern:TEXT
                       TEXT with every {user} replaced by the account name; TEXT
                       must contain {user}, and stands on the command line
  --register           register the accounts of FILE; without FILE, write it first.
                       An account that exists already counts when its password logs in.
  --unregister         log in to each account of FILE and remove it
  --concurrency N      accounts in progress at a time (1 to 10000; default 64)
  --force              replace an existing FILE (only without --register/--unregister)
  --out FILE           the credentials file (written with mode 0600)
  --help               this text

Without --register or --unregister only FILE is written, and an existing FILE
is left alone unless --force is given. With either, an existing FILE is read
and its entries (names, passwords, hosts, ports) are used as they stand.
STARTTLS is used whenever the server offers it, with the certificate checked
against the trusted roots (SSL_CERT_FILE, SSL_CERT_DIR); without it no password
is sent unless ALLOW_UNENCRYPTED_LOGIN=true.

Progress goes to standard error about once a second; passwords are never
printed. Exit status: 0 when every account is usable (or removed), 1 when
any is not or FILE cannot be written or read, 2 for a bad command line.
If the server refuses or throttles registration, see the section "Preparing
your server" in README.md.
)";
}

std::string accountName(const std::string& prefix, std::int64_t number, std::int64_t width) {
  std::string digits = std::to_string(number);
  // Width is a minimum: with width 5, 7 becomes "00007" and 123456 stays whole. The test also
  // keeps the unsigned subtraction below from wrapping around when the number is longer than the
  // width.
  if (static_cast<std::int64_t>(digits.size()) < width) {
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  }
  return prefix + digits;
}

// The length must be a multiple of 4, because whole groups of 4 characters are produced; any
// remainder would be missing from the result. For 24 characters, 18 random bytes are drawn, which
// is 144 bits.
std::string randomPassword() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // 6 bits per character: 3 bytes make 4 characters, with no bias.
  std::array<unsigned char, kPasswordLength / 4 * 3> bytes{};
  support::crypto_random_bytes(bytes.data(), bytes.size());
  std::string out;
  out.reserve(kPasswordLength);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes are joined into 24 bits and cut from the top into four indices: 0x4D, 0x61, 0x6E
    // give 19, 22, 5, 46, which is "TWFu". The mask keeps each index within the 64 characters.
    const unsigned v = (static_cast<unsigned>(bytes[i]) << 16) |
                       (static_cast<unsigned>(bytes[i + 1]) << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  bytes.fill(0);
  return out;
}

// Copies the pattern piece by piece, so "x{user}-{user}" for display00001 gives
// "xdisplay00001-display00001". The search runs over the pattern and not the output, so inserted
// names are never expanded again.
std::string patternPassword(const std::string& pattern, const std::string& user) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = pattern.find(kUserPlaceholder, from);
    if (at == std::string::npos) break;
    out.append(pattern, from, at - from);
    out += user;
    from = at + kUserPlaceholder.size();
  }
  // Adds what follows the last placeholder, or the whole pattern if it had none.
  out.append(pattern, from, std::string::npos);
  return out;
}

std::vector<ClientCredentials> makeAccounts(const Options& options) {
  std::vector<ClientCredentials> entries;
  // Count must not be negative: the cast would turn it into a huge size. parseOptions guarantees
  // at least 1.
  entries.reserve(static_cast<std::size_t>(options.Count));
  for (std::int64_t i = 0; i < options.Count; ++i) {
    ClientCredentials e;
    // Jid gets the bare account name, without "@" and host; the host goes into its own field.
    e.Jid = accountName(options.Prefix, options.First + i, options.Width);
    // Each random password is drawn separately, while a pattern gives the same password again for
    // the same name.
    e.Credential = options.PasswordPattern.empty()
                       ? randomPassword()
                       : patternPassword(options.PasswordPattern, e.Jid);
    e.Host = options.Host;
    e.Port = options.Port;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace fleetsim::services::accounts
