// The XMPP client against the scripted fake server: exact bytes, failures, reception, keepalive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "support/case_print.hpp"
#include "support/fake_xmpp_server.hpp"
#include "xmpp/client.hpp"

namespace fleetsim::xmpp {
namespace {

using testing::FakeConnection;
using testing::FakeXmppServer;
using testing::kServerHeader;
using namespace std::chrono_literals;

// The client sends this same header three times in a full login: on the bare connection, again
// inside TLS, and again after the authentication succeeded.
const std::string kHeader =
    "<?xml version='1.0'?><stream:stream to=\"localhost\" xmlns=\"jabber:client\" "
    "xmlns:stream=\"http://etherx.jabber.org/streams\" version=\"1.0\">";
// Matches the end of the stream tag but not the XML declaration, which has its version in single
// quotes. Scripts wait for it to know the whole header has arrived.
constexpr std::string_view kHeaderEnd = "version=\"1.0\">";
const std::string kStartTls = "<starttls xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>";
// base64("\0user\0secret")
const std::string kAuth =
    "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">AHVzZXIAc2VjcmV0</auth>";
// What the traffic log must show in place of kAuth: the same element with its content replaced by
// eight asterisks, whatever the content's length.
const std::string kMaskedAuth =
    "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">********</auth>";
// The client numbers its own requests from 1, so the bind is 1 and the session request 2. Scripted
// answers have to carry the matching id.
const std::string kBind =
    "<iq type=\"set\" id=\"1\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"/></iq>";
const std::string kSession =
    "<iq type=\"set\" id=\"2\"><session xmlns=\"urn:ietf:params:xml:ns:xmpp-session\"/></iq>";

// One client on a loop run by the test thread, with its traffic log and
// error callback captured. Every wait is bounded.
class Harness {
 public:
  // Only prepares settings and router; the client is made in connect(), so a test can still change
  // both in between.
  explicit Harness(std::uint16_t port) {
    settings_.host = "localhost";
    settings_.port = port;
    settings_.domain = "localhost";
    settings_.jid = "user@localhost";
    settings_.password = "secret";
    Error err;
    settings_.tls = TlsContext::create(testing::test_certificate().cert_file, err);
    // Blocks are kept apart, not joined, so a test can check that each write gave one block. The
    // lock is there because some tests use the client from other threads too.
    settings_.traffic_sink = [this](std::string_view block) {
      std::lock_guard lock(mutex_);
      traffic_.emplace_back(block);
    };
    router_ = std::make_shared<Router>();
  }

  // Changes belong before connect(), which hands these settings to Client::create.
  ClientSettings& settings() { return settings_; }
  Router& router() { return *router_; }
  asio::io_context& context() { return context_; }
  std::shared_ptr<Client>& client() { return client_; }

  // Creates the client and runs the loop until the attempt ends. Once this returns the loop stands
  // still: the client reads, writes and fires timers only while a later run_until() or poll() runs
  // it.
  Error connect() {
    Error err;
    client_ = Client::create(
        context_.get_executor(), settings_, router_,
        [this](const Error& e) {
          std::lock_guard lock(mutex_);
          errors_.push_back(e.message());
        },
        err);
    // Creation refused the settings, so there is no client to start and err says why.
    if (!client_) return err;
    std::optional<Error> result;
    // The completion handler runs inside run_until() below, on this same thread, so result needs
    // no lock.
    asio::co_spawn(context_, client_->connect(),
                   [&](std::exception_ptr, Error e) { result = std::move(e); });
    run_until([&] { return result.has_value(); });
    // An empty result means the 10 s ran out; the "test:" text sets this apart from the client's
    // own set-up timeout.
    return result.value_or(Error(errc::setup_timeout, "test: connect did not finish"));
  }

  // Runs the loop until `done` holds or 10 s have passed.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    // The condition is tested before the deadline, so one that already holds gives true whatever
    // the limit. A condition that is always false simply runs the loop for the given time, which
    // tests use to catch late reports.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // An io_context that ran out of work counts as stopped and would run nothing more until
      // restarted, even with new handlers posted.
      context_.restart();
      // At most 20 ms per turn, so a condition that changes on the server's thread, without any
      // event on this loop, is still noticed soon.
      context_.run_one_for(20ms);
    }
    return true;
  }

  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  // Returns a copy, so callers can walk through it without holding the lock.
  std::vector<std::string> traffic() {
    std::lock_guard lock(mutex_);
    return traffic_;
  }
  // The bytes of every block of one direction, concatenated.
  std::string traffic_of(std::string_view direction) {
    std::string out;
    for (const auto& block : traffic()) {
      std::string prefix = std::string(direction) + ":\n";
      // A match at position 0 is a prefix test. The cut drops the prefix and the two line feeds
      // that end a block: "SEND:\n<presence/>\n\n" has 19 characters, so 19 - 6 - 2 = 11 are taken
      // from position 6, just <presence/>.
      if (block.rfind(prefix, 0) == 0)
        out += block.substr(prefix.size(), block.size() - prefix.size() - 2);
    }
    return out;
  }

 private:
  // Declared first and so destroyed last, after client_ has been released.
  asio::io_context context_{1};
  ClientSettings settings_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<Client> client_;
  std::mutex mutex_;
  std::vector<std::string> traffic_;
  std::vector<std::string> errors_;
};

// Checks one login from both ends: the server's record of the bytes, and the client's own log of
// them. The two differ in the auth element alone.
TEST(XmppClientLogin, TlsLoginSendsExactBytesAndMasksTheAuthInTheLog) {
  std::string received, sent;
  FakeXmppServer server([&](FakeConnection& c) {
    EXPECT_TRUE(testing::serve_login(c));
    received = c.received();
    sent = c.sent();
  });
  Harness h(server.port());
  Error err = h.connect();
  ASSERT_FALSE(err) << err.message();
  // The loop is not running here, so the server can finish only if the final <presence/> had
  // already left when connect() returned.
  ASSERT_TRUE(server.wait_done());
  // The stream starts over after STARTTLS and after the authentication, which is why the header
  // appears three times.
  EXPECT_EQ(received,
            kHeader + kStartTls + kHeader + kAuth + kHeader + kBind + kSession + "<presence/>");
  EXPECT_EQ(h.client()->bound_jid().full(), "user@localhost/r1");

  // One block per write, plain XML on both sides of STARTTLS, the auth masked.
  std::vector<std::string> sends;
  // Only the outgoing blocks are picked, in order, so a write split in two or two writes logged as
  // one would both show in the comparison.
  for (const auto& block : h.traffic()) {
    if (block.rfind("SEND:\n", 0) == 0) sends.push_back(block);
  }
  std::vector<std::string> expected;
  // The same sequence as the bytes above, with kMaskedAuth in place of kAuth, each wrapped as a
  // log block.
  for (const std::string& w : {kHeader, kStartTls, kHeader, kMaskedAuth, kHeader, kBind, kSession,
                               std::string("<presence/>")}) {
    expected.push_back("SEND:\n" + w + "\n\n");
  }
  EXPECT_EQ(sends, expected);
  // sent is what the server wrote before encryption, so equality shows that the log has the
  // decrypted text, complete and in order.
  EXPECT_EQ(h.traffic_of("RECV"), sent);  // no TLS bytes in the log
  // Only the server's close, once its script is done, may have been reported.
  for (const auto& e : h.errors()) EXPECT_EQ(e, "NextStart unexpected EOF");
}

TEST(XmppClientLogin, NoSessionRequestWhenTheFeatureIsNotListed) {
  std::string received;
  FakeXmppServer server([&](FakeConnection& c) {
    testing::LoginScript script;
    // The bind features then come without the session feature, and the client must go from the
    // bind result straight to its presence.
    script.session_feature = false;
    EXPECT_TRUE(testing::serve_login(c, script));
    received = c.received();
  });
  Harness h(server.port());
  ASSERT_FALSE(h.connect());
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(received, kHeader + kStartTls + kHeader + kAuth + kHeader + kBind + "<presence/>");
}

// One server without STARTTLS, met with the setting off and on.
struct UnencryptedCase {
  const char* name;
  bool allow;
  const char* error;  // empty: login succeeds
};

void PrintTo(const UnencryptedCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name);
}

class XmppClientUnencrypted : public ::testing::TestWithParam<UnencryptedCase> {};

TEST_P(XmppClientUnencrypted, FollowsTheSetting) {
  const UnencryptedCase& tc = GetParam();
  std::string received;
  bool eof = false;
  FakeXmppServer server([&](FakeConnection& c) {
    testing::LoginScript script;
    script.tls = false;
    // Allowed, the normal login script runs to its end. Refused, the server offers PLAIN without
    // STARTTLS and waits for the client to leave, so a client that sent its password anyway would
    // have it in received.
    if (tc.allow) {
      EXPECT_TRUE(testing::serve_login(c, script));
    } else {
      c.read_until(kHeaderEnd);
      c.write(kServerHeader);
      c.write(testing::sasl_features("<mechanism>PLAIN</mechanism>"));
      c.read_until("</stream:stream>");
      c.write("</stream:stream>");
      eof = c.wait_for_eof();
    }
    received = c.received();
  });
  Harness h(server.port());
  h.settings().allow_unencrypted = tc.allow;
  Error err = h.connect();
  // Reached with the loop standing still, so in the refused case the client must have closed its
  // socket before connect() returned for the server to see the end.
  ASSERT_TRUE(server.wait_done());
  if (tc.allow) {
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(received, kHeader + kAuth + kHeader + kBind + kSession + "<presence/>");
  } else {
    EXPECT_EQ(err.message(), tc.error);
    // The code is checked apart from the text, so a caller can tell this refusal from other
    // failures without comparing messages.
    EXPECT_EQ(err.code, make_error_code(errc::unencrypted_refused));
    EXPECT_EQ(received, kHeader + "</stream:stream>");  // the password never left
    EXPECT_TRUE(eof);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XmppClientUnencrypted,
    ::testing::Values(
        UnencryptedCase{"refused_by_default", false,
                        "server does not offer STARTTLS; refusing to log in without encryption "
                        "(set ALLOW_UNENCRYPTED_LOGIN=true to allow it)"},
        UnencryptedCase{"allowed", true, ""}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A failed set-up: the server plays `steps` (wait for a marker, then write),
// then records whether the client closed its stream and the connection.
struct SetupFailureCase {
  const char* name;
  // Part of the case because some failures lie in the header itself, such as a DOCTYPE or an
  // oversized attribute.
  std::string header;                                      // the server's stream header
  // An empty marker means the bytes follow at once, without waiting for the client.
  std::vector<std::pair<std::string, std::string>> steps;  // marker to read, bytes to write
  std::string error;                                       // the attempt's text
  // True where the stream itself was still readable, as with a refused login or a timeout. False
  // where the XML could not be parsed or accepted, or the connection was gone: then the client
  // just closes the socket.
  bool closing_tag;                                        // the client sends </stream:stream>
  bool server_drops = false;                               // the server closes after the steps
  bool auth_sent = false;                                  // the attempt got as far as <auth/>
};

void PrintTo(const SetupFailureCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name, c.error);
}

class XmppClientSetupFailure : public ::testing::TestWithParam<SetupFailureCase> {};

TEST_P(XmppClientSetupFailure, EndsTheAttemptWithItsText) {
  const SetupFailureCase& tc = GetParam();
  std::string received;
  bool closing = false, eof = false;
  FakeXmppServer server([&](FakeConnection& c) {
    c.read_until(kHeaderEnd);
    c.write(tc.header);
    for (const auto& [marker, bytes] : tc.steps) {
      if (!marker.empty()) c.read_until(marker);
      c.write(bytes);
    }
    // Returns before the records below are made, so the checks on them are skipped for this case.
    if (tc.server_drops) {
      c.close();
      return;
    }
    // Empty if the client closes without the tag. The 3 s limit is well above the 300 ms set-up
    // limit, so a client that first has to time out is still heard.
    closing = !c.read_until("</stream:stream>", 3s).empty();
    c.write("</stream:stream>");
    eof = c.wait_for_eof();
    received = c.received();
  });
  Harness h(server.port());
  // Lets the scripts reach authentication and bind over the bare connection, with no TLS steps in
  // between.
  h.settings().allow_unencrypted = true;
  h.settings().setup_timeout = 300ms;
  Error err = h.connect();
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(err.message(), tc.error);
  if (!tc.server_drops) {
    EXPECT_EQ(closing, tc.closing_tag);
    EXPECT_TRUE(eof) << "the client left the connection open";
    // Guards both ways: a case refused before authentication must not have sent the password, and
    // one that failed later must have got that far.
    EXPECT_EQ(received.find("<auth") != std::string::npos, tc.auth_sent) << received;
  }
  EXPECT_TRUE(h.errors().empty());  // set-up failures are returned, not called back
}

const std::string kSasl = testing::sasl_features("<mechanism>PLAIN</mechanism>");

// The size cases pass their limits by a known amount: (1 << 20) + 10 = 1048586 characters of text
// against 1048576 bytes, and an id of 70000 against 65536 for the header. In wrong_password the
// <text> comes before the condition, so the error must take its reason from the condition and not
// from the first child. The parser's failures, and a lost connection, start with "NextStart".
INSTANTIATE_TEST_SUITE_P(
    Cases, XmppClientSetupFailure,
    ::testing::Values(
        SetupFailureCase{
            "plain_not_listed",
            std::string(kServerHeader),
            {{"", testing::sasl_features("<mechanism>SCRAM-SHA-1</mechanism>"
                                         "<mechanism>DIGEST-MD5</mechanism>")}},
            "no matching authentication ([PLAIN]) supported by server: [SCRAM-SHA-1 DIGEST-MD5]",
            true},
        SetupFailureCase{"no_mechanisms",
                         std::string(kServerHeader),
                         {{"", "<stream:features/>"}},
                         "no matching authentication ([PLAIN]) supported by server: []",
                         true},
        SetupFailureCase{"wrong_password",
                         std::string(kServerHeader),
                         {{"", kSasl},
                          {"</auth>",
                           "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                           "<text>bad</text><not-authorized/></failure>"}},
                         "auth failure: not-authorized",
                         true,
                         false,
                         true},
        SetupFailureCase{"starttls_refused",
                         std::string(kServerHeader),
                         {{"", std::string(testing::kStartTlsFeatures)},
                          {"/>", "<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"}},
                         "STARTTLS failed: refused by server",
                         true},
        SetupFailureCase{
            "stream_error",
            std::string(kServerHeader),
            {{"",
              "<stream:error><host-unknown xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
              "</stream:error>"}},
            "stream error: host-unknown",
            true},
        SetupFailureCase{
            "bind_error",
            std::string(kServerHeader),
            {{"", kSasl},
             {"</auth>", "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"},
             {std::string(kHeaderEnd), std::string(kServerHeader) + testing::bind_features(true)},
             {"</iq>",
              "<iq type='error' id='1'><error type='cancel'><not-allowed "
              "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"}},
            "bind failure: not-allowed",
            true,
            false,
            true},
        SetupFailureCase{
            "silence", std::string(kServerHeader), {}, "session set-up timed out", true},
        SetupFailureCase{"malformed",
                         std::string(kServerHeader),
                         {{"", "<stream:features><a></b>"}},
                         "NextStart mismatched tag",
                         false},
        SetupFailureCase{
            "doctype",
            "<?xml version='1.0'?><!DOCTYPE stream:stream><stream:stream xmlns='jabber:client' "
            "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>",
            {},
            "NextStart DOCTYPE not allowed in an XML stream",
            false},
        SetupFailureCase{
            "entity_declaration",
            "<?xml version='1.0'?><!DOCTYPE s [<!ENTITY big 'boom'>]><stream:stream "
            "xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>",
            {},
            "NextStart DOCTYPE not allowed in an XML stream",
            false},
        SetupFailureCase{"undefined_entity",
                         std::string(kServerHeader),
                         {{"", "<stream:features>&big;</stream:features>"}},
                         "NextStart undefined entity",
                         false},
        SetupFailureCase{"comment",
                         std::string(kServerHeader),
                         {{"", "<!-- hello -->"}},
                         "NextStart comment not allowed in an XML stream",
                         false},
        SetupFailureCase{"processing_instruction",
                         std::string(kServerHeader),
                         {{"", "<?php x?>"}},
                         "NextStart processing instruction not allowed in an XML stream",
                         false},
        SetupFailureCase{"oversized",
                         std::string(kServerHeader),
                         {{"", "<stream:features><x>" + std::string((1 << 20) + 10, 'a') + "</x>"}},
                         "NextStart element larger than 1048576 bytes",
                         false},
        SetupFailureCase{"too_deep",
                         std::string(kServerHeader),
                         {{"",
                           [] {
                             std::string s;
                             // 65 tags opened and none closed, one more than the 64 the error text
                             // names.
                             for (int i = 0; i < 65; ++i) s += "<a>";
                             return s;
                           }()}},
                         "NextStart elements nested deeper than 64",
                         false},
        SetupFailureCase{"header_too_large",
                         "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                         "xmlns:stream='http://etherx.jabber.org/streams' id='" +
                             std::string(70000, 'i') + "'>",
                         {{"", "<stream:features/>"}},
                         "NextStart stream header larger than 65536 bytes",
                         false},
        SetupFailureCase{
            "not_a_stream",
            "<?xml version='1.0'?><html>",
            {},
            "NextStart expected <stream> in namespace http://etherx.jabber.org/streams, got <html>",
            false},
        SetupFailureCase{"server_drops",
                         std::string(kServerHeader),
                         {},
                         "NextStart unexpected EOF",
                         false,
                         true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(XmppClientConnect, UnreachableServerFailsWithoutSetUp) {
  // A port nobody listens on: bind one, note it, close it.
  std::uint16_t port;
  {
    // Used only for its port number. The inner scope destroys it before the client tries to
    // connect.
    FakeXmppServer probe([](FakeConnection&) {}, 0);
    port = probe.port();
  }
  Harness h(port);
  Error err = h.connect();
  // Only the start is fixed: what follows the address is the system's own error text. Position 0
  // means the message begins with it.
  EXPECT_EQ(err.message().rfind("connect to localhost:" + std::to_string(port) + ": ", 0), 0u)
      << err.message();
  // Nothing was sent or received, so the log must not show a header that never left.
  EXPECT_TRUE(h.traffic().empty());
}

// The server's certificate and the one the client trusts are chosen separately, so a case can
// break the name check or the trust check alone.
struct CertificateCase {
  const char* name;
  const char* server_cert;   // name in the certificate the server shows
  const char* trusted_cert;  // name of the certificate the client trusts
  const char* error;
};

void PrintTo(const CertificateCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name, c.error);
}

class XmppClientCertificate : public ::testing::TestWithParam<CertificateCase> {};

TEST_P(XmppClientCertificate, IsRefusedWithoutFallBack) {
  const CertificateCase& tc = GetParam();
  std::string received;
  FakeXmppServer server(
      [&](FakeConnection& c) {
        c.read_until(kHeaderEnd);
        c.write(kServerHeader);
        c.write(testing::kStartTlsFeatures);
        c.read_until("/>");
        c.write("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
        // The result is not looked at, as the handshake is meant to fail from the client's side.
        // The script goes on to wait for the client to hang up.
        c.start_tls();
        c.wait_for_eof();
        received = c.received();
      },
      1, tc.server_cert);
  Harness h(server.port());
  Error tls_err;
  // Replaces the context made by the harness, which trusts the default test certificate. It has to
  // happen before connect() creates the client.
  h.settings().tls =
      TlsContext::create(testing::test_certificate(tc.trusted_cert).cert_file, tls_err);
  Error err = h.connect();
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(err.message(), tc.error);
  // Rules out both a second try in the clear and an <auth/> sent despite the failure.
  EXPECT_EQ(received, kHeader + kStartTls);  // nothing after the failed handshake
}

// In other_name the client trusts the very certificate shown, so only the host name localhost is
// wrong. In untrusted the name is right and only the trust is missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmppClientCertificate,
    ::testing::Values(
        CertificateCase{"other_name", "other.example", "other.example",
                        "TLS handshake failed: certificate verify failed: hostname mismatch"},
        CertificateCase{
            "untrusted", "localhost", "other.example",
            "TLS handshake failed: certificate verify failed: self-signed certificate"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// After a login: the server sends `bytes`; the client reports `error` once.
struct ReceiveFailureCase {
  const char* name;
  std::string bytes;
  std::string error;
  // Expected answer to the failure: a closing tag after a stream error or the server's own close,
  // none after XML the parser rejected.
  bool closing_tag;
  bool drop = false;  // the server closes the connection instead of writing
};

void PrintTo(const ReceiveFailureCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name, c.bytes);
}

class XmppClientReceiveFailure : public ::testing::TestWithParam<ReceiveFailureCase> {};

TEST_P(XmppClientReceiveFailure, IsReportedOnceAndEndsTheSession) {
  const ReceiveFailureCase& tc = GetParam();
  std::atomic<bool> closing{false};
  FakeXmppServer server([&](FakeConnection& c) {
    if (!testing::serve_login(c)) return;
    // The login is over, so returning here is a connection lost in the middle of a session,
    // without a closing tag.
    if (tc.drop) return;  // the connection closes with the script
    c.write(tc.bytes);
    // Empty, and so false, when the client drops the connection without saying goodbye or says
    // nothing for 2 s.
    closing = !c.read_until("</stream:stream>", 2s).empty();
    c.wait_for_eof(2s);
  });
  Harness h(server.port());
  ASSERT_FALSE(h.connect());
  // The loop runs until the server has seen the end, so the client's close is observed.
  ASSERT_TRUE(h.run_until([&] { return server.wait_done(0ms); }));
  h.run_until([] { return false; }, 100ms);  // a second report would show up here
  // Comparing the whole list checks the text and the count together: a failure reported by both
  // the reading and the writing side would give two entries.
  EXPECT_EQ(h.errors(), std::vector<std::string>{tc.error});
  if (!tc.drop) {
    EXPECT_EQ(closing.load(), tc.closing_tag);
  }
  // The ended session must refuse new stanzas at once, with the same code as after a close() by
  // the user.
  std::error_code ec = h.client()->send(Element("presence"));
  EXPECT_EQ(ec, make_error_code(errc::connection_closed));
  EXPECT_EQ(ec.message(), "connection closed");
}

// The oversized body is (1 << 20) + 1 = 1048577 characters, past the limit before its tags are
// counted. In malformed, </message> arrives while <body> is still open. The client answers
// server_closes_stream with its own closing tag but still reports it as an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmppClientReceiveFailure,
    ::testing::Values(
        ReceiveFailureCase{
            "conflict",
            "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
            "<text xmlns='urn:ietf:params:xml:ns:xmpp-streams'>Replaced</text></stream:error>",
            "stream error: conflict", true},
        ReceiveFailureCase{"server_drops", "", "NextStart unexpected EOF", false, true},
        ReceiveFailureCase{"server_closes_stream", "</stream:stream>",
                           "NextStart stream closed by server", true},
        ReceiveFailureCase{"malformed", "<message><body>x</message>", "NextStart mismatched tag",
                           false},
        ReceiveFailureCase{"comment", "<message><!-- x --></message>",
                           "NextStart comment not allowed in an XML stream", false},
        ReceiveFailureCase{"entity", "<message><body>&lol;</body></message>",
                           "NextStart undefined entity", false},
        ReceiveFailureCase{
            "oversized", "<message><body>" + std::string((1 << 20) + 1, 'x') + "</body></message>",
            "NextStart element larger than 1048576 bytes", false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(XmppClientReception, AnswersIqRequestsAndIgnoresTheRest) {
  std::string answer;
  FakeXmppServer server([&](FakeConnection& c) {
    if (!testing::serve_login(c)) return;
    // Five elements in one write, of which only the last asks for an answer. Results and errors
    // must never be answered, or two clients could keep replying to each other.
    c.write(
        "<presence from='ctl@localhost/x'/><iq type='result' id='9'/>"
        "<iq type='error' id='8'/><r xmlns='urn:xmpp:sm:3'/>"
        "<iq type='get' id='v1' from='ctl@localhost/x' to='user@localhost/r1' xml:lang='en'>"
        "<query xmlns='jabber:iq:version'/></iq>");
    // Returns all that was read up to the first </iq>, so a reply to one of the earlier elements
    // would stand in front of the expected answer.
    answer = c.read_until("</iq>");
  });
  Harness h(server.port());
  ASSERT_FALSE(h.connect());
  ASSERT_TRUE(h.run_until([&] { return server.wait_done(0ms); }));
  // The answer swaps to and from, keeps the id and xml:lang, and repeats the query ahead of the
  // error.
  EXPECT_EQ(
      answer,
      "<iq type=\"error\" id=\"v1\" to=\"ctl@localhost/x\" from=\"user@localhost/r1\" "
      "xml:lang=\"en\">"
      "<query xmlns=\"jabber:iq:version\"/><error code=\"501\" type=\"cancel\">"
      "<feature-not-implemented xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></iq>");
  // The ignored stanzas end nothing; only the server's close, once its script
  // is done, may already have been reported.
  for (const auto& e : h.errors()) EXPECT_EQ(e, "NextStart unexpected EOF");
}

// A burst that arrives at once and is then followed by nothing: the client
// must take all of it, also when it is more than one read takes, since only
// new bytes make the socket report itself readable again.
struct BurstCase {
  const char* name;
  bool tls;
  // 3 requests make about 6 KB, 200 about 400 KB, which is the difference between the one-read and
  // the several-reads cases.
  std::size_t requests;  // IQ requests of about 2 KB each, written at once
};

void PrintTo(const BurstCase& c, std::ostream* os) { ::fleetsim::testing::print_case(os, c.name); }

class XmppClientBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(XmppClientBurst, EveryRequestOfABurstIsAnsweredWithoutMoreInput) {
  const BurstCase& tc = GetParam();
  std::size_t answered = 0;
  FakeXmppServer server([&](FakeConnection& c) {
    testing::LoginScript script;
    script.tls = tc.tls;
    if (!testing::serve_login(c, script)) return;
    const std::string pad(2000, 'p');
    std::string burst;
    for (std::size_t i = 0; i < tc.requests; ++i) {
      burst += "<iq type='get' id='b" + std::to_string(i) + "'><query xmlns='urn:x:pad'>" + pad +
               "</query></iq>";
    }
    // One write for the whole burst. The server sends nothing after it, so a client that left
    // bytes unhandled would get no new event to wake it.
    c.write(burst);
    for (; answered < tc.requests; ++answered) {
      // An empty read means no answer came for 5 s; answered then stays below the number of
      // requests and the check after the run fails.
      if (c.read_until("</iq>", 5s).empty()) break;
    }
  });
  Harness h(server.port());
  // The cases without TLS would otherwise be refused before the login.
  h.settings().allow_unencrypted = !tc.tls;
  // Replaces the recording sink, as the log of a large burst is of no use here.
  h.settings().traffic_sink = [](std::string_view) {};
  ASSERT_FALSE(h.connect());
  ASSERT_TRUE(h.run_until([&] { return server.wait_done(0ms); }, 30s));
  EXPECT_EQ(answered, tc.requests);
  for (const auto& e : h.errors()) EXPECT_EQ(e, "NextStart unexpected EOF");
}

INSTANTIATE_TEST_SUITE_P(Cases, XmppClientBurst,
                         ::testing::Values(BurstCase{"plain_one_read", false, 3},
                                           BurstCase{"plain_several_reads", false, 200},
                                           BurstCase{"tls_one_read", true, 3},
                                           BurstCase{"tls_several_reads", true, 200}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Subscription requests after the login: only with the setting, and only a
// subscribe that names its sender, is answered; the IQ behind them marks the
// end, so what the server read before its answer is all the client sent.
struct SubscriptionCase {
  const char* name;
  // Passed on to accept_subscriptions, the setting under test.
  bool accept;
  std::string sent;  // what the server reads after the login
};

void PrintTo(const SubscriptionCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name);
}

class XmppClientSubscriptions : public ::testing::TestWithParam<SubscriptionCase> {};

TEST_P(XmppClientSubscriptions, ApprovesASubscribeOnlyWhenAsked) {
  const SubscriptionCase& tc = GetParam();
  std::string after_login;
  FakeXmppServer server([&](FakeConnection& c) {
    if (!testing::serve_login(c)) return;
    // The first subscribe has no sender and so nobody to answer. The second has an escaped & in
    // its address, which must come back escaped in the approval. The unsubscribe, the probe and
    // the plain presence get no reply with either setting.
    c.write(
        "<presence type='subscribe'/>"
        "<presence type='subscribe' from='ctl&amp;co@localhost'/>"
        "<presence type='unsubscribe' from='ctl@localhost'/>"
        "<presence type='probe' from='ctl@localhost'/>"
        "<presence from='ctl@localhost/x'><show>chat</show></presence>"
        "<iq type='get' id='end' from='ctl@localhost/x'><ping xmlns='urn:xmpp:ping'/></iq>");
    after_login = c.read_until("</iq>");
  });
  Harness h(server.port());
  h.settings().accept_subscriptions = tc.accept;
  ASSERT_FALSE(h.connect());
  ASSERT_TRUE(h.run_until([&] { return server.wait_done(0ms); }));
  // An exact match, so a stray reply to any of the other presences fails the case, as does an
  // approval sent after the IQ's answer.
  EXPECT_EQ(after_login, tc.sent);
  // Through the normal send path: the traffic log has one block per stanza.
  const std::string approval =
      "SEND:\n<presence type=\"subscribed\" to=\"ctl&amp;co@localhost\"/>\n\n";
  const auto traffic = h.traffic();
  // Counts blocks equal to the approval as a whole, so one joined with another stanza in a single
  // block would not be found.
  EXPECT_EQ(std::count(traffic.begin(), traffic.end(), approval), tc.accept ? 1 : 0);
  for (const auto& e : h.errors()) EXPECT_EQ(e, "NextStart unexpected EOF");
}

// Has no from attribute because the request had no to: the client does not fill in its own
// address.
const std::string kPingError =
    "<iq type=\"error\" id=\"end\" to=\"ctl@localhost/x\"><ping xmlns=\"urn:xmpp:ping\"/>"
    "<error code=\"501\" type=\"cancel\"><feature-not-implemented "
    "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></iq>";

INSTANTIATE_TEST_SUITE_P(
    Cases, XmppClientSubscriptions,
    ::testing::Values(SubscriptionCase{"off_by_default", false, kPingError},
                      SubscriptionCase{
                          "accepted", true,
                          "<presence type=\"subscribed\" to=\"ctl&amp;co@localhost\"/>" +
                              kPingError}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(XmppClientReception, KeepsWorkingAcrossAKeyUpdate) {
  // The server renews its keys and asks the client to renew its own, which
  // OpenSSL does with the client's next write: the answer below only decrypts
  // when both sides changed keys in step.
  std::string answer;
  FakeXmppServer server([&](FakeConnection& c) {
    // If the login or the key update fails the script ends here, and the empty answer then fails
    // the comparison.
    if (!testing::serve_login(c) || !c.request_key_update()) return;
    c.write(
        "<iq type='get' id='k1' from='ctl@localhost/x'><query xmlns='jabber:iq:version'/></iq>");
    answer = c.read_until("</iq>");
  });
  Harness h(server.port());
  ASSERT_FALSE(h.connect());
  ASSERT_TRUE(h.run_until([&] { return server.wait_done(0ms); }));
  EXPECT_EQ(
      answer,
      "<iq type=\"error\" id=\"k1\" to=\"ctl@localhost/x\"><query xmlns=\"jabber:iq:version\"/>"
      "<error code=\"501\" type=\"cancel\">"
      "<feature-not-implemented xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></iq>");
  for (const auto& e : h.errors()) EXPECT_EQ(e, "NextStart unexpected EOF");
}

TEST(XmppClientReception, MessagesReachTheRouterWithTheClientAsSender) {
  std::string reply;
  FakeXmppServer server([&](FakeConnection& c) {
    if (!testing::serve_login(c)) return;
    c.write("<message from='ctl@localhost/x' type='chat'><body>ping &amp; more</body></message>");
    reply = c.read_until("</message>");
  });
  Harness h(server.port());
  std::shared_ptr<Sender> seen;
  std::string body;
  // Registered before connect(), so no message can arrive while the router has no handler for it.
  h.router().handle("message", [&](const asio::any_io_executor&, std::shared_ptr<Sender> sender,
                                   const Element& stanza) {
    // Kept beyond the call to compare the sender with the client once the run is over.
    seen = sender;
    body = stanza.child_text("body");
    Element answer("message");
    answer.set_attr("to", std::string(stanza.attr("from")));
    answer.add_child(Element("body")).text = "pong";
    // Sends from within the handler, while the client is still busy with the incoming stanza. The
    // returned code is false when the stanza was accepted.
    EXPECT_FALSE(sender->send(answer));
  });
  ASSERT_FALSE(h.connect());
  ASSERT_TRUE(h.run_until([&] { return server.wait_done(0ms); }));
  // The handler gets the client itself as a Sender, so a reply goes out on the connection the
  // message came in on.
  EXPECT_EQ(seen.get(), static_cast<Sender*>(h.client().get()));
  // The body reaches the handler decoded: &amp; on the wire is a plain & here.
  EXPECT_EQ(body, "ping & more");
  EXPECT_EQ(reply, "<message to=\"ctl@localhost/x\"><body>pong</body></message>");
}

TEST(XmppClientSending, ConcurrentSendersEachStanzaArrivesWhole) {
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::string> arrived;
  FakeXmppServer server([&](FakeConnection& c) {
    if (!testing::serve_login(c)) return;
    // 8 * 200 = 1600 messages are expected; ok() ends the loop early when the connection is lost.
    for (int i = 0; i < kThreads * kPerThread && c.ok(); ++i)
      arrived.push_back(c.read_until("</message>"));
  });
  Harness h(server.port());
  ASSERT_FALSE(h.connect());
  // Builds the same stanza each time for the same t and i, so the check can rebuild what a thread
  // sent instead of recording it. Each thread has its own letter, and the body runs from 100
  // characters at i % 7 = 0 to 3100 at 6, so mixed or cut stanzas cannot pass as whole ones.
  auto stanza = [](int t, int i) {
    Element m("message");
    m.set_attr("to", "ctl@localhost");
    m.set_attr("id", std::to_string(t) + "-" + std::to_string(i));
    m.add_child(Element("body")).text =
        std::string(100 + (i % 7) * 500, static_cast<char>('a' + t));
    return m;
  };
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs; the rest outlives the
    // threads, which are joined below.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (h.client()->send(stanza(t, i))) ++failures;
      }
    });
  }
  // The senders only hand over stanzas; the writing happens on this thread, which has to keep the
  // loop running until the server has them all.
  ASSERT_TRUE(h.run_until([&] { return server.wait_done(0ms); }, 20s));
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(arrived.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // next[k] is the number of the stanza due from thread k. With next = {3, 0, ...} the arrival
  // must be stanza 3 of thread 0, stanza 0 of thread 1, and so on; a match moves that thread's
  // number up by one.
  std::vector<int> next(kThreads, 0);  // each thread's stanzas whole and in its order
  for (const auto& a : arrived) {
    int t = -1;
    for (int k = 0; k < kThreads && t < 0; ++k) {
      if (a == to_xml(stanza(k, next[k]))) t = k;
    }
    // Also protects the next line, where a t of -1 would index outside the vector.
    ASSERT_GE(t, 0) << "not a whole stanza in order: " << a.substr(0, 80);
    ++next[t];
  }
}

TEST(XmppClientKeepalive, SendsALineFeedEachIntervalOutsideTheLog) {
  std::vector<std::string> beats;
  std::chrono::steady_clock::time_point up, first;
  FakeXmppServer server([&](FakeConnection& c) {
    if (!testing::serve_login(c)) return;
    // Taken by the server once it has read the login, possibly a little after the client began its
    // interval.
    up = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      // Gives everything up to the line feed, so a beat is exactly "\n" only if the client sent
      // nothing else in between.
      beats.push_back(c.read_until("\n", 2s));
      if (i == 0) first = std::chrono::steady_clock::now();
    }
  });
  Harness h(server.port());
  // The check below asks for 150 ms, not 200: the two times are taken on the server's side, so the
  // measured gap can be shorter than the interval.
  h.settings().keepalive_interval = 200ms;
  ASSERT_FALSE(h.connect());
  ASSERT_TRUE(h.run_until([&] { return server.wait_done(0ms); }));
  EXPECT_EQ(beats, (std::vector<std::string>{"\n", "\n", "\n"}));
  // The first beat waits a whole interval (a lower bound only; no upper bound is timed).
  EXPECT_GE(first - up, 150ms);
  // This is how a logged keepalive would look: the prefix, the line feed itself, then the two that
  // end a block.
  for (const auto& block : h.traffic()) EXPECT_NE(block, "SEND:\n\n\n\n");
}

TEST(XmppClientKeepalive, KeepsItsIntervalWhileStanzasFlow) {
  // Stanzas leave all the time, so the writer is nearly always busy; the
  // keepalives still come, each a whole interval after the one before, and
  // the stanzas arrive whole and in order between them.
  std::string stream;
  std::vector<std::chrono::steady_clock::time_point> beats;
  // Set by the server's thread after the third beat, or when one fails to come, to stop the
  // sender's loop.
  std::atomic<bool> done{false};
  FakeXmppServer server([&](FakeConnection& c) {
    if (!testing::serve_login(c)) return;
    for (int i = 0; i < 3; ++i) {
      // Returns the stanzas since the last beat with the line feed at their end. Joined, these
      // pieces make up the whole stream after the login.
      std::string got = c.read_until("\n", 3s);
      if (got.empty()) break;
      beats.push_back(std::chrono::steady_clock::now());
      stream += got;
    }
    done = true;
  });
  Harness h(server.port());
  h.settings().keepalive_interval = 200ms;
  ASSERT_FALSE(h.connect());
  std::atomic<int> sent{0};
  std::thread sender([&] {
    // About one stanza every 2 ms until the server has its beats; the cap of 2000 ends the thread
    // even if done is never set.
    for (int i = 0; !done && i < 2000; ++i) {
      Element m("message");
      m.set_attr("id", std::to_string(i));
      // Counts up to the last accepted stanza: after id 41 was taken it is 42.
      if (!h.client()->send(m)) sent = i + 1;
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(h.run_until([&] { return server.wait_done(0ms); }));
  sender.join();
  ASSERT_EQ(beats.size(), 3u);
  for (std::size_t i = 1; i < beats.size(); ++i) EXPECT_GE(beats[i] - beats[i - 1], 150ms);
  // Between the beats: the messages in order, each whole.
  std::string expected;
  int n = 0;
  // Walks through the stream: a line feed is skipped, anything else must be message number n in
  // full, which moves the position past it. A line feed inside a stanza, or a lost or repeated
  // stanza, stops the walk with a mismatch.
  for (std::size_t at = 0; at < stream.size();) {
    if (stream[at] == '\n') {
      ++at;
      continue;
    }
    const std::string m = "<message id=\"" + std::to_string(n) + "\"/>";
    ASSERT_EQ(stream.compare(at, m.size(), m), 0) << "at " << at << " of " << stream;
    at += m.size();
    ++n;
  }
  // Shows that stanzas really flowed between the beats; with an idle writer the test would prove
  // nothing.
  EXPECT_GT(n, 10);
  EXPECT_LE(n, sent.load());
}

// A second client on the same loop as a harness's, logged in to its own server.
std::shared_ptr<Client> connect_beside(Harness& h, std::uint16_t port,
                                       std::vector<std::string>& errors) {
  // Starts from the harness's settings, so both clients share host, account and TLS context and
  // differ in port and sink.
  ClientSettings s = h.settings();
  s.port = port;
  s.traffic_sink = [](std::string_view) {};
  Error err;
  auto client = Client::create(
      h.context().get_executor(), s, std::make_shared<Router>(),
      [&errors](const Error& e) { errors.push_back(e.message()); }, err);
  if (!client) return nullptr;
  std::optional<Error> result;
  asio::co_spawn(h.context(), client->connect(),
                 [&](std::exception_ptr, Error e) { result = std::move(e); });
  // Runs the loop shared with the harness, so the harness's own client makes progress during this
  // login too.
  h.run_until([&] { return result.has_value(); });
  // Needs both a finished attempt and an Error that is not set; a timeout and a failed login both
  // give null.
  return result && !*result ? client : nullptr;
}

TEST(XmppClientClose, SendsTheClosingTagAfterWhatIsQueuedThenClosesWithoutAReport) {
  std::string received;
  bool eof = false;
  FakeXmppServer server([&](FakeConnection& c) {
    if (!testing::serve_login(c)) return;
    eof = c.wait_for_eof();
    received = c.received();
  });
  Harness h(server.port());
  ASSERT_FALSE(h.connect());
  // The loop stands still here, so none of these can have been written when close() is called: the
  // closing tag has to queue up behind all three.
  for (int i = 0; i < 3; ++i) {
    Element m("message");
    m.set_attr("id", std::to_string(i));
    ASSERT_FALSE(h.client()->send(m));
  }
  // The join holds up the very thread that runs the loop, so close() must return without waiting
  // for the loop to do anything.
  std::thread([&] { h.client()->close(); }).join();  // any thread
  ASSERT_TRUE(h.run_until([&] { return server.wait_done(0ms); }));
  EXPECT_TRUE(eof) << "the socket was not closed";
  ASSERT_NE(received.find("<presence/>"), std::string::npos);
  // Cuts away the login, whose last element is <presence/>. The three messages must follow in the
  // order of the sends, with the tag at the very end.
  EXPECT_EQ(received.substr(received.find("<presence/>")),
            "<presence/><message id=\"0\"/><message id=\"1\"/><message id=\"2\"/></stream:stream>");
  // The tag is logged like any other write, and nothing is logged after it.
  EXPECT_EQ(h.traffic().back(), "SEND:\n</stream:stream>\n\n");
  EXPECT_TRUE(h.errors().empty());
  EXPECT_EQ(h.client()->send(Element("presence")), make_error_code(errc::connection_closed));
}

TEST(XmppClientClose, DoesNothingWhenTheSessionIsNotUp) {
  // Before connect: nothing is posted and the client stays unconnected.
  {
    // The port is never used, since this client does not connect.
    Harness h(1);
    Error err;
    auto client = Client::create(h.context().get_executor(), h.settings(),
                                 std::make_shared<Router>(), nullptr, err);
    ASSERT_TRUE(client);
    client->close();
    // poll() returns the number of handlers it ran, so 0 shows that close() left no work on the
    // loop.
    EXPECT_EQ(h.context().poll(), 0u);
    // The code is not_connected, not connection_closed: a close() before connect must not mark the
    // client as ended.
    EXPECT_EQ(client->send(Element("presence")), make_error_code(errc::not_connected));
  }
  // After the server ended the session: no second closing tag, no second report.
  std::string received;
  FakeXmppServer server([&](FakeConnection& c) {
    if (!testing::serve_login(c)) return;
    c.write("</stream:stream>");
    c.wait_for_eof();
    received = c.received();
  });
  Harness h(server.port());
  ASSERT_FALSE(h.connect());
  // Waits for the report first, so that both calls below meet a session the client already knows
  // has ended.
  ASSERT_TRUE(h.run_until([&] { return !h.errors().empty(); }));
  h.client()->close();
  h.client()->close();
  ASSERT_TRUE(h.run_until([&] { return server.wait_done(0ms); }));
  // Gives a second report or a second tag time to appear before the two checks.
  h.run_until([] { return false; }, 100ms);
  EXPECT_EQ(h.errors(), std::vector<std::string>{"NextStart stream closed by server"});
  // One tag only, the client's answer to the server's; neither close() added another.
  EXPECT_EQ(received.substr(received.find("<presence/>")), "<presence/></stream:stream>");
}

TEST(XmppClientSending, AServerThatStopsReadingEndsThatSessionOnceItsQueueIsFull) {
  std::atomic<bool> release{false};
  bool eof = false;
  FakeXmppServer server([&](FakeConnection& c) {
    if (!testing::serve_login(c)) return;
    // Holds the connection open without reading for up to 10 s, or until the test sets release, so
    // the client's writes have nowhere to go.
    for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(5ms);  // reads nothing
    // Reads what had piled up and reaches the end only if the client closed its socket.
    eof = c.wait_for_eof();
  });
  // A display of another server on the same loop, answering all along.
  std::string beside_got;
  FakeXmppServer other([&](FakeConnection& c) {
    if (!testing::serve_login(c)) return;
    beside_got = c.read_until("\"beside\"/>");
    c.wait_for_eof();  // the test closes it
  });
  Harness h(server.port());
  ASSERT_FALSE(h.connect());
  std::vector<std::string> beside_errors;
  // Connected before the flood starts, on the same loop, so it shares the thread with the client
  // that is about to be blocked.
  std::shared_ptr<Client> beside = connect_beside(h, other.port(), beside_errors);
  ASSERT_TRUE(beside);

  Element m("message");
  m.set_attr("to", "ctl@localhost");
  m.add_child(Element("body")).text = std::string(1000, 'x');
  // Kernel buffers on loopback take a few MiB; then the queue fills up to
  // its bound. Far more than both is sent.
  std::size_t sent = 0;
  std::error_code ec;
  // Sends in batches of 200, then lets the loop write what it can. Only accepted stanzas are
  // counted, and the limit of 100000, about 100 MB, ends the loop should the queue have no bound.
  while (!ec && sent < 100000) {
    for (int i = 0; i < 200 && !(ec = h.client()->send(m)); ++i) ++sent;
    // Needed before poll(), which would do nothing on a loop that stopped for lack of work.
    h.context().restart();
    h.context().poll();
  }
  h.run_until([] { return false; }, 50ms);
  // Must come before the waits for the servers, or this one would sleep out its 10 s first.
  release = true;
  EXPECT_EQ(ec, make_error_code(errc::connection_closed))
      << "the session took " << sent << " stanzas";
  // Exactly one report, although many sends may have met the full queue.
  EXPECT_EQ(h.errors(), std::vector<std::string>{"send queue full"});
  // The other display never noticed.
  Element ping("message");
  ping.set_attr("id", "beside");
  // Sent only after the first session ended, so its arrival shows that the loop and the other
  // client came through unharmed.
  ASSERT_FALSE(beside->send(ping));
  ASSERT_TRUE(h.run_until([&] { return server.wait_done(0ms); }));
  // The other server waits for the end of its connection, so without this its script would not
  // finish here.
  beside->close();
  ASSERT_TRUE(h.run_until([&] { return other.wait_done(0ms); }));
  EXPECT_TRUE(eof) << "the ended session's socket stayed open";
  EXPECT_EQ(beside_got, "<message id=\"beside\"/>");
  EXPECT_TRUE(beside_errors.empty());
}

// On the client's own loop (a reply whose delay has ended) a stanza is
// handled within send(): an idle writer writes it before send() returns,
// and once the socket takes no more, the stanza past the queue's bound ends
// the session then and there, so the next send already fails.
TEST(XmppClientSending, OnItsOwnLoopAStanzaIsWrittenOrRefusedWithinTheSend) {
  std::atomic<bool> release{false};
  bool eof = false;
  FakeXmppServer server([&](FakeConnection& c) {
    if (!testing::serve_login(c)) return;
    for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(5ms);  // reads nothing
    eof = c.wait_for_eof();
  });
  Harness h(server.port());
  ASSERT_FALSE(h.connect());
  Element m("message");
  m.set_attr("to", "ctl@localhost");
  m.add_child(Element("body")).text = std::string(1000, 'x');
  const std::string logged = to_xml(m);
  bool written_within = false;
  std::size_t accepted = 0;
  std::error_code refused;
  bool ran = false;
  // Posted so that the sends run on the loop's own thread, inside a handler. Until it returns the
  // loop can run nothing else, so whatever gets written is written by send() itself.
  asio::post(h.context(), [&] {
    // A failed assertion leaves only this lambda; ran then stays false and the wait below fails
    // the test.
    ASSERT_FALSE(h.client()->send(m));
    // Looked up right after send(), with no return to the loop in between, so a write put off
    // until later would not be in the log yet.
    written_within = h.traffic_of("SEND").find(logged) != std::string::npos;
    // Kernel buffers on loopback take a few MiB, then the queue fills up.
    for (std::size_t i = 0; i < 100000 && !refused; ++i) {
      // The first refusal ends the loop. Since no other handler can run meanwhile, the session
      // must have been ended inside one of these calls.
      refused = h.client()->send(m);
      if (!refused) ++accepted;
    }
    ran = true;
  });
  ASSERT_TRUE(h.run_until([&] { return ran; }));
  release = true;
  EXPECT_TRUE(written_within);
  // Stopping short of the limit shows that the queue is bounded even when the loop never gets a
  // turn to drain it.
  EXPECT_LT(accepted, 100000u);
  EXPECT_EQ(refused, make_error_code(errc::connection_closed));
  EXPECT_EQ(h.errors(), std::vector<std::string>{"send queue full"});
  ASSERT_TRUE(h.run_until([&] { return server.wait_done(0ms); }));
  EXPECT_TRUE(eof);
}

TEST(XmppClientReception, StopsReadingWhileItsRepliesWaitForTheSocketAndAnswersAllLater) {
  // The server sends IQ requests without reading the answers. The client
  // must stop reading once its answers wait for the socket, so the server's
  // own writes stall; once the server reads again, every complete request
  // written is answered once, and the session is still up.
  constexpr std::size_t kFloodCap = 256u << 20;
  std::size_t complete = 0;
  std::size_t flooded = 0;
  std::size_t answered = 0;
  FakeXmppServer server([&](FakeConnection& c) {
    testing::LoginScript script;
    script.tls = false;
    if (!testing::serve_login(c, script)) return;
    const std::string pad(2000, 'p');
    for (std::size_t i = 0; flooded < kFloodCap; ++i) {
      const std::string iq = "<iq type='get' id='q" + std::to_string(i) +
                             "'><query xmlns='urn:x:pad'>" + pad + "</query></iq>";
      // Returns how much went out within 300 ms. Less than the whole request means that the
      // buffers on both sides are full and the client has stopped reading; that last, partial
      // request is not counted as complete.
      const std::size_t n = c.write_within(iq, 300ms);
      flooded += n;
      if (n < iq.size()) break;  // the client stopped reading
      ++complete;
    }
    // 256 MiB went through without a stall, so the client never held back; there is no point in
    // collecting answers, and the check on flooded fails.
    if (flooded >= kFloodCap) return;
    // Reading frees the socket, which lets the client send its waiting answers and then go on with
    // the requests it had left unread.
    for (; answered < complete; ++answered) {
      if (c.read_until("</iq>", 5s).empty()) break;
    }
  });
  Harness h(server.port());
  h.settings().allow_unencrypted = true;
  // The recording sink would keep every request and answer of the flood in memory.
  h.settings().traffic_sink = [](std::string_view) {};
  ASSERT_FALSE(h.connect());
  ASSERT_TRUE(h.run_until([&] { return server.wait_done(0ms); }, 60s));
  EXPECT_LT(flooded, kFloodCap) << "the client read on while its answers could not be sent";
  // Without at least one complete request the comparison below would hold as 0 = 0.
  EXPECT_GT(complete, 0u);
  EXPECT_EQ(answered, complete);
  // Only the end of the server's script (its close) may be reported.
  for (const auto& e : h.errors()) EXPECT_EQ(e, "NextStart unexpected EOF");
}

// A client that was created but not connected refuses a stanza instead of keeping it for later,
// and says so with a code of its own.
TEST(XmppClientSending, BeforeConnectIsAnError) {
  Harness h(1);
  Error err;
  auto client = Client::create(h.context().get_executor(), h.settings(), std::make_shared<Router>(),
                               nullptr, err);
  ASSERT_TRUE(client);
  std::error_code ec = client->send(Element("presence"));
  EXPECT_EQ(ec, make_error_code(errc::not_connected));
}

struct CreateCase {
  const char* name;
  const char* jid;
  const char* password;
  // Whether creation succeeds; the test expects a client and no error, or an error and no client.
  bool ok;
};

void PrintTo(const CreateCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name, c.jid);
}

class XmppClientCreate : public ::testing::TestWithParam<CreateCase> {};

TEST_P(XmppClientCreate, ChecksAddressAndPasswordWithoutNetwork) {
  const CreateCase& tc = GetParam();
  asio::io_context context;
  ClientSettings s;
  s.host = "192.0.2.1";  // never contacted: creation does no I/O
  s.jid = tc.jid;
  s.password = tc.password;
  Error err;
  auto client = Client::create(context.get_executor(), s, std::make_shared<Router>(), nullptr, err);
  EXPECT_EQ(client != nullptr, tc.ok) << tc.jid;
  // Checked as well as the pointer, so a refusal without a reason, or a client returned along with
  // an error, fails too.
  EXPECT_EQ(static_cast<bool>(err), !tc.ok);
  EXPECT_EQ(context.poll(), 0u);  // nothing was started
}

// Each refused case has one thing wrong: an empty password, an empty or blank-containing part of
// the address, or a resource. The address must be the bare user@host, as the resource comes from
// the server's bind result.
INSTANTIATE_TEST_SUITE_P(Cases, XmppClientCreate,
                         ::testing::Values(CreateCase{"valid", "user@host", "pw", true},
                                           CreateCase{"empty_password", "user@host", "", false},
                                           CreateCase{"empty_local", "@host", "pw", false},
                                           CreateCase{"empty_domain", "user@", "pw", false},
                                           CreateCase{"blank_in_local", "us er@host", "pw", false},
                                           CreateCase{"with_resource", "user@host/res", "pw",
                                                      false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace fleetsim::xmpp
