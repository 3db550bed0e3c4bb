// In-band registration without a server: the request bytes and what each error answer stands for.
#include <gtest/gtest.h>

#include "xmpp/registration.hpp"
#include "xmpp/stream_parser.hpp"

namespace fleetsim::xmpp {
namespace {

// Checks the account-registration helpers on strings alone: the requests are compared byte for
// byte, and server answers are written as XML, read by a StreamParser and handed to the helpers as
// elements. The function here puts the answer behind a stream header, because the parser takes
// stanzas only inside a stream, and pops the header's own event first so that the next one is the
// answer. If the parser yields nothing more, the expectation fails and an empty Element goes back,
// so the caller still runs to its end.
Element parse_one(const std::string& xml) {
  StreamParser p;
  p.feed("<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>" +
         xml);
  EXPECT_FALSE(p.failed()) << p.error();
  p.pop_event();
  EXPECT_TRUE(p.has_event());
  return p.has_event() ? p.pop_event().element : Element();
}

TEST(Registration, RequestsAreExact) {
  EXPECT_EQ(registration_fields_request("reg1"),
            "<iq type=\"get\" id=\"reg1\"><query xmlns=\"jabber:iq:register\"/></iq>");
  // The password holds the characters that matter to markup: &, < and > come out as references,
  // while both quotes stay as they are because they delimit nothing in element text.
  EXPECT_EQ(registration_request("reg2", "display00001", "a<b&c>]]>\"'"),
            "<iq type=\"set\" id=\"reg2\"><query "
            "xmlns=\"jabber:iq:register\"><username>display00001</username>"
            "<password>a&lt;b&amp;c&gt;]]&gt;\"'</password></query></iq>");
  EXPECT_EQ(
      removal_request("rm1"),
      "<iq type=\"set\" id=\"rm1\"><query xmlns=\"jabber:iq:register\"><remove/></query></iq>");
}

TEST(Registration, FeatureByNamespace) {
  EXPECT_TRUE(offers_registration(
      parse_one("<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"
                "<register xmlns='http://jabber.org/features/iq-register'/></stream:features>")));
  // The same element name in the namespace of the query, not of the feature: a match on the name
  // alone would wrongly succeed here.
  EXPECT_FALSE(offers_registration(
      parse_one("<stream:features><register xmlns='jabber:iq:register'/></stream:features>")));
  EXPECT_FALSE(offers_registration(parse_one("<stream:features/>")));
}

TEST(Registration, ErrorAnswersByCondition) {
  const struct {
    const char* condition;
    const char* text;  // the server's <text/>, or null
    AccountOutcome outcome;
    // The wording for the outcome, then in brackets the condition and, if the server sent a text,
    // a colon and that text.
    const char* reason;
  } cases[] = {
      {"conflict", "The requested username already exists.", AccountOutcome::exists,
       "the account exists already (conflict: The requested username already exists.)"},
      {"not-allowed", nullptr, AccountOutcome::refused,
       "registration refused by the server (not-allowed)"},
      {"forbidden", "Your IP address is not allowlisted", AccountOutcome::refused,
       "registration refused by the server (forbidden: Your IP address is not allowlisted)"},
      {"service-unavailable", nullptr, AccountOutcome::refused,
       "registration refused by the server (service-unavailable)"},
      {"feature-not-implemented", nullptr, AccountOutcome::refused,
       "registration refused by the server (feature-not-implemented)"},
      {"registration-required", nullptr, AccountOutcome::refused,
       "registration refused by the server (registration-required)"},
      {"policy-violation", "Too many registrations", AccountOutcome::throttled,
       "registration throttled by the server (policy-violation: Too many registrations)"},
      {"resource-constraint", nullptr, AccountOutcome::throttled,
       "registration throttled by the server (resource-constraint)"},
      // A form's complaints come one per line; the reason stays on one.
      {"not-acceptable", "Username: Required value missing\nPassword: Required value missing",
       AccountOutcome::failed,
       "registration failed (not-acceptable: Username: Required value missing Password: Required "
       "value missing)"},
      {"internal-server-error", nullptr, AccountOutcome::failed,
       "registration failed (internal-server-error)"},
  };
  for (const auto& c : cases) {
    // The type is cancel in each row, so it cannot be what tells the outcomes apart. Condition and
    // text go in unescaped, so the table's strings must hold no markup of their own.
    std::string xml = "<iq type='error' id='reg2'><error type='cancel'><" +
                      std::string(c.condition) + " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>";
    if (c.text != nullptr)
      xml += "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>" + std::string(c.text) + "</text>";
    xml += "</error></iq>";
    AccountResult r = registration_error(parse_one(xml), "registration");
    EXPECT_EQ(r.outcome, c.outcome) << c.condition;
    EXPECT_EQ(r.reason, c.reason) << c.condition;
  }
  // Without an <error/> child there is no condition to read: the outcome is failed, and
  // undefined-condition stands in its place.
  AccountResult r = registration_error(parse_one("<iq type='error' id='x'/>"), "removal");
  EXPECT_EQ(r.outcome, AccountOutcome::failed);
  EXPECT_EQ(r.reason, "removal failed (undefined-condition)");
}

}  // namespace
}  // namespace fleetsim::xmpp
