// Tests of the settings: the strict integer reader and Load's defaults and values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/helpers.hpp"

namespace config = fleetsim::config;

namespace {

// Checks the integer reader and the environment-driven Load against tables of inputs and expected
// results. The first test calls parseInteger directly; the others run on a fixture that clears the
// listed variables and resets the global AppConfig, then puts both back afterwards. Such a test
// sets variables, mostly calls Load, and reads the outcome from AppConfig. Variables stay set
// between several Loads in one test, so a later step builds on the earlier ones. Environment and
// AppConfig belong to the whole process, so these tests must not run on parallel threads.
TEST(ParseInteger, StrictDecimal) {
  const struct {
    const char* text;
    // nullopt marks refused text, which keeps a refusal apart from a parsed 0. Numbers outside 64
    // bits are refused, not clamped: INT64_MAX passes and the next higher number gives nullopt.
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"+9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5\n", std::nullopt},
      {"5s", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  // The quotes in the failure message make cases such as " 5", "5 " and the empty text tell
  // themselves apart.
  for (const auto& c : cases)
    EXPECT_EQ(config::parseInteger(c.text), c.value) << '"' << c.text << '"';
}

// Every variable Load reads, cleared around each test and restored after.
const char* const kVariables[] = {"CREDENTIALS_FILE_LOCATION",
                                  "PRESENCE_STATUS_DELAY",
                                  "COMMAND_REPLY_DELAY",
                                  "ALLOW_UNENCRYPTED_LOGIN",
                                  "PRESENCE_MODE",
                                  "SHARD_COUNT",
                                  "SHARD_INDEX",
                                  "JOB_COMPLETION_INDEX",
                                  "EVENT_LOOPS",
                                  "EVENT_BATCH_MS",
                                  "ACCEPT_SUBSCRIPTIONS",
                                  "STATS_INTERVAL",
                                  "RUN_SECONDS",
                                  "METRICS_ADDRESS",
                                  "TRAFFIC_LOG",
                                  "LOGIN_RATE",
                                  "RECONNECT",
                                  "RECONNECT_MAX_DELAY"};

// Isolates each test from the caller's shell and from the test before it. A variable newly read by
// Load has to join kVariables, or a value from outside could change the results.
class Settings : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) {
      const char* old = std::getenv(v);
      // Copied into a std::string before the unset, because the pointer from getenv may not
      // outlive a change to the environment. nullopt records "was not set", which differs from
      // "was set to empty" when the value is put back.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
    saved_config_ = config::AppConfig;
    // A fresh Config, so that a value left by an earlier test cannot pass for one that Load wrote.
    config::AppConfig = config::Config{};
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    config::AppConfig = saved_config_;
  }
  void set(const char* name, const char* value) { ::setenv(name, value, 1); }

  // The raw name pointers stay valid because they point at the string literals of kVariables; only
  // the values need owned copies.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  config::Config saved_config_;
};

// Plants wrong values first: a Load that skipped a field when its variable is unset would leave 99
// or "stale" behind.
TEST_F(Settings, DefaultsWithNothingSet) {
  config::AppConfig.GeneralOptions.CommandReplyDelay = 99;  // Load must write every field
  config::AppConfig.Credentials.CredentialsFileLocation = "stale";
  config::Load();
  const auto& c = config::AppConfig;
  EXPECT_EQ(c.Credentials.CredentialsFileLocation, "input.json");
  // Held in seconds although the variable counts minutes, so the default of 120 equals two
  // minutes.
  EXPECT_EQ(c.GeneralOptions.PresenceStatusDelay, 120);
  EXPECT_EQ(c.GeneralOptions.CommandReplyDelay, 10);
  EXPECT_FALSE(c.Extensions.AllowUnencryptedLogin);
  EXPECT_FALSE(c.Extensions.AcceptSubscriptions);
  EXPECT_EQ(c.Extensions.Presence, config::PresenceMode::Type);
  EXPECT_EQ(c.Extensions.ShardCount, 1);
  EXPECT_EQ(c.Extensions.ShardIndex, 0);
}

// An empty variable must act like an unset one. Every listed variable is emptied at once, so Load
// also has to get through with none of them refused for being empty.
TEST_F(Settings, EmptyMeansDefault) {
  for (const char* v : kVariables) set(v, "");
  config::Load();
  EXPECT_EQ(config::AppConfig.Credentials.CredentialsFileLocation, "input.json");
  EXPECT_EQ(config::AppConfig.GeneralOptions.PresenceStatusDelay, 120);
  EXPECT_EQ(config::AppConfig.GeneralOptions.CommandReplyDelay, 10);
}

TEST_F(Settings, Values) {
  const struct {
    const char* presence;  // minutes
    const char* reply;     // seconds
    const char* location;
    // Minutes times 60: "5" becomes 300. In the last row the LL suffix makes the product 64-bit,
    // as 9223372020 would overflow a 32-bit int.
    std::int64_t presence_seconds;
    std::int64_t reply_seconds;
  } cases[] = {
      {"5", "1", "fleet.json", 300, 1},
      {"+5", "+7", " spaced name.json ", 300, 7},
      {"1", "9223372036", "/abs/path/c.json", 60, 9223372036},
      {"153722867", "10", "input.json", 153722867LL * 60, 10},
  };
  for (const auto& c : cases) {
    set("PRESENCE_STATUS_DELAY", c.presence);
    set("COMMAND_REPLY_DELAY", c.reply);
    set("CREDENTIALS_FILE_LOCATION", c.location);
    config::Load();
    EXPECT_EQ(config::AppConfig.GeneralOptions.PresenceStatusDelay, c.presence_seconds)
        << c.presence;
    EXPECT_EQ(config::AppConfig.GeneralOptions.CommandReplyDelay, c.reply_seconds) << c.reply;
    // The path is taken verbatim: the spaces around " spaced name.json " are kept, not trimmed.
    EXPECT_EQ(config::AppConfig.Credentials.CredentialsFileLocation, c.location);
  }
}

TEST_F(Settings, OwnSettings) {
  set("ALLOW_UNENCRYPTED_LOGIN", "true");
  set("ACCEPT_SUBSCRIPTIONS", "1");
  set("PRESENCE_MODE", "show");
  set("SHARD_COUNT", "4");
  set("JOB_COMPLETION_INDEX", "3");
  // SHARD_INDEX is unset here and the count is 4, so the index 3 comes from JOB_COMPLETION_INDEX.
  config::Load();
  EXPECT_TRUE(config::AppConfig.Extensions.AllowUnencryptedLogin);
  EXPECT_TRUE(config::AppConfig.Extensions.AcceptSubscriptions);
  EXPECT_EQ(config::AppConfig.Extensions.Presence, config::PresenceMode::Show);
  EXPECT_EQ(config::AppConfig.Extensions.ShardCount, 4);
  EXPECT_EQ(config::AppConfig.Extensions.ShardIndex, 3);
  EXPECT_EQ(config::AppConfig.Extensions.EventLoops, 0);    // unset: sized from the fleet
  EXPECT_EQ(config::AppConfig.Extensions.EventBatchMs, 0);  // unset: off
  set("EVENT_LOOPS", "3");
  set("EVENT_BATCH_MS", "100");
  config::Load();
  EXPECT_EQ(config::AppConfig.Extensions.EventLoops, 3);
  EXPECT_EQ(config::AppConfig.Extensions.EventBatchMs, 100);

  set("SHARD_INDEX", "1");  // wins over the Kubernetes index
  set("ALLOW_UNENCRYPTED_LOGIN", "0");
  set("ACCEPT_SUBSCRIPTIONS", "false");
  set("PRESENCE_MODE", "type");
  // JOB_COMPLETION_INDEX is still 3 and SHARD_COUNT still 4 from above, so an index of 1 can only
  // come from SHARD_INDEX. The two flags and the mode are flipped to show that a repeated Load can
  // also turn settings back.
  config::Load();
  EXPECT_FALSE(config::AppConfig.Extensions.AcceptSubscriptions);
  EXPECT_EQ(config::AppConfig.Extensions.ShardIndex, 1);
  EXPECT_FALSE(config::AppConfig.Extensions.AllowUnencryptedLogin);
  EXPECT_EQ(config::AppConfig.Extensions.Presence, config::PresenceMode::Type);
}

TEST_F(Settings, LoginRateAndReconnect) {
  config::AppConfig.Extensions.LoginRate = 7;  // Load must write every field
  config::AppConfig.Extensions.Reconnect = true;
  config::AppConfig.Extensions.ReconnectMaxDelay = 5;
  config::Load();
  EXPECT_EQ(config::AppConfig.Extensions.LoginRate, 0);  // unset: each display's random delay
  EXPECT_FALSE(config::AppConfig.Extensions.Reconnect);
  EXPECT_EQ(config::AppConfig.Extensions.ReconnectMaxDelay, 60);

  const struct {
    const char* rate;
    const char* reconnect;
    const char* max_delay;
    std::int64_t rate_value;
    bool reconnect_value;
    std::int64_t max_delay_value;
  } cases[] = {
      {"1", "true", "1", 1, true, 1},
      {"100000", "1", "86400", 100000, true, 86400},
      {"+250", "false", "+30", 250, false, 30},
      {"", "", "", 0, false, 60},
  };
  // Each row sets all three variables, so nothing carries over. The last row is all empty and
  // follows 250 and 30, so it shows a return to the defaults 0, false and 60.
  for (const auto& c : cases) {
    set("LOGIN_RATE", c.rate);
    set("RECONNECT", c.reconnect);
    set("RECONNECT_MAX_DELAY", c.max_delay);
    config::Load();
    EXPECT_EQ(config::AppConfig.Extensions.LoginRate, c.rate_value) << c.rate;
    EXPECT_EQ(config::AppConfig.Extensions.Reconnect, c.reconnect_value) << c.reconnect;
    EXPECT_EQ(config::AppConfig.Extensions.ReconnectMaxDelay, c.max_delay_value) << c.max_delay;
  }
}

// The Kubernetes index is read only for a run split into shards: any Indexed
// Job (or a CI runner) may set it without meaning this program.
TEST_F(Settings, JobCompletionIndexOnlyWhenSharded) {
  // "abc" and "-1" are no usable index; without sharding they must be ignored instead of refused.
  // Both forms of "not sharded" are tried, an empty count and a count of 1.
  for (const char* index : {"2", "abc", "-1"}) {
    set("JOB_COMPLETION_INDEX", index);
    set("SHARD_COUNT", "");
    config::Load();
    EXPECT_EQ(config::AppConfig.Extensions.ShardIndex, 0) << index;
    set("SHARD_COUNT", "1");
    config::Load();
    EXPECT_EQ(config::AppConfig.Extensions.ShardIndex, 0) << index;
  }
  set("SHARD_COUNT", "3");
  set("JOB_COMPLETION_INDEX", "2");
  config::Load();
  EXPECT_EQ(config::AppConfig.Extensions.ShardIndex, 2);
}

// Calls the helpers without Load. The fallback 42 answers for unset and for empty, while -17 comes
// back as it is: getEnvInt itself applies no lower bound of zero.
TEST_F(Settings, GetEnvIntAndBool) {
  EXPECT_EQ(config::getEnvInt("SHARD_COUNT", 42), 42);
  set("SHARD_COUNT", "");
  EXPECT_EQ(config::getEnvInt("SHARD_COUNT", 42), 42);
  set("SHARD_COUNT", "-17");
  EXPECT_EQ(config::getEnvInt("SHARD_COUNT", 42), -17);
  const struct {
    const char* text;
    bool value;
  } bools[] = {{"true", true}, {"1", true}, {"false", false}, {"0", false}};
  for (const auto& b : bools) {
    set("ALLOW_UNENCRYPTED_LOGIN", b.text);
    // The fallback is the opposite of the expected value, so a helper that merely returned its
    // fallback would fail on every row.
    EXPECT_EQ(config::getEnvBool("ALLOW_UNENCRYPTED_LOGIN", !b.value), b.value) << b.text;
  }
}

}  // namespace
