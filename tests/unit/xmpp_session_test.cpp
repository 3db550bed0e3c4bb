// Pure session decisions: features, SASL PLAIN encoding, error conditions, IQ error replies,
// subscription approvals.
#include <gtest/gtest.h>

#include "support/case_print.hpp"
#include "xmpp/session.hpp"
#include "xmpp/stream_parser.hpp"

namespace fleetsim::xmpp {
namespace {

// Wraps the fragment in a stream header that is never closed, as on a live connection. The header
// also supplies context: an unprefixed name such as <message/> inherits jabber:client, and the
// stream: prefix resolves. The first event belongs to the header and is dropped, so the second one
// carries the fragment's element.
Element parse_one(const std::string& xml) {
  StreamParser p;
  p.feed("<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>" +
         xml);
  EXPECT_FALSE(p.failed()) << p.error();
  p.pop_event();
  EXPECT_TRUE(p.has_event());
  // EXPECT_TRUE does not leave the function, so this guard keeps a missing event from being
  // popped. The caller then gets a default Element and its own checks still run.
  return p.has_event() ? p.pop_event().element : Element();
}

TEST(XmppSession, StreamHeaderIsExact) {
  EXPECT_EQ(stream_header("example.org"),
            "<?xml version='1.0'?><stream:stream to=\"example.org\" xmlns=\"jabber:client\" "
            "xmlns:stream=\"http://etherx.jabber.org/streams\" version=\"1.0\">");
  // The attribute is delimited by double quotes, so a raw quote in the domain would end it early.
  EXPECT_NE(stream_header("a\"b").find("to=\"a&quot;b\" "), std::string::npos);
}

TEST(XmppSession, FeaturesByNamespace) {
  Features f = parse_features(parse_one(
      "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
      "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>SCRAM-SHA-1</mechanism>"
      "<mechanism>PLAIN</mechanism></mechanisms>"
      "<bind xmlns='urn:other'/><session "
      "xmlns='urn:ietf:params:xml:ns:xmpp-session'><optional/></session>"
      "</stream:features>"));
  EXPECT_TRUE(f.starttls);
  // Vector equality also checks order, so the mechanisms must stay in the order the server listed
  // them.
  EXPECT_EQ(f.mechanisms, (std::vector<std::string>{"SCRAM-SHA-1", "PLAIN"}));
  EXPECT_FALSE(f.bind);  // a <bind/> in another namespace is not resource binding
  EXPECT_TRUE(f.session);
  EXPECT_EQ(bracket_list(f.mechanisms), "[SCRAM-SHA-1 PLAIN]");
  EXPECT_EQ(bracket_list({}), "[]");
}

TEST(XmppSession, Base64MatchesRfc4648Vectors) {
  // Three input bytes become four characters. One leftover byte gives two characters and "==", two
  // give three and "=". The last row needs the explicit length because its final byte is NUL. Its
  // bytes FF FE 00 split into the 6-bit values 63, 63, 56 and 0, hence "//4A", which also covers
  // bytes above 0x7F.
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [in, out] : vectors) EXPECT_EQ(base64_encode(in), out) << in;
  // SASL PLAIN joins an empty authorization identity, the user and the password with NUL bytes.
  // Here that is 1 + 4 + 1 + 6 = 12 bytes, so 16 characters without padding.
  EXPECT_EQ(plain_credentials("user", "secret"), "AHMyIYPRs7KhncL7");
}

TEST(XmppSession, ErrorConditionSkipsText) {
  // <text> comes first here, so simply taking the first child's name would return "text".
  EXPECT_EQ(
      error_condition(parse_one("<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><text>no</text>"
                                "<not-authorized/></failure>")),
      "not-authorized");
  EXPECT_EQ(error_condition(parse_one("<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>")),
            "undefined-condition");
}

TEST(XmppSession, IqIdsAreLowercaseHex) {
  EXPECT_EQ(iq_id(1), "1");
  // Ten is the smallest value that tells hex from decimal, and it fixes the letter case too.
  EXPECT_EQ(iq_id(10), "a");
  EXPECT_EQ(iq_id(255), "ff");
}

// The name becomes part of the generated test name, so it must be unique and hold only letters,
// digits and underscores.
struct ClassifyCase {
  const char* name;
  std::string xml;
  Received kind;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as ClassifyCase.
void PrintTo(const ClassifyCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name, c.xml);
}

// The leading :: matters, because inside fleetsim a plain testing:: would find fleetsim::testing
// first.
class XmppClassify : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(XmppClassify, Kind) {
  EXPECT_EQ(classify(parse_one(GetParam().xml)), GetParam().kind) << GetParam().xml;
}

// For an iq the type attribute decides: get and set are requests, while result and error are
// ignored. An xmlns on the element itself overrides the default inherited from the wrapper, which
// is why the foreign message is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmppClassify,
    ::testing::Values(ClassifyCase{"message", "<message/>", Received::message},
                      ClassifyCase{"iq_get", "<iq type='get' id='1'/>", Received::iq_request},
                      ClassifyCase{"iq_set", "<iq type='set' id='1'/>", Received::iq_request},
                      ClassifyCase{"iq_result", "<iq type='result' id='1'/>", Received::ignored},
                      ClassifyCase{"iq_error", "<iq type='error' id='1'/>", Received::ignored},
                      ClassifyCase{"presence", "<presence/>", Received::ignored},
                      ClassifyCase{"message_in_other_namespace", "<message xmlns='urn:other'/>",
                                   Received::ignored},
                      ClassifyCase{"stream_error", "<stream:error><conflict/></stream:error>",
                                   Received::stream_error}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The comparison is on exact text, so attribute order counts. Each attribute keeps its position
// while from and to trade names: "type id from to" comes back as "type id to from", and "from id
// type" as "to id type". The original child precedes the error element.
TEST(XmppSession, IqErrorReplySwapsAddressesAndKeepsTheChild) {
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"<iq type='get' id='v1' from='a@x/r' to='b@x/s'><query xmlns='jabber:iq:version'/></iq>",
       "<iq type=\"error\" id=\"v1\" to=\"a@x/r\" from=\"b@x/s\"><query "
       "xmlns=\"jabber:iq:version\"/>"
       "<error code=\"501\" type=\"cancel\"><feature-not-implemented "
       "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></iq>"},
      // From the server itself: no "to" on the request, so no "from" on the answer.
      {"<iq from='x' id='p' type='set'><ping xmlns='urn:xmpp:ping'/></iq>",
       "<iq to=\"x\" id=\"p\" type=\"error\"><ping xmlns=\"urn:xmpp:ping\"/>"
       "<error code=\"501\" type=\"cancel\"><feature-not-implemented "
       "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></iq>"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_xml(iq_error_reply(parse_one(c.request))), c.reply);
}

// The type match is case-sensitive, and both the element name and its namespace must fit. The
// reply carries only type and to, so the id and status of full_sender do not reappear. In the
// escaped row the parser decodes the entities and the reply has to encode them again.
TEST(XmppSession, SubscriptionApprovalAnswersOnlyASubscribeWithASender) {
  struct Case {
    const char* name;
    std::string stanza;
    std::string approval;  // empty: no answer
  } cases[] = {
      {"bare_sender", "<presence type='subscribe' from='control@localhost'/>",
       "<presence type=\"subscribed\" to=\"control@localhost\"/>"},
      // The address goes back as the request carried it; attribute text escaped.
      {"full_sender",
       "<presence from='c@x/res' type='subscribe' id='s1'><status>hi</status></presence>",
       "<presence type=\"subscribed\" to=\"c@x/res\"/>"},
      {"escaped", "<presence type='subscribe' from='a&amp;b&quot;&lt;&gt;c@x'/>",
       "<presence type=\"subscribed\" to=\"a&amp;b&quot;&lt;&gt;c@x\"/>"},
      {"no_sender", "<presence type='subscribe'/>", ""},
      {"empty_sender", "<presence type='subscribe' from=''/>", ""},
      {"available", "<presence from='c@x'/>", ""},
      {"subscribed", "<presence type='subscribed' from='c@x'/>", ""},
      {"unsubscribe", "<presence type='unsubscribe' from='c@x'/>", ""},
      {"probe", "<presence type='probe' from='c@x'/>", ""},
      {"unavailable", "<presence type='unavailable' from='c@x'/>", ""},
      {"type_in_other_case", "<presence type='Subscribe' from='c@x'/>", ""},
      {"message", "<message type='subscribe' from='c@x'/>", ""},
      {"other_namespace", "<presence xmlns='urn:example' type='subscribe' from='c@x'/>", ""},
  };
  // Most rows expect an empty string, so the row name is what identifies a failure.
  for (const auto& c : cases)
    EXPECT_EQ(subscription_approval(parse_one(c.stanza)), c.approval) << c.name;
}

}  // namespace
}  // namespace fleetsim::xmpp
