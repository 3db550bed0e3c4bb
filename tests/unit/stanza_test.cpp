// Serialization of elements: namespaces written where they change, escaping of text and attributes.
#include <gtest/gtest.h>

#include "support/case_print.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/stream_parser.hpp"

namespace fleetsim::xmpp {
namespace {

// Builds elements by hand and compares what to_xml writes for them; the escaping cases are then
// fed back through a StreamParser, so the written form is checked both byte for byte and by what a
// reader makes of it. Each escaping value is used twice, as an attribute and as body text, because
// the two places need different escapes.
TEST(Stanza, WritesNamespacesOnlyWhereTheyChange) {
  Element iq("iq", "jabber:client");
  iq.set_attr("type", "get").set_attr("id", "a1");
  Element& q = iq.add_child(Element("query", "jabber:iq:version"));
  q.add_child(Element("name")).text = "x";
  EXPECT_EQ(
      to_xml(iq),
      "<iq type=\"get\" id=\"a1\"><query xmlns=\"jabber:iq:version\"><name>x</name></query></iq>");
  EXPECT_EQ(to_xml(Element("presence")), "<presence/>");
}

struct EscapeCase {
  const char* name;
  std::string value;
  std::string text_form;
  std::string attr_form;
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name, c.value);
}

class StanzaEscaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(StanzaEscaping, SurvivesAParser) {
  const EscapeCase& tc = GetParam();
  Element m("message");
  m.set_attr("id", tc.value);
  m.add_child(Element("body")).text = tc.value;
  const std::string xml = to_xml(m);
  EXPECT_EQ(xml,
            "<message id=\"" + tc.attr_form + "\"><body>" + tc.text_form + "</body></message>");
  // What we write, a parser reads back unchanged (attribute normalization included).
  StreamParser p;
  ASSERT_TRUE(p.feed(
      "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>" +
      xml))
      << p.error();
  // The first event is the header's; the message comes second.
  p.pop_event();
  ASSERT_TRUE(p.has_event());
  Element back = p.pop_event().element;
  EXPECT_EQ(back.attr("id"), tc.value);
  EXPECT_EQ(back.child_text("body"), tc.value);
}

// Tab and newline need references in an attribute only, where a parser would turn the raw
// characters into blanks. A carriage return needs one in both places, since a raw one is read as a
// newline. The > is escaped so that ]]> cannot stand in text, and the double quote only where it
// would end the attribute.
INSTANTIATE_TEST_SUITE_P(
    Cases, StanzaEscaping,
    ::testing::Values(EscapeCase{"plain", "plain", "plain", "plain"},
                      EscapeCase{"markup", "a&b<c>d", "a&amp;b&lt;c&gt;d", "a&amp;b&lt;c&gt;d"},
                      EscapeCase{"quotes", "q\"u'o", "q\"u'o", "q&quot;u'o"},
                      EscapeCase{"cdata_end", "]]>", "]]&gt;", "]]&gt;"},
                      EscapeCase{"whitespace", "t\tn\nr\r", "t\tn\nr&#xD;", "t&#x9;n&#xA;r&#xD;"},
                      EscapeCase{"non_ascii", "\xE2\x98\xBA", "\xE2\x98\xBA", "\xE2\x98\xBA"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace fleetsim::xmpp
