// Pure protocol decisions of the client session: what to send, how to read what came.
#include "xmpp/session.hpp"

#include <cstdio>

#include "xmpp/stream_parser.hpp"

namespace fleetsim::xmpp {

// The stream element is left open on purpose: stanzas follow as its children, and kStreamClose
// ends it. The domain sits inside double quotes, so it is escaped as attribute text.
std::string stream_header(std::string_view domain) {
  std::string out = "<?xml version='1.0'?><stream:stream to=\"";
  append_escaped_attr(out, domain);
  out +=
      "\" xmlns=\"jabber:client\" xmlns:stream=\"http://etherx.jabber.org/streams\" "
      "version=\"1.0\">";
  return out;
}

bool is_stream_element(const Element& e, std::string_view local) {
  return e.ns == kStreamNamespace && e.name == local;
}

// Matches each child by name and namespace together, so a feature of the same name from another
// namespace is skipped, as is an unknown one. An empty element yields the defaults: nothing
// offered.
Features parse_features(const Element& features) {
  Features f;
  for (const auto& c : features.children) {
    if (c.name == "starttls" && c.ns == kTlsNamespace) {
      f.starttls = true;
    } else if (c.name == "mechanisms" && c.ns == kSaslNamespace) {
      for (const auto& m : c.children) {
        if (m.name == "mechanism") f.mechanisms.push_back(m.text);
      }
    } else if (c.name == "bind" && c.ns == kBindNamespace) {
      f.bind = true;
    } else if (c.name == "session" && c.ns == kSessionNamespace) {
      f.session = true;
    }
  }
  return f;
}

std::string bracket_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += names[i];
  }
  out.push_back(']');
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact final size, as each started group of three bytes gives four characters: 4 bytes give
  // (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise sign-extend
    // and overwrite the bits of its neighbours.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, placed at the top of the 24-bit group with zero bits below. "M"
    // (0x4D) gives indexes 19 and 16, so "TQ=="; "Ma" gives "TWE=".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string plain_credentials(std::string_view authcid, std::string_view password) {
  std::string message;
  // Each NUL is pushed as a character, since a C string literal would end at it. "u" and "p"
  // become the bytes 00 75 00 70, encoded as "AHUAcA==".
  message.push_back('\0');
  message.append(authcid);
  message.push_back('\0');
  message.append(password);
  return base64_encode(message);
}

std::string auth_element(std::string_view text) {
  std::string out = "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">";
  // Appended without escaping: neither the base64 alphabet nor the mask has a character that XML
  // escapes. Other text must keep to that.
  out.append(text);
  out += "</auth>";
  return out;
}

std::string error_condition(const Element& error) {
  for (const auto& c : error.children) {
    if (c.name != "text") return c.name;
  }
  return "undefined-condition";
}

std::string iq_id(unsigned n) {
  // Room for 15 digits and the terminator; a 32-bit value needs at most 8. 255 gives "ff".
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", n);
  return buf;
}

std::string bind_request(std::string_view id) {
  std::string out = "<iq type=\"set\" id=\"";
  append_escaped_attr(out, id);
  out += "\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"/></iq>";
  return out;
}

std::string session_request(std::string_view id) {
  std::string out = "<iq type=\"set\" id=\"";
  append_escaped_attr(out, id);
  out += "\"><session xmlns=\"urn:ietf:params:xml:ns:xmpp-session\"/></iq>";
  return out;
}

Received classify(const Element& e) {
  // Tested before the namespace check below, which would class a stream error as ignored because
  // it is not in jabber:client.
  if (is_stream_element(e, "error")) return Received::stream_error;
  if (e.ns != kClientNamespace) return Received::ignored;
  if (e.name == "message") return Received::message;
  if (e.name == "iq") {
    std::string_view type = e.attr("type");
    // IQs of type result or error fall through to ignored, so an answer is never itself answered
    // with an error.
    if (type == "get" || type == "set") return Received::iq_request;
  }
  return Received::ignored;
}

Element iq_error_reply(const Element& iq) {
  Element reply(iq.name, iq.ns);
  // One pass keeps the attribute order and turns each address around where it stands; an address
  // the request lacks stays absent in the reply.
  for (const auto& [name, value] : iq.attributes) {
    if (name == "from") {
      reply.attributes.emplace_back("to", value);
    } else if (name == "to") {
      reply.attributes.emplace_back("from", value);
    } else if (name == "type") {
      reply.attributes.emplace_back("type", "error");
    } else {
      reply.attributes.emplace_back(name, value);
    }
  }
  reply.children = iq.children;
  // The reference points into reply.children, so nothing more may be added to that vector while it
  // is in use.
  Element& error = reply.add_child(Element("error"));
  error.set_attr("code", "501");
  error.set_attr("type", "cancel");
  error.add_child(Element("feature-not-implemented", std::string(kStanzaErrorNamespace)));
  return reply;
}

// An empty result means there is nothing to send, so callers must test for it. `from` is a view
// into `presence` and is copied into the result before returning.
std::string subscription_approval(const Element& presence) {
  if (presence.name != "presence" || presence.ns != kClientNamespace) return {};
  if (presence.attr("type") != "subscribe") return {};
  std::string_view from = presence.attr("from");
  if (from.empty()) return {};
  std::string out = "<presence type=\"subscribed\" to=\"";
  append_escaped_attr(out, from);
  out += "\"/>";
  return out;
}

}  // namespace fleetsim::xmpp
