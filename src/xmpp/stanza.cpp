// XML elements as the stream carries them, and their serialization.
#include "xmpp/stanza.hpp"

#include <array>

namespace fleetsim::xmpp {

std::string_view Element::attr(std::string_view attr_name) const {
  for (const auto& [k, v] : attributes) {
    if (k == attr_name) return v;
  }
  return {};
}

Element& Element::set_attr(std::string attr_name, std::string value) {
  for (auto& [k, v] : attributes) {
    if (k == attr_name) {
      v = std::move(value);
      return *this;
    }
  }
  attributes.emplace_back(std::move(attr_name), std::move(value));
  return *this;
}

const Element* Element::child(std::string_view child_name) const {
  for (const auto& c : children) {
    if (c.name == child_name) return &c;
  }
  return nullptr;
}

std::string_view Element::child_text(std::string_view child_name) const {
  const Element* c = child(child_name);
  return c ? std::string_view(c->text) : std::string_view();
}

Element& Element::add_child(Element c) {
  children.push_back(std::move(c));
  return children.back();
}

namespace {

// Appends `text` with each character that `escape` has a replacement for
// replaced by it; the runs between them are appended whole, found through a
// table of the characters it replaces.
template <class Escape>
void append_escaped(std::string& out, std::string_view text, Escape escape) {
  static constexpr std::array<bool, 256> replaced = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
      table[static_cast<std::size_t>(c)] = !Escape{}(static_cast<char>(c)).empty();
    return table;
  }();
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!replaced[static_cast<unsigned char>(text[i])]) continue;
    const std::string_view replacement = escape(text[i]);
    out.append(text.data() + run, i - run);
    out.append(replacement);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

void append_escaped_text(std::string& out, std::string_view text) {
  append_escaped(out, text, [](char ch) -> std::string_view {
    switch (ch) {
      case '&': return "&amp;";
      case '<': return "&lt;";
      // Escaping '>' too keeps "]]>" out of character data.
      case '>': return "&gt;";
      // A literal CR would reach the peer as LF (XML 1.0 section 2.11).
      case '\r': return "&#xD;";
      default: return {};
    }
  });
}

void append_escaped_attr(std::string& out, std::string_view value) {
  append_escaped(out, value, [](char ch) -> std::string_view {
    switch (ch) {
      case '&': return "&amp;";
      case '<': return "&lt;";
      case '>': return "&gt;";
      case '"': return "&quot;";
      case '\t': return "&#x9;";
      case '\n': return "&#xA;";
      case '\r': return "&#xD;";
      default: return {};
    }
  });
}

void append_xml(std::string& out, const Element& e, std::string_view parent_ns) {
  out.push_back('<');
  out += e.name;
  const bool own_ns = !e.ns.empty() && e.ns != parent_ns;
  if (own_ns) {
    out += " xmlns=\"";
    append_escaped_attr(out, e.ns);
    out.push_back('"');
  }
  for (const auto& [k, v] : e.attributes) {
    out.push_back(' ');
    out += k;
    out += "=\"";
    append_escaped_attr(out, v);
    out.push_back('"');
  }
  if (e.children.empty() && e.text.empty()) {
    out += "/>";
    return;
  }
  out.push_back('>');
  append_escaped_text(out, e.text);
  const std::string_view child_parent = e.ns.empty() ? parent_ns : std::string_view(e.ns);
  for (const auto& c : e.children) append_xml(out, c, child_parent);
  out += "</";
  out += e.name;
  out.push_back('>');
}

namespace {

// The serialized size before escaping, so that the string is allocated once
// (escapes are rare in stanzas, and a few of them fit the slack).
std::size_t unescaped_size(const Element& e) {
  std::size_t n = 2 * e.name.size() + e.ns.size() + e.text.size() + 16;
  for (const auto& [k, v] : e.attributes) n += k.size() + v.size() + 4;
  for (const auto& c : e.children) n += unescaped_size(c);
  return n;
}

}  // namespace

std::string to_xml(const Element& e, std::string_view parent_ns) {
  std::string out;
  const std::size_t hint = unescaped_size(e);
  out.reserve(hint + hint / 8);
  append_xml(out, e, parent_ns);
  return out;
}

}  // namespace fleetsim::xmpp
