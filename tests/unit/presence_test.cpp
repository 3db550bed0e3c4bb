// The presence status text, the presence stanza and the presence cycles.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "config/config.hpp"
#include "services/xmppService/presence.hpp"
#include "support/logger.hpp"

namespace fleetsim::services {
namespace {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 0xf]);
  }
  return hex;
}

TEST(PresenceStatusText, IsTheDeviceStatusByteForByte) {
  // Length and digest of the text written out from the device-status table
  // by hand (26 lines, tab-indented members, no final line feed).
  EXPECT_EQ(kPresenceStatusText.size(), 777u);
  EXPECT_EQ(sha256_hex(kPresenceStatusText),
            "6474895ebde738fee5c7e1bb46af9bf89f11553f605251599e79cf1db4da9f68");
  EXPECT_NE(kPresenceStatusText.back(), '\n');
}

std::string escaped_status() {
  std::string out;
  xmpp::append_escaped_text(out, kPresenceStatusText);
  return out;
}

TEST(OnlinePresencePacket, TypeModeIsTheRealPlayersStanza) {
  EXPECT_EQ(xmpp::to_xml(onlinePresencePacket("d1@example.net", config::PresenceMode::Type)),
            "<presence type=\"chat\" from=\"d1@example.net\"><status>" + escaped_status() +
                "</status></presence>");
  // The status text holds no character that needs escaping: it goes out as is.
  EXPECT_EQ(escaped_status(), kPresenceStatusText);
}

TEST(OnlinePresencePacket, ShowModeCarriesAShowChildInstead) {
  EXPECT_EQ(xmpp::to_xml(onlinePresencePacket("d1@example.net", config::PresenceMode::Show)),
            "<presence from=\"d1@example.net\"><show>chat</show><status>" + escaped_status() +
                "</status></presence>");
}

class RecordingSender : public xmpp::Sender {
 public:
  explicit RecordingSender(std::error_code result = {}) : result_(result) {}
  std::error_code send(const xmpp::Element& stanza) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(xmpp::to_xml(stanza));
    return result_;
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::error_code result_;
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

struct LogCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
  LogCapture() {
    support::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      // Drop the time stamp: "YYYY/MM/DD HH:MM:SS " is 20 characters.
      lines.emplace_back(line.substr(20));
    });
  }
  ~LogCapture() { support::set_log_sink({}); }
};

TEST(SendOnlinePresenceStanza, LogsTheDelayThenSendsOrReturnsTheSendError) {
  config::AppConfig.GeneralOptions.CommandReplyDelay = 1;  // every delay is 0
  config::AppConfig.Extensions.Presence = config::PresenceMode::Type;
  LogCapture log;
  asio::io_context io;
  auto good = std::make_shared<RecordingSender>();
  auto dead = std::make_shared<RecordingSender>(std::make_error_code(std::errc::not_connected));
  auto ok = asio::co_spawn(io, SendOnlinePresenceStanza(good, "d1@h"), asio::use_future);
  auto failed = asio::co_spawn(io, SendOnlinePresenceStanza(dead, "d2@h"), asio::use_future);
  io.run();
  EXPECT_FALSE(ok.get());
  EXPECT_EQ(failed.get(), std::errc::not_connected);
  ASSERT_EQ(good->sent().size(), 1u);
  EXPECT_EQ(good->sent()[0],
            xmpp::to_xml(onlinePresencePacket("d1@h", config::PresenceMode::Type)));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"DELAYING FOR: 0\n", "DELAYING FOR: 0\n"}));
}

TEST(PresenceCycles, EmptyRegistryOnlySleeps) {
  const auto start = std::chrono::steady_clock::now();
  int started = 0;
  runPresenceCycles(
      {}, std::chrono::milliseconds(20), [&](const XMPPClient&) { ++started; }, 3);
  EXPECT_EQ(started, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
}

TEST(PresenceCycles, StartEveryDisplayInOrderWithoutWaitingForTheTasks) {
  std::vector<XMPPClient> registry(3);
  for (int i = 0; i < 3; ++i) registry[i].Config.jid = "d" + std::to_string(i) + "@h";

  // Each task waits far longer than the interval, as a presence task whose
  // random delay outlasts the cycle does: the next cycles must start anyway.
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  std::mutex mutex;
  std::vector<std::string> events;
  auto record = [&](std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  };
  std::atomic<int> done{0};
  auto start_task = [&](const XMPPClient& r) {
    record("start " + r.Config.jid);
    asio::co_spawn(
        io,
        [&, jid = r.Config.jid]() -> asio::awaitable<void> {
          asio::steady_timer t(io, std::chrono::seconds(1));
          co_await t.async_wait(asio::use_awaitable);
          record("done " + jid);
          ++done;
        },
        asio::detached);
  };
  const auto begin = std::chrono::steady_clock::now();
  runPresenceCycles(registry, std::chrono::milliseconds(30), start_task, 3);
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  for (int i = 0; i < 500 && done < 9; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  guard.reset();
  loop.join();

  EXPECT_GE(elapsed, std::chrono::milliseconds(90));  // three intervals, between cycle starts
  ASSERT_EQ(events.size(), 18u);
  std::vector<std::string> starts(events.begin(), events.begin() + 9);
  std::vector<std::string> expected;
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 3; ++i) expected.push_back("start d" + std::to_string(i) + "@h");
  }
  EXPECT_EQ(starts, expected);  // all three cycles started before any task ended
}

TEST(PresenceCycles, TheLongestIntervalPausesLikeAnyOther) {
  // PRESENCE_STATUS_DELAY at its maximum: added to the clock's reading, the
  // interval would wrap into the past and the cycles would spin. The cycles
  // run in a child process (it would sleep for centuries), which writes one
  // byte per cycle start; only the first may come.
  const std::chrono::nanoseconds longest = std::chrono::minutes(153722867);
  int starts[2];
  ASSERT_EQ(pipe(starts), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(starts[0]);
    std::vector<XMPPClient> registry(1);
    runPresenceCycles(
        registry, longest,
        [&](const XMPPClient&) { [[maybe_unused]] ssize_t n = write(starts[1], "c", 1); }, 2);
    _exit(0);
  }
  close(starts[1]);
  auto read_start = [&](int wait_ms) {
    pollfd p{starts[0], POLLIN, 0};
    char c = 0;
    return poll(&p, 1, wait_ms) == 1 && read(starts[0], &c, 1) == 1 && c == 'c';
  };
  EXPECT_TRUE(read_start(5000)) << "the first cycle did not start";
  EXPECT_FALSE(read_start(500)) << "the second cycle followed without the interval";
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the cycles ended by themselves";
  close(starts[0]);
}

}  // namespace
}  // namespace fleetsim::services
