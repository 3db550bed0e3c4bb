// Tests of the support code: log line format, random draws and delays, UUIDs.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "support/logger.hpp"
#include "support/random.hpp"
#include "support/uuid.hpp"

namespace support = fleetsim::support;

namespace {

std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(LogLine, PrefixAndOneLineEnd) {
  const struct {
    std::tm when;
    std::string text;
    std::string line;
  } cases[] = {
      {at(2024, 3, 7, 9, 5, 1), "hello", "2024/03/07 09:05:01 hello\n"},
      {at(1999, 12, 31, 23, 59, 59), "ends\n", "1999/12/31 23:59:59 ends\n"},
      {at(2024, 1, 1, 0, 0, 0), "", "2024/01/01 00:00:00 \n"},
      {at(2024, 1, 1, 0, 0, 0), "two\nlines", "2024/01/01 00:00:00 two\nlines\n"},
      {at(2024, 1, 1, 0, 0, 0), "\n", "2024/01/01 00:00:00 \n"},
      {at(2024, 1, 1, 0, 0, 0), "blank line\n\n", "2024/01/01 00:00:00 blank line\n\n"},
      {at(987, 6, 5, 4, 3, 2), "x", "0987/06/05 04:03:02 x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(support::format_log_line(c.when, c.text), c.line);
}

TEST(LogLine, LogUsesLocalTimeNow) {
  std::vector<std::string> lines;
  support::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  const std::time_t before = std::time(nullptr);
  support::log("text");
  const std::time_t after = std::time(nullptr);
  support::set_log_sink({});
  ASSERT_EQ(lines.size(), 1u);
  std::tm lo{}, hi{};
  localtime_r(&before, &lo);
  localtime_r(&after, &hi);
  EXPECT_TRUE(lines[0] == support::format_log_line(lo, "text") ||
              lines[0] == support::format_log_line(hi, "text"))
      << lines[0];
}

TEST(RandomBelow, StaysInBoundsAndCoversThem) {
  for (int i = 0; i < 100; ++i) EXPECT_EQ(support::random_below(1), 0);
  std::set<std::int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const auto v = support::random_below(10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u);
  const std::int64_t huge = INT64_MAX;
  for (int i = 0; i < 100; ++i) {
    const auto v = support::random_below(huge);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, huge);
  }
  EXPECT_THROW(support::random_below(0), std::invalid_argument);
  EXPECT_THROW(support::random_below(-5), std::invalid_argument);
}

class Delay : public testing::Test {
 protected:
  void SetUp() override {
    support::set_log_sink([this](std::string_view l) { lines.emplace_back(l.substr(20)); });
  }
  void TearDown() override { support::set_log_sink({}); }
  std::vector<std::string> lines;
};

TEST_F(Delay, BoundOneLogsZeroAndDoesNotWait) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, support::random_delay(1, "Waiting FOR: "),
                 [&](std::exception_ptr) { done = true; });
  io.poll();  // no timer: finished without the clock moving
  EXPECT_TRUE(done);
  EXPECT_EQ(lines, std::vector<std::string>{"Waiting FOR: 0\n"});
}

TEST_F(Delay, LogsWholeSecondsInNanosecondsThenWaits) {
  // With a bound of a million seconds a zero draw is a one-in-a-million
  // chance; any other draw must leave the coroutine waiting on its timer.
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, support::random_delay(1'000'000, "P "),
                 [&](std::exception_ptr) { done = true; });
  io.poll();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(P (\d+)\n)"))) << lines[0];
  const long long nanos = std::stoll(m[1]);
  EXPECT_EQ(nanos % 1'000'000'000, 0);
  EXPECT_LT(nanos, 1'000'000LL * 1'000'000'000);
  EXPECT_EQ(done, nanos == 0);
}

TEST_F(Delay, TheLongestBoundNeitherOverflowsNorFiresAtOnce) {
  // COMMAND_REPLY_DELAY at its maximum: the nanoseconds logged and the
  // timer's expiry must both stay in range; a zero draw is a one in nine
  // billion chance.
  constexpr std::int64_t kLongest = 9223372036;
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, support::random_delay(kLongest, "Waiting FOR: "),
                 [&](std::exception_ptr) { done = true; });
  io.run_for(std::chrono::milliseconds(200));
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(Waiting FOR: (\d+)\n)"))) << lines[0];
  const long long nanos = std::stoll(m[1]);
  EXPECT_EQ(nanos % 1'000'000'000, 0);
  EXPECT_LT(nanos, kLongest * 1'000'000'000);
  EXPECT_EQ(done, nanos == 0) << "the timer fired at once";
}

// Values from outside (user names, hosts, bodies, error texts) must never
// start a log line of their own.
TEST(LogLine, ControlCharactersAreEscapedSoEveryTextIsOneLine) {
  const struct {
    std::string text;
    std::string written;  // after the time stamp
  } cases[] = {
      {"Unable to initialise client for d1\n2026/01/01 00:00:00 FORGED <admin@localhost> sent "
       "online status@h",
       "Unable to initialise client for d1\\n2026/01/01 00:00:00 FORGED <admin@localhost> sent "
       "online status@h\n"},
      {"body {\n  \"a\": 1\r\n}", "body {\\n  \"a\": 1\\r\\n}\n"},
      {"tab\there", "tab\\there\n"},
      {std::string("nul\0byte", 8), "nul\\x00byte\n"},
      {"esc\x1b[31m del\x7f bell\a", "esc\\x1b[31m del\\x7f bell\\x07\n"},
      // The line's own end stays; line ends before it do not.
      {"ends\n", "ends\n"},
      {"two\n\n", "two\\n\n"},
      {"crlf\r\n", "crlf\\r\n"},
      {"\n", "\n"},
      // Everything else is kept as it came: U+2028, other UTF-8, invalid
      // UTF-8, and a backslash.
      {"sep\xe2\x80\xa8"
       "ara\xc3\xa9 \xff\xfe \\n",
       "sep\xe2\x80\xa8"
       "ara\xc3\xa9 \xff\xfe \\n\n"},
  };
  std::vector<std::string> lines;
  support::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  for (const auto& c : cases) support::log(c.text);
  support::set_log_sink({});
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(20), cases[i].written) << i;
    EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), '\n'), 1) << i;
  }
}

TEST(Uuid, FormVersionVariantAndFreshness) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::vector<std::set<char>> digits(36);
  for (int i = 0; i < 2000; ++i) {
    const std::string u = support::new_uuid_v4();
    ASSERT_TRUE(std::regex_match(u, form)) << u;
    EXPECT_TRUE(seen.insert(u).second) << u;
    for (std::size_t k = 0; k < u.size(); ++k) digits[k].insert(u[k]);
  }
  // Every random position takes all 16 digits (the variant one its 4): a
  // stuck bit anywhere would show here.
  for (std::size_t k = 0; k < 36; ++k) {
    if (k == 8 || k == 13 || k == 18 || k == 23) continue;
    const std::size_t want = k == 14 ? 1 : k == 19 ? 4 : 16;
    EXPECT_EQ(digits[k].size(), want) << "position " << k;
  }
}

}  // namespace
