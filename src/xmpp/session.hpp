// Pure protocol decisions of the client session: what to send, how to read what came.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xmpp/stanza.hpp"

namespace fleetsim::xmpp {

inline constexpr std::string_view kTlsNamespace = "urn:ietf:params:xml:ns:xmpp-tls";
inline constexpr std::string_view kSaslNamespace = "urn:ietf:params:xml:ns:xmpp-sasl";
inline constexpr std::string_view kBindNamespace = "urn:ietf:params:xml:ns:xmpp-bind";
inline constexpr std::string_view kSessionNamespace = "urn:ietf:params:xml:ns:xmpp-session";
inline constexpr std::string_view kStreamErrorNamespace = "urn:ietf:params:xml:ns:xmpp-streams";
inline constexpr std::string_view kStanzaErrorNamespace = "urn:ietf:params:xml:ns:xmpp-stanzas";

// The opening of our stream (RFC 6120 section 4.7): "to" the domain, the
// default namespace jabber:client, version 1.0, no "from", no xml:lang.
std::string stream_header(std::string_view domain);
inline constexpr std::string_view kStreamClose = "</stream:stream>";

// What <stream:features/> offers.
struct Features {
  bool starttls = false;
  std::vector<std::string> mechanisms;  // in the server's order
  bool bind = false;
  bool session = false;  // RFC 3921 section 3, required or optional alike
};
Features parse_features(const Element& features);

bool is_stream_element(const Element& e, std::string_view local);  // in the streams namespace

// "[A B C]": the mechanism lists of the "no matching authentication" text.
std::string bracket_list(const std::vector<std::string>& names);

// SASL PLAIN (RFC 4616): empty authorization identity, NUL, authentication
// identity, NUL, password, in standard base64 (RFC 4648 section 4).
std::string plain_credentials(std::string_view authcid, std::string_view password);
std::string base64_encode(std::string_view bytes);
// The <auth/> element; `text` is the encoded credentials or, for the log, a mask.
std::string auth_element(std::string_view text);
inline constexpr std::string_view kAuthMask = "********";

// The defined condition of a <stream:error/>, a SASL <failure/> or a stanza
// <error/>: the first child element other than <text/>, or "undefined-condition".
std::string error_condition(const Element& error);

std::string iq_id(unsigned n);  // lowercase hexadecimal
std::string bind_request(std::string_view id);
std::string session_request(std::string_view id);

// How the connected client treats a received top-level element.
enum class Received { message, iq_request, stream_error, ignored };
Received classify(const Element& e);

// RFC 6120 section 8.3: the answer to an IQ get/set nobody handles. The same
// IQ with type "error", "from" and "to" swapped, the same id and child, and
// a feature-not-implemented error of type cancel (legacy code 501).
Element iq_error_reply(const Element& iq);

// RFC 6121 section 3.1.5: the contact's approval of a subscription request.
// For <presence type="subscribe" from="X"/> the bytes of
// <presence type="subscribed" to="X"/>, X written as attribute text; empty
// for every other stanza and for a request without "from", which has no one
// to answer.
std::string subscription_approval(const Element& presence);

}  // namespace fleetsim::xmpp
