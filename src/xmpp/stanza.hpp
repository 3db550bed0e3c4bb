// XML elements as the stream carries them, and their serialization.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fleetsim::xmpp {

inline constexpr std::string_view kClientNamespace = "jabber:client";

// One element of the stream: a stanza or any of its descendants. Character
// data directly inside the element is kept concatenated in `text`; XMPP
// stanzas do not mix text and child elements in ways that matter here.
struct Element {
  std::string name;  // local name, e.g. "message"
  std::string ns;    // namespace URI; empty inherits the parent's
  std::vector<std::pair<std::string, std::string>> attributes;  // in order, names as written
  std::vector<Element> children;
  std::string text;

  Element() = default;
  explicit Element(std::string element_name, std::string element_ns = {})
      : name(std::move(element_name)), ns(std::move(element_ns)) {}

  // The attribute's value, or empty when absent.
  std::string_view attr(std::string_view attr_name) const;
  Element& set_attr(std::string attr_name, std::string value);
  // The first child with this local name, or nullptr.
  const Element* child(std::string_view child_name) const;
  // The text of the first child with this local name, or empty.
  std::string_view child_text(std::string_view child_name) const;
  Element& add_child(Element child);

  // The same name, namespace, attributes in order, text and children.
  bool operator==(const Element&) const = default;
};

// Serializes `e`. An xmlns attribute is written only where the element's
// namespace differs from `parent_ns`, so stanzas in the stream's default
// namespace carry none. Text is escaped as character data requires (&, <, >,
// and \r as a character reference so that line-end handling keeps it);
// attribute values as attribute values require (&, <, >, ", and \t \n \r as
// character references so that they survive attribute normalization).
std::string to_xml(const Element& e, std::string_view parent_ns = kClientNamespace);
void append_xml(std::string& out, const Element& e, std::string_view parent_ns = kClientNamespace);

void append_escaped_text(std::string& out, std::string_view text);
void append_escaped_attr(std::string& out, std::string_view value);

}  // namespace fleetsim::xmpp
