// The stream parser: a recorded session fed at every split point, restrictions and limits.
#include <gtest/gtest.h>

#include "support/case_print.hpp"
#include "xmpp/session.hpp"
#include "xmpp/stream_parser.hpp"

namespace fleetsim::xmpp {
namespace {

// What a server sends in one stream after authentication, as recorded from Prosody.
const std::string kRecorded =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xml:lang='en' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='7f1c' from='localhost' version='1.0'>"
    "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><required/></bind>"
    "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'><optional/></session></stream:features>\n"
    "<iq type='result' id='1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
    "<jid>display1@localhost/abc</jid></bind></iq>"
    "<message from='control@localhost/x' to='display1@localhost/abc' type='chat' xml:lang='en'>"
    "<body>{&quot;a&quot;:1} &amp; &#x263A; &lt;b&gt;</body></message>"
    " <x:thing xmlns:x='urn:example' x:attr='v'/>"
    "</stream:stream>";

// The events as one comparable text, so a split anywhere must give the same result.
std::string describe(StreamParser& p) {
  std::string out;
  while (p.has_event()) {
    StreamEvent e = p.pop_event();
    switch (e.kind) {
      case StreamEvent::Kind::stream_open:
        out += "open " + std::string(e.element.attr("id")) + " " + std::string(e.element.attr("xml:lang")) + "\n";
        break;
      case StreamEvent::Kind::element:
        out += "{" + e.element.ns + "}" + to_xml(e.element, "jabber:client") + "\n";
        break;
      case StreamEvent::Kind::stream_close:
        out += "close\n";
        break;
    }
  }
  return out;
}

const std::string kExpected =
    "open 7f1c en\n"
    "{http://etherx.jabber.org/streams}<features xmlns=\"http://etherx.jabber.org/streams\">"
    "<bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"><required/></bind>"
    "<session xmlns=\"urn:ietf:params:xml:ns:xmpp-session\"><optional/></session></features>\n"
    "{jabber:client}<iq type=\"result\" id=\"1\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\">"
    "<jid>display1@localhost/abc</jid></bind></iq>\n"
    "{jabber:client}<message from=\"control@localhost/x\" to=\"display1@localhost/abc\" type=\"chat\" "
    "xml:lang=\"en\"><body>{\"a\":1} &amp; \xE2\x98\xBA &lt;b&gt;</body></message>\n"
    "{urn:example}<thing xmlns=\"urn:example\" x:attr=\"v\"/>\n"
    "close\n";

TEST(StreamParser, WholeSession) {
  StreamParser p;
  ASSERT_TRUE(p.feed(kRecorded)) << p.error();
  EXPECT_EQ(describe(p), kExpected);
  EXPECT_TRUE(p.finish());
}

TEST(StreamParser, EverySplitPointGivesTheSameEvents) {
  for (std::size_t cut = 1; cut < kRecorded.size(); ++cut) {
    StreamParser p;
    std::string got;
    ASSERT_TRUE(p.feed(std::string_view(kRecorded).substr(0, cut))) << cut << ": " << p.error();
    got += describe(p);
    ASSERT_TRUE(p.feed(std::string_view(kRecorded).substr(cut))) << cut << ": " << p.error();
    got += describe(p);
    ASSERT_EQ(got, kExpected) << "split at " << cut;
  }
}

TEST(StreamParser, ByteByByte) {
  StreamParser p;
  std::string got;
  for (char ch : kRecorded) {
    ASSERT_TRUE(p.feed(std::string_view(&ch, 1))) << p.error();
    got += describe(p);
  }
  EXPECT_EQ(got, kExpected);
}

TEST(StreamParser, ResetStartsANewStream) {
  StreamParser p;
  ASSERT_TRUE(p.feed(std::string_view(kRecorded).substr(0, 200)));
  p.reset();
  ASSERT_TRUE(p.feed(kRecorded)) << p.error();
  EXPECT_EQ(describe(p), kExpected);
}

struct RefusedCase {
  const char* name;
  std::string bytes;  // after (or instead of) a stream header
  std::string error;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name, c.bytes);
}

const std::string kHeader =
    "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";

class StreamParserRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(StreamParserRefuses, WithItsErrorText) {
  const RefusedCase& tc = GetParam();
  StreamParser p(StreamParser::Limits{100, 3});
  EXPECT_FALSE(p.feed(tc.bytes));
  EXPECT_EQ(p.error(), tc.error);
  EXPECT_FALSE(p.feed("<more/>"));  // a failed stream stays failed
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamParserRefuses,
    ::testing::Values(
        RefusedCase{"doctype", "<!DOCTYPE stream>" + kHeader, "DOCTYPE not allowed in an XML stream"},
        RefusedCase{"billion_laughs",
                    "<?xml version='1.0'?><!DOCTYPE s [<!ENTITY a 'aaaa'><!ENTITY b '&a;&a;'>]>" + kHeader,
                    "DOCTYPE not allowed in an XML stream"},
        RefusedCase{"undefined_entity", kHeader + "<m>&a;</m>", "undefined entity"},
        RefusedCase{"comment", kHeader + "<m><!-- c --></m>", "comment not allowed in an XML stream"},
        RefusedCase{"pi", kHeader + "<?x y?>", "processing instruction not allowed in an XML stream"},
        RefusedCase{"mismatched", kHeader + "<a></b>", "mismatched tag"},
        RefusedCase{"not_a_stream", "<stream xmlns='jabber:client'>",
                    "expected <stream> in namespace http://etherx.jabber.org/streams, got <stream>"},
        RefusedCase{"too_deep", kHeader + "<a><b><c><d>", "elements nested deeper than 3"},
        RefusedCase{"too_big_complete", kHeader + "<a>" + std::string(100, 'x') + "</a>",
                    "element larger than 100 bytes"},
        RefusedCase{"too_big_open", kHeader + "<a>" + std::string(200, 'x'),
                    "element larger than 100 bytes"},
        RefusedCase{"junk_after_close", kHeader + "</stream:stream><a/>", "junk after document element"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamParser, LimitsCountEachElementOnItsOwn) {
  StreamParser p(StreamParser::Limits{100, 3});
  std::string many = kHeader;
  for (int i = 0; i < 50; ++i) many += "<a><b><c>" + std::string(40, 'x') + "</c></b></a> ";
  ASSERT_TRUE(p.feed(many)) << p.error();
  int elements = 0;
  while (p.has_event()) elements += p.pop_event().kind == StreamEvent::Kind::element;
  EXPECT_EQ(elements, 50);
}

TEST(StreamParser, EndOfInputInsideTheStreamIsUnexpected) {
  StreamParser p;
  ASSERT_TRUE(p.feed(kHeader + "<message><bo"));
  EXPECT_FALSE(p.finish());
  EXPECT_EQ(p.error(), "unexpected EOF");
}

}  // namespace
}  // namespace fleetsim::xmpp
