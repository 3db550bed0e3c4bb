// The client's clean close and the set-up step it reports, against the scripted fake server.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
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

// One client on a loop thread of its own, as a display runs; traffic and
// error reports captured.
class Display {
 public:
  // Fills in the settings first and starts the loop thread last, so that thread never sees
  // half-built settings. The client itself is made later, in connect().
  explicit Display(std::uint16_t port) {
    settings_.host = "localhost";
    settings_.port = port;
    settings_.domain = "localhost";
    settings_.jid = "user@localhost";
    settings_.password = "secret";
    // Short, since the cases with a silent server wait it out in full.
    settings_.setup_timeout = 500ms;
    Error err;
    settings_.tls = TlsContext::create(testing::test_certificate().cert_file, err);
    // Called as the client runs on the loop thread, while the test thread reads through traffic(),
    // hence the lock.
    settings_.traffic_sink = [this](std::string_view block) {
      std::lock_guard lock(mutex_);
      traffic_ += block;
    };
    // Needs work_ to exist already: without it run() would find nothing to do and return before
    // connect() posts anything.
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread must be joined before the members go, as its handlers use them and destroying a
  // joinable std::thread ends the program. stop() makes run() return even with reads or timers
  // still pending.
  ~Display() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Connects on the loop; the attempt's error and the step it ended in.
  std::pair<Error, SetupStep> connect() {
    std::promise<std::pair<Error, SetupStep>> done;
    auto result = done.get_future();
    // Creation and connect both happen on the loop thread; the test thread only waits for the
    // future.
    asio::post(io_, [&] {
      Error err;
      client_ = Client::create(
          io_.get_executor(), settings_, std::make_shared<Router>(),
          [this](const Error& e) {
            std::lock_guard lock(mutex_);
            errors_.push_back(e.message());
          },
          err);
      // The coroutine returns an Error, so its completion gets an exception pointer and that
      // Error. The step is read here, on the loop, once the attempt has ended.
      asio::co_spawn(io_, client_->connect(), [&](std::exception_ptr, Error e) {
        done.set_value({std::move(e), client_->setup_step()});
      });
    });
    if (result.wait_for(20s) != std::future_status::ready)
      return {Error(errc::setup_timeout, "test: no result"), {}};
    return result.get();
  }

  // client_ is set on the loop thread. Waiting for the future in connect() orders that write
  // before this read, so call this only after connect() has returned.
  std::shared_ptr<Client> client() { return client_; }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::string traffic() {
    std::lock_guard lock(mutex_);
    return traffic_;
  }

 private:
  ClientSettings settings_;
  // Declared before work_, which takes its executor, and before client_, so it is destroyed after
  // both.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<Client> client_;
  std::mutex mutex_;
  std::vector<std::string> errors_;
  std::string traffic_;
};

TEST(XmppClientClose, FromAnotherThreadSendsTheQueuedStanzaThenTheClosingTagThenCloses) {
  std::string after_login;
  bool eof = false;
  FakeXmppServer server([&](FakeConnection& c) {
    if (!testing::serve_login(c)) return;
    // received() holds everything since the connection opened, so the login's length is noted here
    // and cut off below. The login's own <presence/> falls in the part cut off.
    const std::size_t login_bytes = c.received().size();
    eof = c.wait_for_eof(5s);
    after_login = c.received().substr(login_bytes);
  });
  Display d(server.port());
  ASSERT_FALSE(d.connect().first);
  // Called off the client's loop, right after a send: the stanza still leaves first.
  ASSERT_FALSE(d.client()->send(Element("presence")));
  // The send above may still be waiting for the loop thread, so this checks that close() keeps its
  // place behind it.
  d.client()->close();
  ASSERT_TRUE(server.wait_done());
  EXPECT_TRUE(eof) << "the socket was left open";
  EXPECT_EQ(after_login, "<presence/></stream:stream>");
  // A clean end is no error: nothing reported, and the traffic log shows the tag.
  std::this_thread::sleep_for(50ms);
  // front() is evaluated only when the expectation fails, that is, when there is an element to
  // show.
  EXPECT_TRUE(d.errors().empty()) << d.errors().front();
  EXPECT_NE(d.traffic().find("SEND:\n</stream:stream>\n\n"), std::string::npos);
  EXPECT_EQ(d.client()->send(Element("presence")), make_error_code(errc::connection_closed));
  d.client()->close();  // twice: nothing more happens
}

TEST(XmppClientClose, AfterTheSessionEndedDoesNothing) {
  FakeXmppServer server([&](FakeConnection& c) {
    if (!testing::serve_login(c)) return;
    c.write("<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>");
    c.read_until("</stream:stream>", 2s);
    c.wait_for_eof(2s);
  });
  Display d(server.port());
  ASSERT_FALSE(d.connect().first);
  ASSERT_TRUE(server.wait_done());
  // The server can be done before the client's loop has handled the stream error, so the report is
  // polled for, up to 100 times 10 ms. Only then does close() meet a session that has already
  // ended.
  for (int i = 0; i < 100 && d.errors().empty(); ++i) std::this_thread::sleep_for(10ms);
  d.client()->close();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(d.errors(), std::vector<std::string>{"stream error: conflict"});
  // One closing tag: the one the stream error brought.
  const std::string traffic = d.traffic();
  // The first and last match coincide only if the tag is not repeated. The server's script never
  // writes the tag here, so a received block cannot add one.
  EXPECT_EQ(traffic.find("</stream:stream>"), traffic.rfind("</stream:stream>"));
}

// A set-up the server cuts short at one point: the step the client names.
struct StepCase {
  const char* name;
  // An empty marker means write at once. The bytes "TLS" are not written: they make the server
  // start its TLS handshake.
  std::vector<std::pair<std::string, std::string>> steps;  // marker to read, bytes to write
  SetupStep step;
  std::string error;
};

void PrintTo(const StepCase& c, std::ostream* os) { ::fleetsim::testing::print_case(os, c.name); }

// The leading :: is needed to reach googletest, as plain testing here finds a namespace within
// fleetsim.
class XmppClientSetupStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(XmppClientSetupStep, NamesWhereTheAttemptEnded) {
  const StepCase& tc = GetParam();
  FakeXmppServer server([&](FakeConnection& c) {
    c.read_until("version=\"1.0\">");
    c.write(kServerHeader);
    for (const auto& [marker, bytes] : tc.steps) {
      // An empty result means the marker never came, so the rest of the script would make no sense
      // and is dropped.
      if (!marker.empty() && c.read_until(marker).empty()) return;
      if (bytes == "TLS") {
        if (!c.start_tls()) return;
        continue;
      }
      c.write(bytes);
    }
    // Plays the polite end of a stream: take the client's closing tag, answer it, then wait for
    // the socket to close. The waits are bounded, so a client that does neither cannot hang the
    // test.
    c.read_until("</stream:stream>", 2s);
    c.write("</stream:stream>");
    c.wait_for_eof(2s);
  });
  Display d(server.port());
  auto [err, step] = d.connect();
  server.wait_done();
  EXPECT_EQ(err.message(), tc.error);
  EXPECT_EQ(step, tc.step);
}

const std::string kSasl = testing::sasl_features("<mechanism>PLAIN</mechanism>");
// Ends each stream header the client sends. Its XML declaration has version in single quotes, so
// the marker cannot match too early there.
const std::string kHeaderEnd = "version=\"1.0\">";

// Each script goes further than the one before, with "/>" ending <starttls/> and "</iq>" ending
// the bind request. Silence before the first features counts as the tls step, and in the last case
// the bind succeeds but the session request gets no answer, so the 500 ms limit ends it.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmppClientSetupStep,
    ::testing::Values(
        StepCase{"first_features_silent", {}, SetupStep::tls, "session set-up timed out"},
        StepCase{"starttls_refused",
                 {{"", std::string(testing::kStartTlsFeatures)},
                  {"/>", "<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"}},
                 SetupStep::tls,
                 "STARTTLS failed: refused by server"},
        StepCase{
            "wrong_password",
            {{"", std::string(testing::kStartTlsFeatures)},
             {"/>", "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"},
             {"", "TLS"},
             {kHeaderEnd, std::string(kServerHeader) + kSasl},
             {"</auth>",
              "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>"}},
            SetupStep::auth,
            "auth failure: not-authorized"},
        StepCase{"bind_refused",
                 {{"", std::string(testing::kStartTlsFeatures)},
                  {"/>", "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"},
                  {"", "TLS"},
                  {kHeaderEnd, std::string(kServerHeader) + kSasl},
                  {"</auth>", "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"},
                  {kHeaderEnd, std::string(kServerHeader) + testing::bind_features(true)},
                  {"</iq>",
                   "<iq type='error' id='1'><error type='cancel'><not-allowed "
                   "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"}},
                 SetupStep::bind,
                 "bind failure: not-allowed"},
        StepCase{"session_unanswered",
                 {{"", std::string(testing::kStartTlsFeatures)},
                  {"/>", "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"},
                  {"", "TLS"},
                  {kHeaderEnd, std::string(kServerHeader) + kSasl},
                  {"</auth>", "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"},
                  {kHeaderEnd, std::string(kServerHeader) + testing::bind_features(true)},
                  {"</iq>", testing::bind_result("1", "user@localhost/r")}},
                 SetupStep::session,
                 "session set-up timed out"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(XmppClientSetupStep, ARefusedConnectionIsTheTcpStep) {
  // A loopback port nobody listens on: bound, noted, closed.
  asio::io_context io;
  // Port 0 lets the system pick a free port; closing the acceptor then leaves a number on which a
  // connection is refused.
  asio::ip::tcp::acceptor probe(io,
                                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = probe.local_endpoint().port();
  probe.close();
  Display d(port);
  auto [err, step] = d.connect();
  // The text depends on the system's own error, so only the presence of an error and its step are
  // checked.
  EXPECT_TRUE(err);
  EXPECT_EQ(step, SetupStep::tcp);
}

}  // namespace
}  // namespace fleetsim::xmpp
