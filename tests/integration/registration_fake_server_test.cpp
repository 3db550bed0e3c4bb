// One account's registration, login check and removal against the scripted fake server: exact bytes
// and outcomes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "support/case_print.hpp"
#include "support/fake_xmpp_server.hpp"
#include "xmpp/registration.hpp"

namespace fleetsim::xmpp {
namespace {

using testing::FakeConnection;
using testing::FakeXmppServer;
using testing::kServerHeader;
using namespace std::chrono_literals;

// Every byte counts here, down to the single quotes in the XML declaration and the double ones in
// the stream tag, because the test compares all that the server read with strings built from this
// one.
const std::string kHeader =
    "<?xml version='1.0'?><stream:stream to=\"localhost\" xmlns=\"jabber:client\" "
    "xmlns:stream=\"http://etherx.jabber.org/streams\" version=\"1.0\">";
// The tail of kHeader, used as the marker for a complete header. It must change together with
// kHeader, or the scripts wait for bytes that never come.
constexpr std::string_view kHeaderEnd = "version=\"1.0\">";
// Ends in the first "/>" the client sends, since kHeader has none; that is the marker the TLS part
// of the script waits for.
const std::string kStartTls = "<starttls xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>";
// The client asks for the form before it sends a password, and does so even where the features
// lack registration. The answer must carry the same id, reg1, as kFields and the error in
// "not_offered" do.
const std::string kFieldsRequest =
    "<iq type=\"get\" id=\"reg1\"><query xmlns=\"jabber:iq:register\"/></iq>";
const std::string kRegister =
    "<iq type=\"set\" id=\"reg2\"><query xmlns=\"jabber:iq:register\"><username>d1</username>"
    "<password>s3cret</password></query></iq>";
// base64("\0d1\0s3cret")
const std::string kAuth =
    "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">AGQxAHMzY3JldA==</auth>";
const std::string kBind =
    "<iq type=\"set\" id=\"b1\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"/></iq>";
// Names no account, because the server takes the one the stream is logged in as. Removal therefore
// has to authenticate and bind first, and a wrong password stops it before this is sent.
const std::string kRemove =
    "<iq type=\"set\" id=\"rm1\"><query xmlns=\"jabber:iq:register\"><remove/></query></iq>";
const std::string kClose = "</stream:stream>";

// PLAIN is the one mechanism offered. It involves no nonce, so the client's reply is the same on
// each run and kAuth can be a constant.
const std::string kPlain =
    "<mechanisms "
    "xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism></mechanisms>";
const std::string kRegisterFeature = "<register xmlns='http://jabber.org/features/iq-register'/>";
const std::string kFields =
    "<iq type='result' id='reg1'><query "
    "xmlns='jabber:iq:register'><instructions>Choose</instructions>"
    "<username/><password/></query></iq>";

std::string features(const std::string& inside) {
  return "<stream:features>" + inside + "</stream:features>";
}
// Builds the error reply to the request with this id. Condition and text go in unescaped, so they
// must not contain markup. The client's reason shows both: policy-violation with "Too many
// registrations" becomes "(policy-violation: Too many registrations)", and not-allowed without a
// text becomes "(not-allowed)".
std::string stanza_error(const std::string& id, const std::string& condition,
                         const std::string& text = {}) {
  std::string out = "<iq type='error' id='" + id + "'><error type='cancel'><" + condition +
                    " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>";
  if (!text.empty()) out += "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>" + text + "</text>";
  return out + "</error></iq>";
}

// One row of the table, filled by position, so a new field has to go in the same place in each
// row. The steps begin once the features are out and are taken in order: wait for the marker, then
// write the bytes. The reason is compared whole and is empty for done and exists.
struct ExchangeCase {
  const char* name;
  AccountAction action;
  bool tls;  // the server offers STARTTLS
  bool allow_unencrypted;
  std::string features;                                    // after TLS (or at once without it)
  std::vector<std::pair<std::string, std::string>> steps;  // marker to read, bytes to write
  AccountOutcome outcome;
  std::string reason;
  std::string received;  // every plain byte the server read
};

void PrintTo(const ExchangeCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name);
}

class AccountExchange : public ::testing::TestWithParam<ExchangeCase> {};

// The client coroutine runs on this thread's loop against the scripted server; the test then
// compares its outcome, its reason and the bytes it sent.
TEST_P(AccountExchange, SendsExactlyThisAndEndsSo) {
  const ExchangeCase& tc = GetParam();
  // Declared ahead of the server, whose script writes to both through references, so that they are
  // destroyed after it.
  std::string received;
  bool eof = false;
  FakeXmppServer server([&](FakeConnection& c) {
    c.read_until(kHeaderEnd);
    c.write(kServerHeader);
    if (tc.tls) {
      c.write(testing::kStartTlsFeatures);
      c.read_until("/>");
      c.write("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
      // A failed handshake leaves received empty and eof false, so the checks at the end fail
      // instead of the script waiting for more.
      if (!c.start_tls()) return;
      c.read_until(kHeaderEnd);
      c.write(kServerHeader);
    }
    c.write(tc.features);
    // The same marker may stand in successive steps. In "registered" the first "</iq>" closes the
    // fields request and gets kFields, the second closes kRegister and gets the empty result.
    for (const auto& [marker, bytes] : tc.steps) {
      c.read_until(marker);
      c.write(bytes);
    }
    // The client closes first: the script waits up to 3 s for its closing tag, returns one, and
    // then expects the connection itself to end.
    c.read_until(kClose, 3s);
    c.write(kClose);
    eof = c.wait_for_eof();
    received = c.received();
  });
  AccountSettings settings;
  settings.host = "localhost";
  settings.port = server.port();
  settings.username = "d1";
  settings.password = "s3cret";
  settings.allow_unencrypted = tc.allow_unencrypted;
  Error err;
  settings.tls = TlsContext::create(testing::test_certificate().cert_file, err);
  asio::io_context io(1);
  std::optional<AccountResult> result;
  asio::co_spawn(io, run_account_action(io.get_executor(), settings, tc.action),
                 [&](std::exception_ptr, AccountResult r) { result = std::move(r); });
  // Returns as soon as the loop has no work left; the 10 s are only the bound for a client that
  // hangs.
  io.run_for(10s);
  ASSERT_TRUE(result.has_value());
  // The script writes received and eof, so neither is looked at before it has finished.
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(result->outcome, tc.outcome);
  EXPECT_EQ(result->reason, tc.reason);
  // Comparing everything also shows what was not sent: in "no_tls_refused" only kHeader and kClose
  // may arrive, so neither a request nor a password got out.
  EXPECT_EQ(received, tc.received);
  EXPECT_TRUE(eof) << "the connection was left open";
}

// Built from constants defined above it in the same file, which C++ initialises in that order;
// moved further up it would read strings not yet constructed.
const std::string kTlsPrefix = kHeader + kStartTls + kHeader;

// The rows cover how the client sorts the server's answer to kRegister: a result is done, conflict
// leads to a login with the same password, policy-violation is throttled and not-allowed is
// refused. After a conflict the login decides between exists and failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountExchange,
    ::testing::Values(
        ExchangeCase{"registered",
                     AccountAction::register_account,
                     true,
                     false,
                     features(kPlain + kRegisterFeature),
                     {{"</iq>", kFields}, {"</iq>", "<iq type='result' id='reg2'/>"}},
                     AccountOutcome::done,
                     "",
                     kTlsPrefix + kFieldsRequest + kRegister + kClose},
        // An existing account is tried with the password on the same, still
        // unauthenticated stream.
        ExchangeCase{
            "exists_and_logs_in",
            AccountAction::register_account,
            true,
            false,
            features(kPlain + kRegisterFeature),
            {{"</iq>", kFields},
             {"</iq>", stanza_error("reg2", "conflict", "The requested username already exists.")},
             {"</auth>", "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"}},
            AccountOutcome::exists,
            "",
            kTlsPrefix + kFieldsRequest + kRegister + kAuth + kClose},
        ExchangeCase{
            "exists_with_another_password",
            AccountAction::register_account,
            true,
            false,
            features(kPlain + kRegisterFeature),
            {{"</iq>", kFields},
             {"</iq>", stanza_error("reg2", "conflict")},
             {"</auth>",
              "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>"}},
            AccountOutcome::failed,
            "exists already, and the password does not log in (auth failure: not-authorized)",
            kTlsPrefix + kFieldsRequest + kRegister + kAuth + kClose},
        // Not offered, and the fields request confirms it: the password never leaves.
        ExchangeCase{"not_offered",
                     AccountAction::register_account,
                     true,
                     false,
                     features(kPlain),
                     {{"</iq>", stanza_error("reg1", "service-unavailable")}},
                     AccountOutcome::refused,
                     "the server does not offer in-band registration (service-unavailable)",
                     kTlsPrefix + kFieldsRequest + kClose},
        // Or the server ends the stream at the request, as ejabberd does without mod_register.
        ExchangeCase{
            "not_offered_stream_ended",
            AccountAction::register_account,
            true,
            false,
            features(kPlain),
            {{"</iq>",
              "<stream:error><not-authorized xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
              "</stream:error>"}},
            AccountOutcome::refused,
            "the server does not offer in-band registration (stream error: not-authorized)",
            kTlsPrefix + kFieldsRequest + kClose},
        ExchangeCase{"not_allowed",
                     AccountAction::register_account,
                     true,
                     false,
                     features(kPlain + kRegisterFeature),
                     {{"</iq>", kFields}, {"</iq>", stanza_error("reg2", "not-allowed")}},
                     AccountOutcome::refused,
                     "registration refused by the server (not-allowed)",
                     kTlsPrefix + kFieldsRequest + kRegister + kClose},
        ExchangeCase{
            "throttled",
            AccountAction::register_account,
            true,
            false,
            features(kPlain + kRegisterFeature),
            {{"</iq>", kFields},
             {"</iq>", stanza_error("reg2", "policy-violation", "Too many registrations")}},
            AccountOutcome::throttled,
            "registration throttled by the server (policy-violation: Too many registrations)",
            kTlsPrefix + kFieldsRequest + kRegister + kClose},
        // Without STARTTLS the displays' rule holds: no password in the clear unless allowed.
        ExchangeCase{
            "no_tls_refused",
            AccountAction::register_account,
            false,
            false,
            features(kPlain + kRegisterFeature),
            {},
            AccountOutcome::failed,
            "server does not offer STARTTLS; refusing to send a password without encryption "
            "(set ALLOW_UNENCRYPTED_LOGIN=true to allow it)",
            kHeader + kClose},
        ExchangeCase{"no_tls_allowed",
                     AccountAction::register_account,
                     false,
                     true,
                     features(kPlain + kRegisterFeature),
                     {{"</iq>", kFields}, {"</iq>", "<iq type='result' id='reg2'/>"}},
                     AccountOutcome::done,
                     "",
                     kHeader + kFieldsRequest + kRegister + kClose},
        ExchangeCase{
            "removed",
            AccountAction::remove_account,
            true,
            false,
            features(kPlain),
            {{"</auth>", "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"},
             {std::string(kHeaderEnd), std::string(kServerHeader) + testing::bind_features(false)},
             {"</iq>", testing::bind_result("b1", "d1@localhost/r1")},
             {"</iq>", "<iq type='result' id='rm1'/>"}},
            AccountOutcome::done,
            "",
            kTlsPrefix + kAuth + kHeader + kBind + kRemove + kClose},
        ExchangeCase{
            "removal_not_allowed",
            AccountAction::remove_account,
            true,
            false,
            features(kPlain),
            {{"</auth>", "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"},
             {std::string(kHeaderEnd), std::string(kServerHeader) + testing::bind_features(false)},
             {"</iq>", testing::bind_result("b1", "d1@localhost/r1")},
             {"</iq>", stanza_error("rm1", "not-allowed")}},
            AccountOutcome::refused,
            "removal refused by the server (not-allowed)",
            kTlsPrefix + kAuth + kHeader + kBind + kRemove + kClose},
        ExchangeCase{
            "removal_wrong_password",
            AccountAction::remove_account,
            true,
            false,
            features(kPlain),
            {{"</auth>",
              "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>"}},
            AccountOutcome::failed,
            "auth failure: not-authorized",
            kTlsPrefix + kAuth + kClose},
        ExchangeCase{"log_in",
                     AccountAction::log_in,
                     true,
                     false,
                     features(kPlain),
                     {{"</auth>", "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"}},
                     AccountOutcome::done,
                     "",
                     kTlsPrefix + kAuth + kClose}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The server reads the header and says nothing more. The exchange limit has to end the attempt,
// and the close limit the wait for a closing tag that never comes.
TEST(AccountExchangeTimeouts, ASilentServerEndsTheAttempt) {
  FakeXmppServer server([&](FakeConnection& c) {
    c.read_until(kHeaderEnd);
    // Keeps the connection open until the client drops it, so that the outcome comes from the
    // client's timer and not from a lost connection.
    c.wait_for_eof(5s);
  });
  AccountSettings settings;
  settings.host = "localhost";
  settings.port = server.port();
  settings.username = "d1";
  settings.password = "s3cret";
  settings.exchange_timeout = 200ms;
  settings.close_timeout = 200ms;
  asio::io_context io(1);
  std::optional<AccountResult> result;
  asio::co_spawn(io,
                 run_account_action(io.get_executor(), settings, AccountAction::register_account),
                 [&](std::exception_ptr, AccountResult r) { result = std::move(r); });
  io.run_for(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->outcome, AccountOutcome::failed);
  EXPECT_EQ(result->reason, "timed out waiting for the server");
  EXPECT_TRUE(server.wait_done());
}

// Address lookups run on the first loop that needed one; a later loop must
// not use that loop once it is gone (each server here has a port of its own,
// so each connect looks its address up). The first loop lives on the heap,
// so that the second cannot take its place at the same address.
TEST(AccountExchangeLoops, ALaterLoopConnectsAfterTheFirstIsGone) {
  // Makes one attempt on the given loop against a server that lives only for this call, and
  // returns an empty optional if the attempt did not end in time.
  auto log_in_once = [](asio::io_context& io) {
    FakeXmppServer server([&](FakeConnection& c) {
      c.read_until(kHeaderEnd);
      c.write(kServerHeader);
      c.write(features(kPlain));
      c.read_until(kClose, 3s);
      c.write(kClose);
      c.wait_for_eof();
    });
    AccountSettings settings;
    settings.host = "localhost";
    settings.port = server.port();
    settings.username = "d1";
    settings.password = "s3cret";
    std::optional<AccountResult> result;
    asio::co_spawn(io, run_account_action(io.get_executor(), settings, AccountAction::log_in),
                   [&](std::exception_ptr, AccountResult r) { result = std::move(r); });
    io.run_for(5s);
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a lambda
    // that returns one.
    EXPECT_TRUE(server.wait_done());
    return result;
  };
  auto first = std::make_unique<asio::io_context>(1);
  std::optional<AccountResult> result = log_in_once(*first);
  // The order is the point: the first loop must be destroyed before the second attempt starts, so
  // that anything still tied to it would show.
  first.reset();
  ASSERT_TRUE(result.has_value());
  asio::io_context second(1);
  result = log_in_once(second);
  ASSERT_TRUE(result.has_value());
  // No STARTTLS offered: refused before any password, after a real connect.
  EXPECT_EQ(result->reason.rfind("server does not offer STARTTLS", 0), 0u) << result->reason;
}

}  // namespace
}  // namespace fleetsim::xmpp
