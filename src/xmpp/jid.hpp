// Account addresses (JIDs): parsing and the checks a display's address must pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fleetsim::xmpp {

// localpart@domainpart[/resourcepart] (RFC 7622 section 3.1).
struct Jid {
  std::string local;
  std::string domain;
  std::string resource;

  std::string bare() const;  // local@domain, or domain alone
  std::string full() const;  // bare, then "/" and the resource when there is one
};

// Parses an account address. nullopt when the local part or the domain is
// empty, when the local part holds one of the characters RFC 7622 section
// 3.3.1 excludes that the display accounts must not use (blank, tab, ", ', /,
// :, <, >, @) or when a '/' is not followed by a resource.
std::optional<Jid> parse_jid(std::string_view text);

}  // namespace fleetsim::xmpp
