// The command line, the observability settings as Load reads them, HOST:PORT, and the traffic-log
// switch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/cli.hpp"
#include "config/config.hpp"
#include "config/helpers.hpp"
#include "support/logger.hpp"
#include "xmpp/traffic_log.hpp"

namespace fleetsim {
namespace {

TEST(ParseCommandLine, HelpVersionOrTheFirstUnknownArgument) {
  using config::CommandLineAction;
  // An unknown argument wins over --help, and --help wins over --version, even when the winner
  // comes later. With several unknown ones the first is reported: "--bogus", not "-x". An empty
  // argument is unknown too; its reported text is empty as in a plain run, so only the action
  // tells the two apart.
  const struct {
    std::vector<std::string_view> args;
    CommandLineAction action;
    std::string unknown;
  } cases[] = {
      {{}, CommandLineAction::Run, ""},
      {{"--help"}, CommandLineAction::Help, ""},
      {{"-h"}, CommandLineAction::Help, ""},
      {{"--version"}, CommandLineAction::Version, ""},
      {{"--version", "--help"}, CommandLineAction::Help, ""},
      {{"--help", "--bogus", "-x"}, CommandLineAction::Unknown, "--bogus"},
      {{"-help"}, CommandLineAction::Unknown, "-help"},
      {{"--HELP"}, CommandLineAction::Unknown, "--HELP"},
      {{"-v"}, CommandLineAction::Unknown, "-v"},
      {{""}, CommandLineAction::Unknown, ""},
  };
  for (const auto& c : cases) {
    const config::CommandLine line = config::parseCommandLine(c.args);
    EXPECT_EQ(line.action, c.action) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(line.unknown, c.unknown);
  }
}

TEST(VersionText, ProjectVersionThenTheRevisionWhenKnown) {
  const std::string text = config::versionText();
  // Built from the same two functions the text is made of, so the test holds in a build with a
  // revision and in one without.
  std::string want = "fleetsim " + std::string(config::projectVersion());
  if (!config::gitRevision().empty()) want += " (git " + std::string(config::gitRevision()) + ")";
  EXPECT_EQ(text, want + "\n");
  // With an empty version both sides above would still agree, so it needs a check of its own.
  EXPECT_FALSE(config::projectVersion().empty());
}

TEST(ParseHostPort, NamesIPv4AndBracketedIPv6) {
  // A port is 1 to 65535 in digits alone, without sign or space, though a leading zero passes:
  // "09464" is 9464. IPv6 needs brackets, which are not part of the resulting host; in "::1:9464"
  // the port could not be told from the address. Brackets around an IPv4 address are refused.
  const struct {
    const char* text;
    std::optional<std::pair<std::string, int>> want;
  } cases[] = {
      {"127.0.0.1:9464", std::pair<std::string, int>{"127.0.0.1", 9464}},
      {"localhost:1", std::pair<std::string, int>{"localhost", 1}},
      {"0.0.0.0:65535", std::pair<std::string, int>{"0.0.0.0", 65535}},
      {"[::1]:9464", std::pair<std::string, int>{"::1", 9464}},
      {"[::]:80", std::pair<std::string, int>{"::", 80}},
      {"metrics.example.net:09464", std::pair<std::string, int>{"metrics.example.net", 9464}},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {":9464", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:123456", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1: 80", std::nullopt},
      {"::1:9464", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]9464", std::nullopt},
      {"[]:9464", std::nullopt},
      {"[127.0.0.1]:9464", std::nullopt},
      {"[::1:9464", std::nullopt},
      {"host name:80", std::nullopt},
      {"host\t:80", std::nullopt},
      {"http://h:80", std::nullopt},
      {"h/x:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = config::parseHostPort(c.text);
    // Once both sides agree on having a value, testing got below is enough to read c.want as well.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << '"' << c.text << '"';
    if (got) {
      EXPECT_EQ(got->host, c.want->first) << c.text;
      EXPECT_EQ(got->port, c.want->second) << c.text;
    }
  }
}

// The fixture clears and restores just these names. A test that sets another variable would leak
// it into the tests that run after it in the same process.
const char* const kVariables[] = {
    "STATS_INTERVAL",        "RUN_SECONDS",         "METRICS_ADDRESS",        "TRAFFIC_LOG",
    "PRESENCE_STATUS_DELAY", "COMMAND_REPLY_DELAY", "PRESENCE_MODE",          "SHARD_COUNT",
    "SHARD_INDEX",           "EVENT_LOOPS",         "ALLOW_UNENCRYPTED_LOGIN"};

// Gives each test an environment without these settings, whatever the shell or the build job had
// set, and puts the old state back afterwards.
class ObservabilitySettings : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) {
      // The value is copied into a string before unsetenv, because the pointer from getenv need
      // not stay valid once the environment changes. A variable that was unset gets no entry.
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    // Clearing comes first: a variable that was absent before the test is not in saved_, so
    // restoring alone would leave the test's value behind.
    for (const char* v : kVariables) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    // The configuration is global and Load writes into it, so it is reset for later tests.
    config::AppConfig = config::Config{};
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ObservabilitySettings, OffUnlessGiven) {
  config::Load();
  // A reference into the global configuration, so the checks after the second Load see the new
  // values without fetching it again.
  const auto& ext = config::AppConfig.Extensions;
  EXPECT_EQ(ext.StatsInterval, 0);
  EXPECT_EQ(ext.RunSeconds, 0);
  EXPECT_EQ(ext.MetricsAddress, "");
  // The one setting of the four that is on by default.
  EXPECT_TRUE(ext.TrafficLog);
  // Empty means unset, as for every setting.
  for (const char* v : {"STATS_INTERVAL", "RUN_SECONDS", "METRICS_ADDRESS", "TRAFFIC_LOG"})
    ::setenv(v, "", 1);
  config::Load();
  EXPECT_EQ(ext.StatsInterval, 0);
  EXPECT_EQ(ext.RunSeconds, 0);
  EXPECT_EQ(ext.MetricsAddress, "");
  EXPECT_TRUE(ext.TrafficLog);
}

TEST_F(ObservabilitySettings, ValuesAtTheEndsOfTheirRanges) {
  const auto& ext = config::AppConfig.Extensions;
  ::setenv("STATS_INTERVAL", "1", 1);
  ::setenv("RUN_SECONDS", "31536000", 1);
  ::setenv("METRICS_ADDRESS", "[::1]:9464", 1);
  ::setenv("TRAFFIC_LOG", "off", 1);
  config::Load();
  EXPECT_EQ(ext.StatsInterval, 1);
  EXPECT_EQ(ext.RunSeconds, 31536000);
  EXPECT_EQ(ext.MetricsAddress, "[::1]:9464");
  // The address is kept as written, while the host loses its brackets, as from parseHostPort.
  EXPECT_EQ(ext.MetricsHost, "::1");
  EXPECT_EQ(ext.MetricsPort, 9464);
  EXPECT_FALSE(ext.TrafficLog);
  ::setenv("STATS_INTERVAL", "+86400", 1);
  ::setenv("RUN_SECONDS", "1", 1);
  ::setenv("TRAFFIC_LOG", "on", 1);
  config::Load();
  // A leading plus is accepted here, unlike in the port of HOST:PORT.
  EXPECT_EQ(ext.StatsInterval, 86400);
  EXPECT_EQ(ext.RunSeconds, 1);
  // An explicit "on" has to undo the "off" of the Load before.
  EXPECT_TRUE(ext.TrafficLog);
}

TEST(TrafficLogSwitch, OffSilencesStandardOutputOnlyNotAnOwnSink) {
  std::vector<std::string> out;
  // The sink refers to a local vector, so it has to be removed again before the test returns.
  support::set_stdout_sink([&](std::string_view b) { out.emplace_back(b); });
  std::vector<std::string> own;
  xmpp::TrafficLog to_stdout;
  xmpp::TrafficLog to_sink([&](std::string_view b) { own.emplace_back(b); });
  // The switch is shared by the whole process, which is why it is turned on again below; otherwise
  // later tests would find standard output traffic silenced.
  xmpp::set_stdout_traffic(false);
  to_stdout.sent("<a/>");
  to_stdout.received("<b/>");
  to_sink.sent("<c/>");
  support::write_stdout("notice");  // notices are not traffic
  xmpp::set_stdout_traffic(true);
  // Shows that the switch takes effect on an existing log, and that the blocks held back earlier
  // are dropped, not delivered late.
  to_stdout.sent("<d/>");
  support::set_stdout_sink({});
  // Each block arrives in a single call of the sink: heading, stanza and blank line together make
  // one element of the vector.
  EXPECT_EQ(out, (std::vector<std::string>{"notice", "SEND:\n<d/>\n\n"}));
  EXPECT_EQ(own, (std::vector<std::string>{"SEND:\n<c/>\n\n"}));
}

}  // namespace
}  // namespace fleetsim
