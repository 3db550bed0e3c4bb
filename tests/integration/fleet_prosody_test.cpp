// A small fleet against a real Prosody: who joins the registry, what each
// failed display reports, and the heartbeat on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "config/config.hpp"
#include "services/xmppService/commands.hpp"
#include "services/xmppService/display.hpp"
#include "services/xmppService/presence.hpp"
#include "services/xmppService/xmppService.hpp"
#include "support/logger.hpp"
#include "support/prosody_server.hpp"

namespace fleetsim::services {
namespace {

using namespace std::chrono_literals;

// Runs small fleets against a local Prosody and checks the registry, the log and the traffic they
// leave behind. A test starts the server, sets the global configuration, installs a Capture, and
// calls connectDisplays, which fills service.XMPPClients from the credentials; the tests then read
// what was captured or send messages through the displays. Log lines, traffic and message handlers
// arrive on event-loop threads, so shared results sit behind mutexes and waits are polled up to a
// deadline. Capture is declared before the loops and so outlives them. The last two tests check
// the sharding and loop-count arithmetic without a server.
struct Capture {
  std::mutex mutex;
  std::vector<std::string> log;  // without the time stamp
  std::string out;
  // The sinks keep a pointer to this object, so it must stay where it is until the destructor
  // takes them out again.
  Capture() {
    support::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      // Drops the 20 characters of the stamp and the final line feed: a 24-character line keeps
      // characters 20 to 22. A line must have at least 21 characters for the length not to wrap
      // around.
      log.emplace_back(line.substr(20, line.size() - 21));
    });
    support::set_stdout_sink([this](std::string_view block) {
      std::lock_guard lock(mutex);
      // Blocks are joined with nothing between them, so a test can see whether a block ended its
      // own line.
      out.append(block);
    });
  }
  ~Capture() {
    support::set_log_sink({});
    support::set_stdout_sink({});
  }
  // Returns a copy, because the loops may append to the vector as soon as the lock is released.
  std::vector<std::string> log_copy() {
    std::lock_guard lock(mutex);
    return log;
  }
  std::string out_copy() {
    std::lock_guard lock(mutex);
    return out;
  }
  // Waits (bounded) until `pred` holds for the captured output.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = 20s) {
    // pred gets the log lines and the traffic text, and runs with the mutex held. It must use
    // these arguments and not log_copy() or out_copy(), which would lock the same mutex again.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex);
        if (pred(log, out)) return true;
      }
      // Slept outside the locked block, so that the sinks can add the output being waited for.
      std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, for output that came during the final sleep.
    std::lock_guard lock(mutex);
    return pred(log, out);
  }
};

// Gives a loopback port on which a connection is refused: the kernel picks a free one for port 0,
// and the acceptor lets go of it on return.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again when `a` goes
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". needle must not be empty, as
// the search moves on by its length and would stand still.
std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

TEST(FleetOnProsody, GoodDisplaysJoinTheRegistryAndEachFailureStaysWithItsDisplay) {
  std::string why;
  auto server = testing::ProsodyServer::start({.accounts = {{"good1", "pw-good1"},
                                                            {"good2", "pw-good2"},
                                                            {"good3", "pw-good3"},
                                                            {"wrongpw", "pw-right"}}},
                                              &why);
  // A machine without Prosody skips the test and does not fail it; why says what was missing.
  if (!server) GTEST_SKIP() << "no Prosody: " << why;
  ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
  // The trusted-root variable set above has to point at this server's own authority before the
  // displays start their TLS handshakes.
  config::AppConfig.GeneralOptions.CommandReplyDelay = 1;  // connect at once
  // This mode sends a presence type that the server rejects, and the heartbeat part below counts
  // on that rejection.
  config::AppConfig.Extensions.Presence = config::PresenceMode::Type;

  const std::int64_t port = server->port();
  const std::int64_t dead_port = closed_port();
  // One entry for each outcome: three good logins, a wrong password, an empty password and a port
  // where nobody listens. good2 appears twice, so its failed entry must not keep the working one
  // out.
  const std::vector<ClientCredentials> entries = {
      {"good1", "pw-good1", "localhost", port, 0}, {"wrongpw", "pw-wrong", "localhost", port, 0},
      {"nopw", "", "localhost", port, 0},          {"good2", "pw-good2", "localhost", dead_port, 0},
      {"good2", "pw-good2", "localhost", port, 0}, {"good3", "pw-good3", "localhost", port, 0},
  };

  Capture capture;
  // The loops outlive the clients that run on them.
  support::EventLoopPool loops(2);
  XMPPService service;
  service.Router = std::make_shared<xmpp::Router>();
  // The handler below runs on the loops' threads while the test thread reads the vector.
  std::mutex received_mutex;
  std::vector<std::string> received;
  service.Router->handle("message", [&](const asio::any_io_executor&, std::shared_ptr<xmpp::Sender>,
                                        const xmpp::Element& m) {
    std::lock_guard lock(received_mutex);
    received.push_back(std::string(m.attr("to")) + " " + std::string(m.child_text("body")));
  });
  // The registry is read right after this call, so it has to return with the outcome of each first
  // attempt already settled.
  connectDisplays(service, entries, loops);

  // A set, since the displays log in concurrently and may join in any order.
  std::set<std::string> joined;
  for (const auto& r : service.XMPPClients) {
    ASSERT_TRUE(r.Client);
    joined.insert(r.Config.jid);
  }
  EXPECT_EQ(joined,
            (std::set<std::string>{"good1@localhost", "good2@localhost", "good3@localhost"}));

  // The four lines of every entry, in file order, whatever the tasks log between them.
  std::vector<std::string> entry_lines;
  // The two loops mix other lines in between, so the four kinds are picked out by prefix and then
  // compared in order: 6 entries give 24 lines.
  for (const auto& line : capture.log_copy()) {
    if (line.rfind("Host ", 0) == 0 || line.rfind("Jid ", 0) == 0 || line.rfind("Port ", 0) == 0 ||
        line.rfind("Credential ", 0) == 0) {
      entry_lines.push_back(line);
    }
  }
  std::vector<std::string> expected_lines;
  for (const auto& e : entries) {
    expected_lines.push_back("Host localhost:" + std::to_string(e.Port));
    expected_lines.push_back("Jid " + e.Jid + "@localhost");
    expected_lines.push_back("Port " + std::to_string(e.Port));
    // The mask has the same length for each entry, also for the empty password, so it does not
    // give the length away.
    expected_lines.push_back("Credential ********");
  }
  EXPECT_EQ(entry_lines, expected_lines);
  const auto log = capture.log_copy();
  // A delay setting of 1 leaves 0 as the drawn wait, for each of the six entries.
  EXPECT_EQ(std::count(log.begin(), log.end(), "DELAYING FOR: 0"), 6);
  // The empty password already fails when the client is created. That entry is reported in the log
  // and adds no connection notice to the count below.
  EXPECT_EQ(std::count(log.begin(), log.end(), "Unable to initialise client for nopw@localhost"),
            1);

  const std::string notice = "Failed to connect to server. Exiting... XMPP connection failed: ";
  const std::string out = capture.out_copy();
  // Two notices: the wrong password and the closed port.
  EXPECT_EQ(count(out, notice), 2u) << out;
  EXPECT_EQ(count(out, notice + "auth failure: not-authorized"), 1u);
  const auto refused = out.find(notice + "connect to localhost:" + std::to_string(dead_port));
  EXPECT_NE(refused, std::string::npos);
  // No line end after a notice: the next block follows on the same line.
  EXPECT_EQ(count(out, "not-authorized\n"), 0u);

  // Heartbeat: each good display sends the presence, the server refuses the
  // type and the display carries on.
  for (const auto& r : service.XMPPClients) startPresenceTask(r);
  // Sending is logged at once, but the refusal comes back from the server later, so both counts
  // have to reach three before the traffic is examined.
  ASSERT_TRUE(capture.wait_for([](auto& lines, auto& traffic) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.find("> sent online status") != std::string::npos;
                         }) == 3 &&
           count(traffic, "<bad-request xmlns=") == 3;
  })) << capture.out_copy();
  for (const auto& jid : joined) {
    const std::string stanza =
        "SEND:\n" + xmpp::to_xml(onlinePresencePacket(jid, config::PresenceMode::Type)) + "\n\n";
    // The expected block is built with the program's own packet function, and must appear once for
    // each address: no display sends twice or under another's name.
    EXPECT_EQ(count(capture.out_copy(), stanza), 1u) << jid;
    const auto lines = capture.log_copy();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "<" + jid + "> sent online status"), 1);
  }

  // The streams are still up: a message from one display reaches another.
  const XMPPClient& first = service.XMPPClients.front();
  // Three displays have joined, so front and back are two different sessions.
  const XMPPClient& last = service.XMPPClients.back();
  xmpp::Element m("message");
  // The full address, resource included, names this one session of the account.
  m.set_attr("to", last.Client->bound_jid().full());
  m.add_child(xmpp::Element("body")).text = "still there";
  // send returns an error value, which tests as false on success.
  ASSERT_FALSE(first.Client->send(m));
  {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::lock_guard lock(received_mutex);
      if (!received.empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    std::lock_guard lock(received_mutex);
    EXPECT_EQ(received,
              (std::vector<std::string>{last.Client->bound_jid().full() + " still there"}));
  }

  // Passwords appear nowhere, masked or not.
  for (const auto& e : entries) {
    // The empty password is left out, because searching for an empty string succeeds in any text.
    if (e.Credential.empty()) continue;
    EXPECT_EQ(capture.out_copy().find(e.Credential), std::string::npos) << e.Credential;
    for (const auto& line : capture.log_copy())
      EXPECT_EQ(line.find(e.Credential), std::string::npos);
  }
  // No session error was reported during all this.
  EXPECT_EQ(count(capture.out_copy(), "stream error"), 0u);
  EXPECT_EQ(count(capture.out_copy(), "NextStart"), 0u);
  // Stops the loops while the locals still exist. The message handler refers to received, which
  // was declared after loops and would be destroyed before it.
  loops.stop();
}

// The settings of the reconnection tests, put back afterwards.
class PacedFleet : public ::testing::Test {
 protected:
  // The configuration is one global object, so a copy of the whole is kept. TearDown also runs
  // after a fatal assertion or a skip, so the next test starts from the same settings.
  void SetUp() override { saved_ = config::AppConfig; }
  void TearDown() override { config::AppConfig = saved_; }
  config::Config saved_;
};

// Collects the start delays, in nanoseconds, sorted, as displays on different loops may log them
// in any order.
std::vector<std::int64_t> delaysLogged(const std::vector<std::string>& log) {
  std::vector<std::int64_t> out;
  for (const auto& line : log) {
    // The prefix is 14 characters long, and the number follows it.
    if (line.rfind("DELAYING FOR: ", 0) == 0) out.push_back(std::stoll(line.substr(14)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(PacedFleet, LoginRateAloneSpacesTheFirstAttemptsAndKeepsTheRegistryAsItWas) {
  std::string why;
  auto server =
      testing::ProsodyServer::start({.accounts = {{"p1", "pw-p1"}, {"p2", "pw-p2"}}}, &why);
  if (!server) GTEST_SKIP() << "no Prosody: " << why;
  ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
  config::AppConfig.GeneralOptions.CommandReplyDelay = 1;
  config::AppConfig.Extensions.LoginRate = 40;  // 25 ms apart
  config::AppConfig.Extensions.Reconnect = false;
  const std::int64_t port = server->port();
  // The two failures in the middle keep their places in the schedule: the last entry still starts
  // at 75 ms and not earlier.
  const std::vector<ClientCredentials> entries = {
      {"p1", "pw-p1", "localhost", port, 0},
      {"p2", "wrong", "localhost", port, 0},
      {"p2", "pw-p2", "localhost", closed_port(), 0},
      {"p2", "pw-p2", "localhost", port, 0},
  };
  Capture capture;
  support::EventLoopPool loops(2);
  XMPPService service;
  service.Router = std::make_shared<xmpp::Router>();
  const auto started = std::chrono::steady_clock::now();
  connectDisplays(service, entries, loops);
  // The last entry starts at 3/40 s, so start-up cannot have been shorter.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 75ms);
  // Entry i waits i times 25 ms: 0, 25, 50 and 75 ms, here in nanoseconds.
  EXPECT_EQ(delaysLogged(capture.log_copy()),
            (std::vector<std::int64_t>{0, 25'000'000, 50'000'000, 75'000'000}));
  std::set<std::string> joined;
  for (const auto& r : service.XMPPClients) {
    // Without reconnection a registry entry carries the connected client itself, and no session
    // object that outlives a connection.
    EXPECT_TRUE(r.Client);
    EXPECT_FALSE(r.Session);
    joined.insert(r.Config.jid);
  }
  EXPECT_EQ(joined, (std::set<std::string>{"p1@localhost", "p2@localhost"}));
  // The set above would hide a duplicate. Two of the three p2 entries fail, so exactly one of them
  // may be in the registry.
  EXPECT_EQ(service.XMPPClients.size(), 2u);
  for (const auto& line : capture.log_copy())
    EXPECT_EQ(line.find("reconnect"), std::string::npos) << line;
  loops.stop();
}

TEST_F(PacedFleet, WithReconnectTheRegistryHoldsEveryDisplayThatMayComeBack) {
  std::string why;
  auto server =
      testing::ProsodyServer::start({.accounts = {{"r1", "pw-r1"}, {"r2", "pw-r2"}}}, &why);
  if (!server) GTEST_SKIP() << "no Prosody: " << why;
  ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
  config::AppConfig.GeneralOptions.CommandReplyDelay = 1;
  config::AppConfig.Extensions.LoginRate = 100;
  config::AppConfig.Extensions.Reconnect = true;
  config::AppConfig.Extensions.ReconnectMaxDelay = 1;
  const std::int64_t port = server->port();
  const std::vector<ClientCredentials> entries = {
      {"r1", "pw-r1", "localhost", port, 0},
      {"r2", "wrong", "localhost", port, 0},          // permanent: not-authorized
      {"nopw", "", "localhost", port, 0},             // permanent: client creation refused
      {"down", "pw", "localhost", closed_port(), 0},  // transient: refused, tried again
      {"r2", "pw-r2", "localhost", 70000, 0},         // permanent: no such port
  };
  Capture capture;
  support::EventLoopPool loops(2);
  XMPPService service;
  service.Router = std::make_shared<xmpp::Router>();
  std::mutex senders_mutex;
  // Notes for each message whether its sender object is a Display, and not just the client of one
  // connection.
  std::vector<bool> through_display;
  service.Router->handle("message", [&](const asio::any_io_executor&,
                                        std::shared_ptr<xmpp::Sender> s, const xmpp::Element&) {
    std::lock_guard lock(senders_mutex);
    through_display.push_back(dynamic_cast<Display*>(s.get()) != nullptr);
  });
  connectDisplays(service, entries, loops);

  std::set<std::string> joined;
  for (const auto& r : service.XMPPClients) {
    // With reconnection the entry holds the lasting session and no client, since a client would
    // belong to a single connection.
    EXPECT_FALSE(r.Client);
    ASSERT_TRUE(r.Session);
    EXPECT_EQ(r.Session->jid(), r.Config.jid);
    joined.insert(r.Config.jid);
  }
  // down is listed although it never got a connection, because its failure is transient. Both r2
  // entries failed for good and are left out.
  EXPECT_EQ(joined, (std::set<std::string>{"r1@localhost", "down@localhost"}));
  // 100 logins a second are 10 ms apart. All five entries take a slot, also those refused before
  // they open a connection.
  EXPECT_EQ(delaysLogged(capture.log_copy()),
            (std::vector<std::int64_t>{0, 10'000'000, 20'000'000, 30'000'000, 40'000'000}));
  const auto log = capture.log_copy();
  // Each permanent failure is announced once. The first three lines give the reason; the last is
  // the line also written without reconnection.
  for (const std::string line :
       {"<r2@localhost> not reconnecting: auth failure: not-authorized",
        "<nopw@localhost> not reconnecting: empty password for nopw@localhost",
        "<r2@localhost> not reconnecting: invalid port 70000 (must be between 1 and 65535)",
        "Unable to initialise client for nopw@localhost"}) {
    EXPECT_EQ(std::count(log.begin(), log.end(), line), 1) << line;
  }

  // The display whose server is down goes on trying, each wait below the
  // one-second cap, the attempts numbered from 2.
  ASSERT_TRUE(capture.wait_for(
      [](auto& lines, auto&) {
        // Three announcements show that it goes on after a repeated failure and not just after the
        // first.
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                 return l.rfind("<down@localhost> reconnecting in ", 0) == 0;
               }) >= 3;
      },
      15s));
  // The first group is the wait in nanoseconds, the second the number of the attempt it leads to.
  const std::regex reconnecting(R"(^<down@localhost> reconnecting in (\d+) \(attempt (\d+)\)$)");
  // The first connection was attempt 1, so the first announcement speaks of attempt 2.
  int expected_attempt = 2;
  for (const auto& line : capture.log_copy()) {
    std::smatch m;
    if (!std::regex_match(line, m, reconnecting)) {
      // Only the display whose server is down reconnects.
      EXPECT_EQ(line.find("> reconnecting in "), std::string::npos) << line;
      continue;
    }
    // The cap of 1 s is 1,000,000,000 ns, and the wait must stay strictly below it.
    EXPECT_LT(std::stoll(m[1]), 1'000'000'000) << line;
    // Raised with each matching line, so a number skipped or repeated fails from there on.
    EXPECT_EQ(std::stoi(m[2]), expected_attempt++) << line;
  }

  // A message that reaches r1 is handed to its handler with the display as
  // the sender, so that the reply leaves on whichever session is then live.
  XMPPClient r1 = service.XMPPClients.front().Config.jid == "r1@localhost"
                      ? service.XMPPClients.front()
                      : service.XMPPClients.back();
  xmpp::Element m("message");
  // Sent to its own account, so that the server hands the message back to r1 and no second client
  // is needed.
  m.set_attr("to", "r1@localhost");
  m.add_child(xmpp::Element("body")).text = "to myself";
  EXPECT_FALSE(r1.Session->send(m));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(senders_mutex);
      if (!through_display.empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  {
    std::lock_guard lock(senders_mutex);
    // One message, one handler call, and the sender was the display.
    EXPECT_EQ(through_display, std::vector<bool>{true});
  }
  loops.stop();
}

// Refusals that come from the server's set-up rather than the account: the
// texts the client really writes must be recognised as permanent.
TEST_F(PacedFleet, ServersThatRefuseThisClientAreNotRetried) {
  const struct {
    const char* name;
    testing::ProsodyOptions options;
    // Compared as a prefix, since the TLS library's own words follow in the certificate case.
    std::string reason_prefix;
  } cases[] = {
      {"untrusted certificate",
       {.accounts = {{"u1", "pw-u1"}}, .untrusted_ca = true},
       "TLS handshake failed: certificate verify failed: "},
      {"no STARTTLS",
       {.accounts = {{"u1", "pw-u1"}}, .require_tls = false},
       "server does not offer STARTTLS; refusing to log in without encryption"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    // The options differ from case to case, so each gets a new server, and the certificate
    // variable is set again before connecting.
    auto server = testing::ProsodyServer::start(c.options, &why);
    if (!server) GTEST_SKIP() << "no Prosody: " << why;
    ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
    config::AppConfig.GeneralOptions.CommandReplyDelay = 1;
    // With this off, a server that offers no STARTTLS has to be refused; otherwise the second case
    // could log in unencrypted.
    config::AppConfig.Extensions.AllowUnencryptedLogin = false;
    config::AppConfig.Extensions.Reconnect = true;
    config::AppConfig.Extensions.ReconnectMaxDelay = 1;
    // The capture is made anew for each case, so the single verdict expected below cannot come
    // from the case before.
    Capture capture;
    support::EventLoopPool loops(1);
    XMPPService service;
    service.Router = std::make_shared<xmpp::Router>();
    connectDisplays(service, {{"u1", "pw-u1", "localhost", server->port(), 0}}, loops);
    // A display refused for good is not kept, although reconnection is on.
    EXPECT_TRUE(service.XMPPClients.empty());
    std::this_thread::sleep_for(1500ms);  // longer than any back-off of the first failure
    std::vector<std::string> verdicts;
    for (const auto& line : capture.log_copy()) {
      EXPECT_EQ(line.find("> reconnecting in "), std::string::npos) << line;
      // The prefix is 33 characters long; what follows is the reason.
      if (line.rfind("<u1@localhost> not reconnecting: ", 0) == 0)
        verdicts.push_back(line.substr(33));
    }
    // Exactly one verdict: the display gave up, and did so once.
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_EQ(verdicts[0].rfind(c.reason_prefix, 0), 0u) << verdicts[0];
    loops.stop();
  }
}

// A control-side client on its own loop: connects, and keeps the bodies of
// the messages it receives.
struct ControlSide {
  std::mutex mutex;
  std::vector<std::string> bodies;
  std::shared_ptr<xmpp::Client> client;

  xmpp::Error connect(support::EventLoopPool& loops, const std::string& jid,
                      const std::string& password, std::uint16_t port) {
    auto router = std::make_shared<xmpp::Router>();
    // The handler keeps a pointer to this object, which therefore must stay in place while its
    // loop can still deliver messages.
    router->handle("message", [this](const asio::any_io_executor&, std::shared_ptr<xmpp::Sender>,
                                     const xmpp::Element& m) {
      std::lock_guard lock(mutex);
      bodies.emplace_back(m.child_text("body"));
    });
    xmpp::ClientSettings settings;
    settings.host = "localhost";
    settings.port = port;
    settings.domain = "localhost";
    settings.jid = jid;
    settings.password = password;
    settings.traffic_sink = [](std::string_view) {};  // only the fleet's traffic is looked at
    xmpp::Error err;
    // A null client means the settings were refused before any connection, and err then says why.
    client = xmpp::Client::create(loops.next_executor(), settings, router, nullptr, err);
    if (!client) return err;
    // The promise lives on this stack frame and the completion handler refers to it; that holds
    // because the last line waits for it. Call this from outside the loops: on the client's own
    // loop thread it would block the connection it waits for.
    std::promise<xmpp::Error> done;
    asio::co_spawn(client->executor(), client->connect(),
                   [&done](std::exception_ptr, xmpp::Error e) { done.set_value(std::move(e)); });
    return done.get_future().get();
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return bodies;
  }
};

TEST_F(PacedFleet, AReplyWaitingAcrossAReconnectionLeavesOnTheNewSession) {
  std::string why;
  auto server =
      testing::ProsodyServer::start({.accounts = {{"r1", "pw-r1"}, {"ctl", "pw-ctl"}}}, &why);
  if (!server) GTEST_SKIP() << "no Prosody: " << why;
  ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
  config::AppConfig.GeneralOptions.CommandReplyDelay = 1;
  config::AppConfig.Extensions.LoginRate = 0;
  config::AppConfig.Extensions.Reconnect = true;
  config::AppConfig.Extensions.ReconnectMaxDelay = 1;
  Capture capture;
  support::EventLoopPool loops(2);
  XMPPService service;
  service.Router = std::make_shared<xmpp::Router>();
  // The reply's delay ends once the display has logged in a second time
  // (its second initial presence), and a little later, bounded.
  auto second_login = [&capture] { return count(capture.out_copy(), "SEND:\n<presence/>\n") >= 2; };
  // Captureless, so that the coroutine keeps nothing but its own parameters.
  auto send_once_back = [](WaitingReply reply,
                           std::function<bool()> back) -> asio::awaitable<void> {
    // The timer runs on the loop that carries the coroutine, so waiting here does not block that
    // thread for the display's other work.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Looks every 50 ms for the second login, for at most 30 s. The reply is sent in either case,
    // so a display that stays away makes the checks fail and does not hang the test.
    while (!back() && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(50ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // A further 200 ms, so that the reply leaves clearly after the presence that marks the new
    // login.
    timer.expires_after(200ms);
    co_await timer.async_wait(asio::use_awaitable);
    reply.send();
  };
  service.Router->handle("message", [send_once_back, second_login](
                                        const asio::any_io_executor& loop,
                                        std::shared_ptr<xmpp::Sender> s, const xmpp::Element& p) {
    // The callback takes the place of the usual random delay: it ignores the drawn wait and hands
    // the reply to the coroutine, which decides when to send.
    handleMessageAfter(
        std::move(s), p,
        [loop, send_once_back, second_login](std::int64_t, std::string_view, WaitingReply reply) {
          // The reply is moved into the coroutine's parameter and lives in its frame, as the
          // handler has returned long before it is sent.
          asio::co_spawn(loop, send_once_back(std::move(reply), second_login), asio::detached);
        });
  });
  connectDisplays(service, {{"r1", "pw-r1", "localhost", server->port(), 0}}, loops);
  ASSERT_EQ(service.XMPPClients.size(), 1u);

  // The session that sends the command. The reply will bear its full address, although this
  // session is gone by then.
  ControlSide before;
  ASSERT_FALSE(before.connect(loops, "ctl@localhost", "pw-ctl", server->port()));
  xmpp::Element command("message");
  command.set_attr("to", "r1@localhost");
  command.add_child(xmpp::Element("body")).text =
      R"({"api_version":1,"message_id":"m1","commands":[{"params":{"player_id":"r1"},"uuid":"u1","name":"n"}]})";
  ASSERT_FALSE(before.client->send(command));
  // The server may go only after the display has the command; restarted sooner, it could take the
  // message with it and no reply would ever be due.
  ASSERT_TRUE(capture.wait_for([](auto& lines, auto&) {
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("<r1@localhost", 0) == 0 &&
             l.find("> received following message: ") != std::string::npos;
    });
  }));

  // The server goes away while the reply waits; the display comes back, and
  // so does the control side, with a new session.
  ASSERT_TRUE(server->restart());
  // A new client for the same account, which has to be online before the reply leaves for the
  // server to have somewhere to deliver it.
  ControlSide after;
  ASSERT_FALSE(after.connect(loops, "ctl@localhost", "pw-ctl", server->port()));
  // The control clients discard their traffic, so the presences counted here are the display's:
  // one from the first login and one from the second.
  ASSERT_TRUE(capture.wait_for(
      [](auto&, auto& out) { return count(out, "SEND:\n<presence/>\n") >= 2; }, 30s));

  // Addressed to the old control session's full address, the reply is
  // delivered to the account's live session (RFC 6121 section 8.5.3.2.1).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (after.copy().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const auto bodies = after.copy();
  // Exactly one, so the reply was neither lost nor delivered twice.
  ASSERT_EQ(bodies.size(), 1u) << capture.out_copy();
  EXPECT_NE(bodies[0].find(R"("player_id":"r1")"), std::string::npos) << bodies[0];
  const auto log = capture.log_copy();
  for (const auto& line : log) EXPECT_EQ(line.rfind("Error sending", 0), std::string::npos) << line;
  // It left after the second login, on the new stream.
  const std::string out = capture.out_copy();
  const auto second_presence =
      out.find("SEND:\n<presence/>\n", out.find("SEND:\n<presence/>\n") + 1);
  // The last message stanza sent; the count at the end makes sure that it is also the only one.
  const auto reply = out.rfind("SEND:\n<message to=");
  // Checked before the comparison, as npos is the largest value and would pass for a position
  // after the second presence.
  ASSERT_NE(reply, std::string::npos) << out;
  EXPECT_GT(reply, second_presence);
  // Sent once in total, so it was not tried on the old stream as well.
  EXPECT_EQ(count(out, "SEND:\n<message to="), 1u);
  loops.stop();
}

// Checks that shards split the list by position: with 3 shards, shard 2 gets entries 2, 5 and 8,
// and the order of the file is kept. With 12 shards and 10 entries, shard 11 is empty, which is no
// error.
TEST(ShardEntries, EntryIBelongsToShardIModCount) {
  std::vector<ClientCredentials> all;
  for (int i = 0; i < 10; ++i) all.push_back({"d" + std::to_string(i), "p", "h", 1, 0});
  struct Case {
    std::int64_t count, index;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {1, 0, {"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9"}},
      {3, 0, {"d0", "d3", "d6", "d9"}},
      {3, 2, {"d2", "d5", "d8"}},
      {12, 11, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : shardEntries(all, c.count, c.index)) got.push_back(e.Jid);
    EXPECT_EQ(got, c.expected) << c.count << "/" << c.index;
  }
}

// The expected values follow displays / 2500 rounded up, at most one fewer than the hardware
// threads, and at least 1. So 19000 gives 7.6, hence 8, while 100000 would give 40 and is cut to
// 14 on 15 threads.
TEST(EventLoopCount, OnePerBlockOfDisplaysBelowTheHardwareOrAsSet) {
  struct Case {
    std::size_t displays;
    // 0 leaves the choice to the calculation; another value is taken as it is, such as 6 loops for
    // 10 displays on 2 threads.
    std::int64_t setting;
    std::size_t hardware, expected;
  };
  const Case cases[] =
      {
          {0, 0, 15, 1},  // an empty fleet still gets a loop
          {1, 0, 15, 1},      {2500, 0, 15, 1},
          {2501, 0, 15, 2},   {10000, 0, 15, 4},
          {19000, 0, 15, 8},  {100000, 0, 15, 14},  // one fewer than the hardware threads
          {10000, 0, 4, 3},   {10000, 0, 2, 1},
          {10000, 0, 1, 1},   {10000, 0, 0, 1},  // hardware_concurrency() may report 0
          {10, 6, 2, 6},                         // EVENT_LOOPS wins, also beyond the hardware
          {100000, 1, 15, 1},
      };
  for (const auto& c : cases) {
    EXPECT_EQ(eventLoopCount(c.displays, c.setting, c.hardware), c.expected)
        << c.displays << " displays, setting " << c.setting << ", " << c.hardware
        << " hardware threads";
  }
}

}  // namespace
}  // namespace fleetsim::services
