// Account addresses (JIDs): parsing and the checks a display's address must pass.
#include "xmpp/jid.hpp"

namespace fleetsim::xmpp {

std::string Jid::bare() const { return local.empty() ? domain : local + "@" + domain; }

std::string Jid::full() const { return resource.empty() ? bare() : bare() + "/" + resource; }

std::optional<Jid> parse_jid(std::string_view text) {
  Jid jid;
  // The resource starts at the first '/' and may itself contain '@' or '/'
  // (RFC 7622 section 3.1), so split it off before looking for the '@'.
  std::string_view bare = text;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    bare = text.substr(0, slash);
    jid.resource = std::string(text.substr(slash + 1));
    if (jid.resource.empty()) return std::nullopt;
  }
  auto at = bare.find('@');
  if (at == std::string_view::npos) return std::nullopt;  // an account needs a local part
  std::string_view local = bare.substr(0, at);
  std::string_view domain = bare.substr(at + 1);
  if (local.empty() || domain.empty()) return std::nullopt;
  if (domain.find('@') != std::string_view::npos) return std::nullopt;
  // C0 controls and DEL (TAB and NUL among them) have no place in an address:
  // a NUL would cut the name short for SASL, DNS and the certificate check,
  // a line end would break the log line it is written into.
  auto is_control = [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; };
  for (char ch : domain) {
    if (is_control(ch)) return std::nullopt;
  }
  for (char ch : local) {
    if (is_control(ch)) return std::nullopt;
    switch (ch) {
      case ' ':
      case '"':
      case '\'':
      case '/':
      case ':':
      case '<':
      case '>': return std::nullopt;
      default: break;
    }
  }
  jid.local = std::string(local);
  jid.domain = std::string(domain);
  return jid;
}

}  // namespace fleetsim::xmpp
