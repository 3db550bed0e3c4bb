// The XMPP client against a real, throwaway Prosody on loopback: login, refusals, conflict, round
// trips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "support/case_print.hpp"
#include "support/prosody_server.hpp"
#include "xmpp/client.hpp"

namespace fleetsim::xmpp {
namespace {

using namespace std::chrono_literals;
using testing::ProsodyOptions;
using testing::ProsodyServer;

// Clients of one test on one loop run by the test thread; every wait is bounded.
class Fleet {
 public:
  // The test and the callbacks share one of these per client; errors and traffic are filled from
  // callbacks under mutex_, so read them through errors() and received() while the client is live.
  struct Display {
    std::shared_ptr<Client> client;
    std::shared_ptr<Router> router = std::make_shared<Router>();
    std::vector<std::string> errors;
    std::vector<std::string> traffic;
  };

  Display& add(std::uint16_t port, const std::string& user, const std::string& password,
               std::shared_ptr<TlsContext> tls = nullptr) {
    auto d = std::make_unique<Display>();
    settings_.host = "localhost";
    settings_.port = port;
    settings_.domain = "localhost";
    settings_.jid = user + "@localhost";
    settings_.password = password;
    settings_.tls = std::move(tls);
    // The sink outlives this call, so it captures a plain pointer to the heap object instead of
    // the local unique_ptr, which is moved away below.
    Display* raw = d.get();
    settings_.traffic_sink = [this, raw](std::string_view block) {
      std::lock_guard lock(mutex_);
      raw->traffic.emplace_back(block);
    };
    displays_.push_back(std::move(d));
    return *raw;
  }

  // Drives the whole login before returning. A failed create() returns its own error at once,
  // without touching the loop.
  Error connect(Display& d) {
    Error err;
    d.client = Client::create(
        context_.get_executor(), settings_, d.router,
        [this, &d](const Error& e) {
          std::lock_guard lock(mutex_);
          d.errors.push_back(e.message());
        },
        err);
    if (!d.client) return err;
    // An empty optional means the coroutine has not finished, which a default Error could not
    // express because it stands for success. After 20 s without a result the caller gets
    // setup_timeout.
    std::optional<Error> result;
    asio::co_spawn(context_, d.client->connect(), [&](std::exception_ptr, Error e) { result = e; });
    run_until([&] { return result.has_value(); }, 20s);
    return result.value_or(Error(errc::setup_timeout, "test: connect did not finish"));
  }

  // The condition is tested before the first wait, so one that already holds returns true without
  // running a handler. It is also tested once more after the last handler, before the deadline is
  // looked at.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!locked(done)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // A context that has run out of work stays stopped, and run_one_for() would then return at
      // once for good; restart() clears that state.
      context_.restart();
      // The short slice lets the deadline be checked even when nothing happens: with a 10 s limit
      // an idle loop overruns by about 20 ms at most.
      context_.run_one_for(20ms);
    }
    return true;
  }

  // Returns a copy, so the caller can compare it after the lock is gone.
  std::vector<std::string> errors(Display& d) {
    std::lock_guard lock(mutex_);
    return d.errors;
  }
  std::string received(Display& d) {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& b : d.traffic) {
      // rfind with position 0 is a prefix test, so blocks of any other kind are left out. The
      // marker line stays in the result, which means that text split over two blocks is not found
      // by a plain find().
      if (b.rfind("RECV:\n", 0) == 0) out += b;
    }
    return out;
  }

 private:
  bool locked(const std::function<bool()>& done) { return done(); }

  // Declared first and therefore destroyed last: the clients held by displays_ were created on its
  // executor.
  asio::io_context context_{1};
  ClientSettings settings_;
  // Held by pointer so that a Display keeps its address when the vector grows; tests keep the
  // reference from add() across further add() calls, and the callbacks capture it too.
  std::vector<std::unique_ptr<Display>> displays_;
  std::mutex mutex_;
};

// One Prosody for the suite; its CA is trusted the way production trusts
// roots: through SSL_CERT_FILE and the process-wide default context.
class XmppClientProsody : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ProsodyOptions options;
    options.accounts = {{"display1", "secret1"}, {"control", "secret2"}};
    // On failure this is null and why_not_ carries the reason that SetUp() prints. Ownership
    // passes to the raw static pointer until TearDownTestSuite() deletes it.
    server_ = ProsodyServer::start(options, &why_not_).release();
    // Set before any test of this suite connects, and overwrites a value already in the
    // environment.
    if (server_ != nullptr) ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A skip here also keeps the test body from running, so the bodies may use server_ without a
  // null check.
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "no Prosody: " << why_not_;
  }

  static ProsodyServer* server_;
  static std::string why_not_;
  // gtest builds a new fixture for each test, so clients and loop are fresh every time while the
  // server is shared.
  Fleet fleet_;
};
ProsodyServer* XmppClientProsody::server_ = nullptr;
std::string XmppClientProsody::why_not_;

TEST_F(XmppClientProsody, FullLoginOverTls) {
  auto& d = fleet_.add(server_->port(), "display1", "secret1");
  Error err = fleet_.connect(d);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(d.client->bound_jid().bare(), "display1@localhost");
  // The client cannot ask for a resource, so a non-empty one shows that the server's bind answer
  // was taken over.
  EXPECT_FALSE(d.client->bound_jid().resource.empty());
  const std::string log = fleet_.received(d);
  // These three are the server's answers in login order: STARTTLS accepted, SASL accepted, and the
  // reply to the second iq.
  EXPECT_NE(log.find("<proceed"), std::string::npos);
  EXPECT_NE(log.find("<success"), std::string::npos);
  EXPECT_NE(log.find("id='2'"), std::string::npos) << "session answered";
  EXPECT_TRUE(fleet_.errors(d).empty());
}

TEST_F(XmppClientProsody, WrongPasswordIsNotAuthorized) {
  auto& d = fleet_.add(server_->port(), "display1", "wrong");
  EXPECT_EQ(fleet_.connect(d).message(), "auth failure: not-authorized");
}

TEST_F(XmppClientProsody, MessageAndIqRoundTripsWithASecondAccount) {
  auto& display = fleet_.add(server_->port(), "display1", "secret1");
  // Handlers are registered before either login, so they are in place when the first stanza
  // arrives.
  display.router->handle("message", [](const asio::any_io_executor&, std::shared_ptr<Sender> sender,
                                       const Element& m) {
    if (m.child("body") == nullptr) return;
    Element reply("message");
    // The server stamps `from` with the sender's full JID, so the reply returns to the very
    // session that sent the command.
    reply.set_attr("to", std::string(m.attr("from")));
    reply.set_attr("type", "chat");
    reply.add_child(Element("body")).text = "re: " + std::string(m.child_text("body"));
    sender->send(reply);
  });
  auto& control = fleet_.add(server_->port(), "control", "secret2");
  std::vector<std::string> replies;
  control.router->handle(
      "message", [&](const asio::any_io_executor&, std::shared_ptr<Sender>, const Element& m) {
        if (m.child("body") != nullptr) replies.emplace_back(m.child_text("body"));
      });
  ASSERT_FALSE(fleet_.connect(display));
  ASSERT_FALSE(fleet_.connect(control));
  // The full JID is needed: a server answers an iq sent to a bare JID itself, on behalf of the
  // account, and the client would not see it.
  const std::string to = display.client->bound_jid().full();

  Element command("message");
  command.set_attr("to", to);
  command.set_attr("type", "chat");
  // Quotes, an ampersand and angle brackets must survive escaping and parsing on both legs; the
  // reply is expected to be the same text behind "re: ".
  command.add_child(Element("body")).text = "{\"cmd\":\"x\"} & <y>";
  ASSERT_FALSE(control.client->send(command));
  ASSERT_TRUE(fleet_.run_until([&] { return !replies.empty(); }));
  EXPECT_EQ(replies[0], "re: {\"cmd\":\"x\"} & <y>");

  Element query("iq");
  query.set_attr("type", "get");
  query.set_attr("id", "q1");
  query.set_attr("to", to);
  // The test registers no handler for iq, so the expected answer is an error and not a version.
  query.add_child(Element("query", "jabber:iq:version"));
  ASSERT_FALSE(control.client->send(query));
  ASSERT_TRUE(fleet_.run_until([&] {
    std::string r = fleet_.received(control);
    return r.find("feature-not-implemented") != std::string::npos;
  }));
  const std::string r = fleet_.received(control);
  EXPECT_NE(r.find("id='q1'"), std::string::npos) << r;
  EXPECT_TRUE(fleet_.errors(display).empty());
}

// A second session of the same account on the same resource: Prosody
// replaces the old session, which sees a conflict stream error. Our client
// cannot choose a resource, so the second session comes from slixmpp.
TEST_F(XmppClientProsody, SameAccountTwiceReportsConflict) {
  auto& d = fleet_.add(server_->port(), "display1", "secret1");
  ASSERT_FALSE(fleet_.connect(d));
  const std::string dir = server_->dir();
  const std::string script = dir + "/second_login.py";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python reads it.
  std::ofstream(script) << R"(import asyncio, ssl, sys, slixmpp
jid, pw, port, ca = sys.argv[1:5]
c = slixmpp.ClientXMPP(jid, pw)
c.ssl_context = ssl.create_default_context(cafile=ca)
c.add_event_handler("session_start", lambda e: asyncio.get_event_loop().call_later(1, c.disconnect))
c.add_event_handler("disconnected", lambda e: c.loop.stop())
c.connect(("127.0.0.1", int(port)))
c.loop.call_later(15, c.loop.stop)
c.loop.run_forever()
)";
  // The full JID carries the resource the first session was given, and asking for the same one is
  // what provokes the conflict. The script stops its loop after 15 s and `timeout` kills it after
  // 20 s, so the join below is bounded.
  const std::string cmd =
      "timeout 20 /usr/bin/python3 " + script + " '" + d.client->bound_jid().full() + "' secret1 " +
      std::to_string(server_->port()) + " " + server_->ca_file() + " >/dev/null 2>&1";
  // system() blocks until the script ends, while this thread has to keep running the loop to
  // receive the stream error.
  std::thread second([cmd] { (void)std::system(cmd.c_str()); });
  bool reported = fleet_.run_until([&] { return !fleet_.errors(d).empty(); }, 20s);
  // Join before asserting: a failed ASSERT returns from the test, and destroying a joinable
  // std::thread terminates the process.
  second.join();
  ASSERT_TRUE(reported);
  // Comparing the whole vector also checks that the conflict is reported exactly once.
  EXPECT_EQ(fleet_.errors(d), std::vector<std::string>{"stream error: conflict"});
}

struct CertificateCase {
  const char* name;
  ProsodyOptions options;
};

// gtest finds this by argument-dependent lookup; without it a failing case could be printed as raw
// bytes.
void PrintTo(const CertificateCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name);
}

// Separate from the suite above because each case starts its own server with its own certificate
// options.
class XmppClientProsodyCertificate : public ::testing::TestWithParam<CertificateCase> {};

TEST_P(XmppClientProsodyCertificate, IsRefused) {
  ProsodyOptions options = GetParam().options;
  options.accounts = {{"display1", "secret1"}};
  std::string why_not;
  auto server = ProsodyServer::start(options, &why_not);
  if (!server) GTEST_SKIP() << "no Prosody: " << why_not;
  Error err;
  // The CA is passed explicitly here, so the outcome does not depend on SSL_CERT_FILE or on a
  // default context that an earlier test has already set up.
  auto tls = TlsContext::create(server->ca_file(), err);
  ASSERT_TRUE(tls) << err.message();
  Fleet fleet;
  auto& d = fleet.add(server->port(), "display1", "secret1", tls);
  Error result = fleet.connect(d);
  // Only the prefix is compared, since the reason that follows differs between the cases.
  EXPECT_EQ(result.message().rfind("TLS handshake failed: certificate verify failed: ", 0), 0u)
      << result.message();
  // The refusal must come before authentication: no block in either direction may hold an auth
  // element, so the password was not offered.
  for (const auto& block : d.traffic) EXPECT_EQ(block.find("<auth"), std::string::npos);
}

// The client expects localhost, so a certificate for other.example has to fail on its name.
ProsodyOptions other_name() {
  ProsodyOptions o;
  o.cert_name = "other.example";
  return o;
}
// Only the CA option is changed here, so this case rests on the issuer and not on the name.
ProsodyOptions untrusted() {
  ProsodyOptions o;
  o.untrusted_ca = true;
  return o;
}

// The last argument turns the case name into the test's suffix, as in
// Cases/XmppClientProsodyCertificate.IsRefused/other_name. gtest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Cases, XmppClientProsodyCertificate,
                         ::testing::Values(CertificateCase{"other_name", other_name()},
                                           CertificateCase{"untrusted_ca", untrusted()}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace fleetsim::xmpp
