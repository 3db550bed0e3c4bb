// A small fleet against a real Prosody: who joins the registry, what each
// failed display reports, and the heartbeat on the wire.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "services/xmppService/presence.hpp"
#include "services/xmppService/xmppService.hpp"
#include "support/logger.hpp"
#include "support/prosody_server.hpp"

namespace fleetsim::services {
namespace {

using namespace std::chrono_literals;

struct Capture {
  std::mutex mutex;
  std::vector<std::string> log;  // without the time stamp
  std::string out;
  Capture() {
    support::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      log.emplace_back(line.substr(20, line.size() - 21));
    });
    support::set_stdout_sink([this](std::string_view block) {
      std::lock_guard lock(mutex);
      out.append(block);
    });
  }
  ~Capture() {
    support::set_log_sink({});
    support::set_stdout_sink({});
  }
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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex);
        if (pred(log, out)) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::lock_guard lock(mutex);
    return pred(log, out);
  }
};

std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again when `a` goes
}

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
  auto server = testing::ProsodyServer::start(
      {.accounts = {{"good1", "pw-good1"}, {"good2", "pw-good2"}, {"good3", "pw-good3"},
                    {"wrongpw", "pw-right"}}},
      &why);
  if (!server) GTEST_SKIP() << "no Prosody: " << why;
  ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
  config::AppConfig.GeneralOptions.CommandReplyDelay = 1;  // connect at once
  config::AppConfig.Extensions.Presence = config::PresenceMode::Type;

  const std::int64_t port = server->port();
  const std::int64_t dead_port = closed_port();
  const std::vector<ClientCredentials> entries = {
      {"good1", "pw-good1", "localhost", port, 0},
      {"wrongpw", "pw-wrong", "localhost", port, 0},
      {"nopw", "", "localhost", port, 0},
      {"good2", "pw-good2", "localhost", dead_port, 0},
      {"good2", "pw-good2", "localhost", port, 0},
      {"good3", "pw-good3", "localhost", port, 0},
  };

  Capture capture;
  // The loops outlive the clients that run on them.
  support::EventLoopPool loops(2);
  XMPPService service;
  service.Router = std::make_shared<xmpp::Router>();
  std::mutex received_mutex;
  std::vector<std::string> received;
  service.Router->handle("message", [&](const asio::any_io_executor&, std::shared_ptr<xmpp::Sender>,
                                        const xmpp::Element& m) {
    std::lock_guard lock(received_mutex);
    received.push_back(std::string(m.attr("to")) + " " + std::string(m.child_text("body")));
  });
  connectDisplays(service, entries, loops);

  std::set<std::string> joined;
  for (const auto& r : service.XMPPClients) {
    ASSERT_TRUE(r.Client);
    joined.insert(r.Config.jid);
  }
  EXPECT_EQ(joined, (std::set<std::string>{"good1@localhost", "good2@localhost", "good3@localhost"}));

  // The four lines of every entry, in file order, whatever the tasks log between them.
  std::vector<std::string> entry_lines;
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
    expected_lines.push_back("Credential ********");
  }
  EXPECT_EQ(entry_lines, expected_lines);
  const auto log = capture.log_copy();
  EXPECT_EQ(std::count(log.begin(), log.end(), "DELAYING FOR: 0"), 6);
  EXPECT_EQ(std::count(log.begin(), log.end(), "Unable to initialise client for nopw@localhost"), 1);

  const std::string notice = "Failed to connect to server. Exiting... XMPP connection failed: ";
  const std::string out = capture.out_copy();
  EXPECT_EQ(count(out, notice), 2u) << out;
  EXPECT_EQ(count(out, notice + "auth failure: not-authorized"), 1u);
  const auto refused = out.find(notice + "connect to localhost:" + std::to_string(dead_port));
  EXPECT_NE(refused, std::string::npos);
  // No line end after a notice: the next block follows on the same line.
  EXPECT_EQ(count(out, "not-authorized\n"), 0u);

  // Heartbeat: each good display sends the presence, the server refuses the
  // type and the display carries on.
  for (const auto& r : service.XMPPClients) startPresenceTask(r);
  ASSERT_TRUE(capture.wait_for([](auto& lines, auto& traffic) {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.find("> sent online status") != std::string::npos;
           }) == 3 &&
           count(traffic, "<bad-request xmlns=") == 3;
  })) << capture.out_copy();
  for (const auto& jid : joined) {
    const std::string stanza =
        "SEND:\n" + xmpp::to_xml(onlinePresencePacket(jid, config::PresenceMode::Type)) + "\n\n";
    EXPECT_EQ(count(capture.out_copy(), stanza), 1u) << jid;
    const auto lines = capture.log_copy();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "<" + jid + "> sent online status"), 1);
  }

  // The streams are still up: a message from one display reaches another.
  const XMPPClient& first = service.XMPPClients.front();
  const XMPPClient& last = service.XMPPClients.back();
  xmpp::Element m("message");
  m.set_attr("to", last.Client->bound_jid().full());
  m.add_child(xmpp::Element("body")).text = "still there";
  ASSERT_FALSE(first.Client->send(m));
  {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::lock_guard lock(received_mutex);
      if (!received.empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    std::lock_guard lock(received_mutex);
    EXPECT_EQ(received, (std::vector<std::string>{last.Client->bound_jid().full() + " still there"}));
  }

  // Passwords appear nowhere, masked or not.
  for (const auto& e : entries) {
    if (e.Credential.empty()) continue;
    EXPECT_EQ(capture.out_copy().find(e.Credential), std::string::npos) << e.Credential;
    for (const auto& line : capture.log_copy()) EXPECT_EQ(line.find(e.Credential), std::string::npos);
  }
  // No session error was reported during all this.
  EXPECT_EQ(count(capture.out_copy(), "stream error"), 0u);
  EXPECT_EQ(count(capture.out_copy(), "NextStart"), 0u);
  loops.stop();
}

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

TEST(EventLoopCount, OnePerBlockOfDisplaysWithinTheHardwareOrAsSet) {
  struct Case {
    std::size_t displays;
    std::int64_t setting;
    std::size_t hardware, expected;
  };
  const Case cases[] = {
      {0, 0, 15, 1},        // an empty fleet still gets a loop
      {1, 0, 15, 1},
      {2500, 0, 15, 1},
      {2501, 0, 15, 2},
      {10000, 0, 15, 4},
      {19000, 0, 15, 8},
      {100000, 0, 15, 15},  // never more than the hardware threads
      {10000, 0, 2, 2},
      {10000, 0, 0, 1},     // hardware_concurrency() may report 0
      {10, 6, 2, 6},        // EVENT_LOOPS wins, also beyond the hardware
      {100000, 1, 15, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eventLoopCount(c.displays, c.setting, c.hardware), c.expected)
        << c.displays << " displays, setting " << c.setting << ", " << c.hardware << " hardware threads";
  }
}

}  // namespace
}  // namespace fleetsim::services
