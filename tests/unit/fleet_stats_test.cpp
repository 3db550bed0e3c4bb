// The fleet's counters: summed per-thread blocks, the stats and summary lines, percentiles, the
// metrics text.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "services/xmppService/fleetStats.hpp"
#include "services/xmppService/xmppService.hpp"
#include "xmpp/error.hpp"

namespace fleetsim::services {
namespace {

using namespace std::chrono_literals;

// Checks the counters from two sides. The formatting tests pass a hand-filled FleetCounts, and
// sometimes login times in microseconds, to statsFields, summaryLine and metricsText and compare
// the text exactly. The counting tests go the other way: threads add through countFleet and
// countLoginFailure, and snapshotFleet reads the sums back. Those counters are shared by the whole
// process and are not reset between tests, so a counting test takes a reading first and judges
// only what changed after it. The rest pins the percentile rule and how a failed connect is mapped
// to a login step.
FleetCounts sampleCounts() {
  FleetCounts c;
  c.displays = 2000;
  c.online = 1990;
  c.connecting = 3;
  c.lost = 2;
  c.presences = 5970;
  c.presence_errors = 4;
  c.commands = 120;
  c.replies = 118;
  c.reply_errors = 1;
  c.reconnects = 9;
  // Indexed by LoginStep in the order create, tcp, tls, auth, bind, session, timeout, as the step
  // labels in the metrics test show. Here that means one create, two tcp, three auth and one
  // timeout failure.
  c.failed_at = {1, 2, 0, 3, 0, 0, 1};
  // Set by hand to the sum of failed_at, 1 + 2 + 3 + 1 = 7. The stats line prints this total and
  // the metrics text prints the steps, so a change to one needs a change to the other.
  c.failed = 7;
  return c;
}

// Compares the whole line, so a renamed, moved or added key fails here as well as a wrong value.
TEST(StatsFields, AreInTheirFixedOrder) {
  EXPECT_EQ(
      statsFields(sampleCounts()),
      "displays=2000 online=1990 connecting=3 failed=7 lost=2 presences=5970 presence_errors=4 "
      "commands=120 replies=118 reply_errors=1 reconnects=9");
  // Zero counts are still printed, so the line has the same keys whatever has happened so far.
  EXPECT_EQ(
      statsFields(FleetCounts{}),
      "displays=0 online=0 connecting=0 failed=0 lost=0 presences=0 presence_errors=0 commands=0 "
      "replies=0 reply_errors=0 reconnects=0");
}

// The summary is the stats line with a prefix and three more keys, so a change to the field order
// shows up here too.
TEST(SummaryLine, AddsElapsedAndLoginPercentilesAfterTheFields) {
  std::vector<std::uint32_t> logins;
  // One login for each whole millisecond from 1 to 100, in microseconds. With 100 samples the
  // nearest rank equals the percentage: p50 is the 50th value, 50 ms, and p99 the 99th, 99 ms.
  for (std::uint32_t ms = 1; ms <= 100; ++ms) logins.push_back(ms * 1000);
  // 90'999 ms must give elapsed_s=90: elapsed time is cut to whole seconds, unlike the
  // percentiles, which are rounded.
  EXPECT_EQ(summaryLine(sampleCounts(), 90'999ms, logins),
            "summary: displays=2000 online=1990 connecting=3 failed=7 lost=2 presences=5970 "
            "presence_errors=4 "
            "commands=120 replies=118 reply_errors=1 reconnects=9 elapsed_s=90 login_p50_ms=50 "
            "login_p99_ms=99");
  // With no logins there is no rank to pick, and both percentiles are printed as 0 instead of
  // being left out.
  EXPECT_EQ(summaryLine(FleetCounts{}, 0ms, {}),
            "summary: displays=0 online=0 connecting=0 failed=0 lost=0 presences=0 "
            "presence_errors=0 commands=0 "
            "replies=0 reply_errors=0 reconnects=0 elapsed_s=0 login_p50_ms=0 login_p99_ms=0");
}

// Nearest rank takes the value at position percent * n / 100, rounded up and counted from 1, and
// does not interpolate. For ten samples p99 is position 9.9, so the tenth value, 80 ms; p50 is the
// fifth, 5 ms. For two samples p50 is the first.
TEST(PercentileMillis, NearestRankRoundedToWholeMilliseconds) {
  const struct {
    const char* name;
    // Each row lists its samples in ascending order, so the table says nothing about unsorted
    // input.
    std::vector<std::uint32_t> micros;
    int percent;
    // Whole milliseconds, with half rounded up: 1'500 microseconds give 2 and 1'499 give 1.
    std::int64_t ms;
  } cases[] = {
      {"none", {}, 50, 0},
      {"one_value_is_every_percentile", {12'345}, 50, 12},
      {"one_value_p99", {12'345}, 99, 12},
      {"half_rounds_up", {1'500}, 50, 2},
      {"below_half_rounds_down", {1'499}, 50, 1},
      {"p50_of_two_is_the_lower", {1'000, 9'000}, 50, 1},
      {"p99_of_ten_is_the_largest",
       {1'000, 2'000, 3'000, 4'000, 5'000, 6'000, 7'000, 8'000, 9'000, 80'000},
       99,
       80},
      {"p50_of_ten_is_the_fifth",
       {1'000, 2'000, 3'000, 4'000, 5'000, 6'000, 7'000, 8'000, 9'000, 80'000},
       50,
       5},
      {"p100_is_the_largest", {1'000, 2'000, 3'000}, 100, 3},
  };
  // The row's name is added to the failure text, since the loop would otherwise not tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(percentileMillis(c.micros, c.percent), c.ms) << c.name;
}

// Covers both halves of the sum: adding from several threads at once loses nothing, and what a
// thread counted is still there once it has ended.
TEST(FleetCounters, EveryThreadsCountsAreSummedAndStayAfterItEnds) {
  // Taken before any thread starts; tests that ran earlier in the same process may have left
  // counts behind.
  const FleetCounts before = snapshotFleet();
  constexpr int kThreads = 8;
  constexpr int kEach = 100'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The lambda captures nothing: kEach is a constant expression, so its value can be used inside
    // without a capture. The same holds for kThreads in the thread below.
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        // Without an amount the call adds 1, so eight threads of 100'000 rounds make 800'000.
        countFleet(FleetCounter::commands);
        countFleet(FleetCounter::replyAttempts);
      }
      // A gauge goes up on one thread and down on another.
      countFleet(FleetCounter::online, 2);
      // One failure per thread, at a single step, so both that step's count and the total must
      // rise by kThreads.
      countLoginFailure(LoginStep::bind);
    });
  }
  // Joined before the reading, so the sums are final and can be compared exactly, and they come
  // from threads that no longer exist.
  for (auto& t : threads) t.join();
  // A separate thread takes back part of what the others added to the gauge, so its own share is
  // negative and only the sum over threads makes sense.
  std::thread([] {
    countFleet(FleetCounter::online, -kThreads);
    countFleet(FleetCounter::replyErrors, 10);
  }).join();
  const FleetCounts after = snapshotFleet();
  EXPECT_EQ(after.commands - before.commands, kThreads * kEach);
  // Replies are not counted directly but come out as attempts less errors: 800'000 - 10 = 799'990.
  EXPECT_EQ(after.replies - before.replies, kThreads * kEach - 10);
  EXPECT_EQ(after.reply_errors - before.reply_errors, 10);
  // Eight threads added 2 each and one took off 8: 16 - 8 = 8, which is kThreads.
  EXPECT_EQ(after.online - before.online, kThreads);
  EXPECT_EQ(after.failed_at[static_cast<std::size_t>(LoginStep::bind)] -
                before.failed_at[static_cast<std::size_t>(LoginStep::bind)],
            kThreads);
  // Nothing here counts a total by itself; recording a failure at a step has to raise it as well.
  EXPECT_EQ(after.failed - before.failed, kThreads);
}

TEST(FleetCounters, ARacingReadingNeverHasMoreErrorsThanAttempts) {
  // Replies are attempts less errors; a reader racing the writer must never
  // see an error before the attempt it belongs to.
  // Some replies counted before, so that a reading that fell behind shows.
  for (int i = 0; i < 5; ++i) countFleet(FleetCounter::replyAttempts);
  // Read after this thread's own five attempts and before the writer exists, so it is a settled
  // value to measure the race against.
  const std::int64_t base = snapshotFleet().replies;
  // Must come before the writer starts: a failed ASSERT returns at once, and destroying a
  // std::thread that was not joined ends the process.
  ASSERT_GE(base, 5);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Each round adds one attempt and then its error, so the true number of replies is base or
    // base + 1 at any moment and never drops below base.
    while (!stop) {
      countFleet(FleetCounter::replyAttempts);
      countFleet(FleetCounter::replyErrors);
    }
  });
  // Starts at base, so readings that are ahead leave it alone and the final comparison fails only
  // if some reading fell below base.
  std::int64_t lowest = base;
  for (int i = 0; i < 20000; ++i) lowest = std::min(lowest, snapshotFleet().replies);
  // The writer loops until it sees this flag, so setting it has to come before the join, which
  // would otherwise wait forever.
  stop = true;
  writer.join();
  // Between the two reads the writer runs on, so a reading may be ahead; it
  // must never be behind what was already counted.
  EXPECT_EQ(lowest, base);
}

// The failed step follows the set-up step the connect had reached, except for setup_timeout, which
// gives timeout whatever the step was.
TEST(LoginSteps, NamesAndTheStepAFailedConnectNames) {
  EXPECT_EQ(loginStepName(LoginStep::create), "create");
  EXPECT_EQ(loginStepName(LoginStep::timeout), "timeout");
  const struct {
    xmpp::errc code;
    xmpp::SetupStep step;
    LoginStep want;
  } cases[] = {
      {xmpp::errc::connect_timeout, xmpp::SetupStep::tcp, LoginStep::tcp},
      {xmpp::errc::tls_failed, xmpp::SetupStep::tls, LoginStep::tls},
      {xmpp::errc::unencrypted_refused, xmpp::SetupStep::tls, LoginStep::tls},
      {xmpp::errc::auth_failure, xmpp::SetupStep::auth, LoginStep::auth},
      {xmpp::errc::no_matching_auth, xmpp::SetupStep::auth, LoginStep::auth},
      {xmpp::errc::bind_failure, xmpp::SetupStep::bind, LoginStep::bind},
      {xmpp::errc::end_of_stream, xmpp::SetupStep::session, LoginStep::session},
      // The set-up's time limit names itself, whatever step it cut short.
      {xmpp::errc::setup_timeout, xmpp::SetupStep::tls, LoginStep::timeout},
      {xmpp::errc::setup_timeout, xmpp::SetupStep::bind, LoginStep::timeout},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failedStep(xmpp::Error(c.code, "x"), c.step), c.want) << static_cast<int>(c.code);
  }
  // An error carrying a standard library code instead of an xmpp one, as a refused socket gives.
  // The step must still come from the set-up step.
  const xmpp::Error refused(std::make_error_code(std::errc::connection_refused),
                            "connect to h:1: refused");
  EXPECT_EQ(failedStep(refused, xmpp::SetupStep::tcp), LoginStep::tcp);
}

// Pins names, help texts, order and number format together. Buckets are cumulative: the 3 ms and 5
// ms logins make 2 from le="0.005", the 40 ms one makes 3 from le="0.05", and the 45 s one is
// counted only in +Inf.
TEST(MetricsText, IsTheExpositionFormatByteForByte) {
  // Logins of 3 ms, 5 ms (on a bound: le is inclusive), 40 ms and 45 s (beyond every bucket).
  const std::vector<std::uint32_t> logins = {3'000, 5'000, 40'000, 45'000'000};
  // The sum expected from these logins is 0.003 + 0.005 + 0.04 + 45 = 45.048 seconds, so
  // microseconds are converted without losing the fraction.
  const std::string text = metricsText(sampleCounts(), logins, BuildInfo{"1.2.3", "abc123"});
  EXPECT_EQ(
      text,
      "# HELP fleetsim_displays Displays of this process (credentials entries after sharding).\n"
      "# TYPE fleetsim_displays gauge\n"
      "fleetsim_displays 2000\n"
      "# HELP fleetsim_online Display sessions up now.\n"
      "# TYPE fleetsim_online gauge\n"
      "fleetsim_online 1990\n"
      "# HELP fleetsim_connecting Displays whose connect task has not ended (waiting for its delay "
      "or "
      "logging in).\n"
      "# TYPE fleetsim_connecting gauge\n"
      "fleetsim_connecting 3\n"
      "# HELP fleetsim_login_failures_total Login attempts that failed, by the step they failed "
      "at.\n"
      "# TYPE fleetsim_login_failures_total counter\n"
      "fleetsim_login_failures_total{step=\"create\"} 1\n"
      "fleetsim_login_failures_total{step=\"tcp\"} 2\n"
      "fleetsim_login_failures_total{step=\"tls\"} 0\n"
      "fleetsim_login_failures_total{step=\"auth\"} 3\n"
      "fleetsim_login_failures_total{step=\"bind\"} 0\n"
      "fleetsim_login_failures_total{step=\"session\"} 0\n"
      "fleetsim_login_failures_total{step=\"timeout\"} 1\n"
      "# HELP fleetsim_sessions_lost_total Sessions that were up and ended with an error.\n"
      "# TYPE fleetsim_sessions_lost_total counter\n"
      "fleetsim_sessions_lost_total 2\n"
      "# HELP fleetsim_presences_sent_total Heartbeat presences sent.\n"
      "# TYPE fleetsim_presences_sent_total counter\n"
      "fleetsim_presences_sent_total 5970\n"
      "# HELP fleetsim_presence_errors_total Heartbeat presences whose send failed.\n"
      "# TYPE fleetsim_presence_errors_total counter\n"
      "fleetsim_presence_errors_total 4\n"
      "# HELP fleetsim_commands_received_total Message stanzas received by the displays.\n"
      "# TYPE fleetsim_commands_received_total counter\n"
      "fleetsim_commands_received_total 120\n"
      "# HELP fleetsim_replies_sent_total Replies sent.\n"
      "# TYPE fleetsim_replies_sent_total counter\n"
      "fleetsim_replies_sent_total 118\n"
      "# HELP fleetsim_reply_errors_total Replies whose send failed.\n"
      "# TYPE fleetsim_reply_errors_total counter\n"
      "fleetsim_reply_errors_total 1\n"
      "# HELP fleetsim_reconnects_total Login attempts after a display's first (RECONNECT).\n"
      "# TYPE fleetsim_reconnects_total counter\n"
      "fleetsim_reconnects_total 9\n"
      "# HELP fleetsim_login_duration_seconds Time from the TCP connect to the session being up, "
      "per "
      "login.\n"
      "# TYPE fleetsim_login_duration_seconds histogram\n"
      "fleetsim_login_duration_seconds_bucket{le=\"0.005\"} 2\n"
      "fleetsim_login_duration_seconds_bucket{le=\"0.01\"} 2\n"
      "fleetsim_login_duration_seconds_bucket{le=\"0.025\"} 2\n"
      "fleetsim_login_duration_seconds_bucket{le=\"0.05\"} 3\n"
      "fleetsim_login_duration_seconds_bucket{le=\"0.1\"} 3\n"
      "fleetsim_login_duration_seconds_bucket{le=\"0.25\"} 3\n"
      "fleetsim_login_duration_seconds_bucket{le=\"0.5\"} 3\n"
      "fleetsim_login_duration_seconds_bucket{le=\"1\"} 3\n"
      "fleetsim_login_duration_seconds_bucket{le=\"2.5\"} 3\n"
      "fleetsim_login_duration_seconds_bucket{le=\"5\"} 3\n"
      "fleetsim_login_duration_seconds_bucket{le=\"10\"} 3\n"
      "fleetsim_login_duration_seconds_bucket{le=\"30\"} 3\n"
      "fleetsim_login_duration_seconds_bucket{le=\"+Inf\"} 4\n"
      "fleetsim_login_duration_seconds_sum 45.048\n"
      "fleetsim_login_duration_seconds_count 4\n"
      "# HELP fleetsim_build_info The fleetsim build; the value is always 1.\n"
      "# TYPE fleetsim_build_info gauge\n"
      "fleetsim_build_info{version=\"1.2.3\",revision=\"abc123\"} 1\n");
}

TEST(MetricsText, BuildLabelsAreEscapedAndAnUnknownRevisionLeftOut) {
  // The version holds a double quote, a backslash and a line feed, the three characters that must
  // be escaped in a label value; left raw, they would break the line. The empty revision must drop
  // its label altogether.
  const std::string text = metricsText(FleetCounts{}, {}, BuildInfo{"1.0 \"x\\y\"\n", ""});
  EXPECT_NE(text.find("fleetsim_build_info{version=\"1.0 \\\"x\\\\y\\\"\\n\"} 1\n"),
            std::string::npos)
      << text;
  // A histogram without samples is still written, with zero in the +Inf bucket, the sum and the
  // count.
  EXPECT_NE(text.find("fleetsim_login_duration_seconds_bucket{le=\"+Inf\"} 0\n"
                      "fleetsim_login_duration_seconds_sum 0\n"
                      "fleetsim_login_duration_seconds_count 0\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace fleetsim::services
