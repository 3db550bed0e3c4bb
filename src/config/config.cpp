// The process-wide settings, filled once from the environment.
#include "config/config.hpp"

#include <sys/resource.h>

#include <limits>
#include <string>

#include "config/helpers.hpp"
#include "support/logger.hpp"

namespace fleetsim::config {

// Reads each setting from the environment, checks it and stores it in one global record. Load
// works from top to bottom and stops at the first bad value, since support::fatal does not return.
// The order matters in one place: the shard count must be stored and checked before the shard
// index, which is read and bounded by it. Raising the open-file limit is a separate step that
// touches no setting.
Config AppConfig;

namespace {

// The quotient below is 9'223'372'036 seconds, so the bound in minutes is 153'722'867.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Every wait is a timer in nanoseconds, so a bound must fit in that unit.
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond;
constexpr std::int64_t kMaxEventLoops = 1024;
constexpr std::int64_t kMaxEventBatchMs = 100;
constexpr std::int64_t kMaxLoginRate = 100000;
constexpr std::int64_t kMaxReconnectDelay = 86400;
constexpr std::int64_t kMaxStatsInterval = 86400;    // a day
constexpr std::int64_t kMaxRunSeconds = 31'536'000;  // a year

// The message has a fixed lower bound of 1, so it only fits settings that start there.
// EVENT_BATCH_MS accepts 0 and words its own error.
[[noreturn]] void outOfRange(const char* key, std::int64_t max, const char* unit) {
  support::fatal(std::string("variable `") + key + "` must be between 1 and " +
                 std::to_string(max) + " " + unit);
}

// SHARD_INDEX wins even in an unsplit run, so SHARD_INDEX=2 with one shard fails the range check
// in Load, while JOB_COMPLETION_INDEX=2 is ignored there.
std::int64_t shardIndexSetting(std::int64_t shard_count) {
  if (getEnv("SHARD_INDEX")) return getEnvInt("SHARD_INDEX", 0);
  // Kubernetes numbers the pods of an Indexed Job through this variable. It
  // is set in every pod of any Indexed Job (and by some CI runners), so it
  // only counts when the run is actually split into shards.
  if (shard_count <= 1) return 0;
  // A split run with neither variable set becomes shard 0.
  return getEnvInt("JOB_COMPLETION_INDEX", 0);
}

}  // namespace

void Load() {
  AppConfig.Credentials.CredentialsFileLocation =
      getEnv("CREDENTIALS_FILE_LOCATION").value_or("input.json");

  const std::int64_t presence_minutes = getEnvInt("PRESENCE_STATUS_DELAY", 2);
  // The range is tested in minutes, before the conversion, so that the multiplication by 60 cannot
  // overflow.
  if (presence_minutes < 1 || presence_minutes > kMaxSeconds / 60) {
    outOfRange("PRESENCE_STATUS_DELAY", kMaxSeconds / 60, "minutes");
  }
  // Stored in seconds: the default of 2 minutes becomes 120.
  AppConfig.GeneralOptions.PresenceStatusDelay = presence_minutes * 60;

  const std::int64_t reply_delay = getEnvInt("COMMAND_REPLY_DELAY", 10);
  if (reply_delay < 1 || reply_delay > kMaxSeconds) {
    outOfRange("COMMAND_REPLY_DELAY", kMaxSeconds, "seconds");
  }
  AppConfig.GeneralOptions.CommandReplyDelay = reply_delay;

  auto& ext = AppConfig.Extensions;
  ext.AllowUnencryptedLogin = getEnvBool("ALLOW_UNENCRYPTED_LOGIN", false);
  ext.AcceptSubscriptions = getEnvBool("ACCEPT_SUBSCRIPTIONS", false);

  // An unset or empty variable keeps the mode the record started with. The match is exact, so
  // "Show" ends the process.
  if (auto mode = getEnv("PRESENCE_MODE")) {
    if (*mode == "type") {
      ext.Presence = PresenceMode::Type;
    } else if (*mode == "show") {
      ext.Presence = PresenceMode::Show;
    } else {
      support::fatal("variable `PRESENCE_MODE` must be \"type\" or \"show\"");
    }
  }

  ext.ShardCount = getEnvInt("SHARD_COUNT", 1);
  if (ext.ShardCount < 1) {
    support::fatal("variable `SHARD_COUNT` must be at least 1");
  }
  ext.ShardIndex = shardIndexSetting(ext.ShardCount);
  // Indices count from 0: with SHARD_COUNT 4, 0 to 3 pass and 4 is refused.
  if (ext.ShardIndex < 0 || ext.ShardIndex >= ext.ShardCount) {
    support::fatal("shard index " + std::to_string(ext.ShardIndex) +
                   " (SHARD_INDEX or JOB_COMPLETION_INDEX) must be between 0 and " +
                   std::to_string(ext.ShardCount - 1) + " for SHARD_COUNT " +
                   std::to_string(ext.ShardCount));
  }

  ext.EventLoops = getEnvInt("EVENT_LOOPS", 0);
  // In the record 0 means "not set", so a written 0 must not slip through as that. Asking getEnv
  // again tells the two apart: unset passes with 0, EVENT_LOOPS=0 is refused. STATS_INTERVAL,
  // RUN_SECONDS and LOGIN_RATE use the same test.
  if (getEnv("EVENT_LOOPS") && (ext.EventLoops < 1 || ext.EventLoops > kMaxEventLoops)) {
    support::fatal("variable `EVENT_LOOPS` must be between 1 and " +
                   std::to_string(kMaxEventLoops));
  }
  ext.EventBatchMs = getEnvInt("EVENT_BATCH_MS", 0);
  // Here 0 is a value one may write, so no second look at the environment is needed.
  if (ext.EventBatchMs < 0 || ext.EventBatchMs > kMaxEventBatchMs) {
    support::fatal("variable `EVENT_BATCH_MS` must be between 0 and " +
                   std::to_string(kMaxEventBatchMs) + " milliseconds");
  }

  ext.StatsInterval = getEnvInt("STATS_INTERVAL", 0);
  if (getEnv("STATS_INTERVAL") &&
      (ext.StatsInterval < 1 || ext.StatsInterval > kMaxStatsInterval)) {
    outOfRange("STATS_INTERVAL", kMaxStatsInterval, "seconds");
  }
  ext.RunSeconds = getEnvInt("RUN_SECONDS", 0);
  if (getEnv("RUN_SECONDS") && (ext.RunSeconds < 1 || ext.RunSeconds > kMaxRunSeconds)) {
    outOfRange("RUN_SECONDS", kMaxRunSeconds, "seconds");
  }

  if (auto address = getEnv("METRICS_ADDRESS")) {
    auto parsed = parseHostPort(*address);
    if (!parsed) {
      support::fatal(
          "variable `METRICS_ADDRESS` must be HOST:PORT with PORT between 1 and 65535 "
          "(an IPv6 address in brackets, as [::1]:9464)");
    }
    // All three fields are set together, and only after the parse succeeded: "[::1]:9464" is kept
    // as typed, with host "::1" and port 9464 beside it.
    ext.MetricsAddress = *address;
    ext.MetricsHost = parsed->host;
    ext.MetricsPort = parsed->port;
  }

  if (auto traffic = getEnv("TRAFFIC_LOG")) {
    if (*traffic == "on") {
      ext.TrafficLog = true;
    } else if (*traffic == "off") {
      ext.TrafficLog = false;
    } else {
      support::fatal("variable `TRAFFIC_LOG` must be \"on\" or \"off\"");
    }
  }

  ext.LoginRate = getEnvInt("LOGIN_RATE", 0);
  if (getEnv("LOGIN_RATE") && (ext.LoginRate < 1 || ext.LoginRate > kMaxLoginRate)) {
    outOfRange("LOGIN_RATE", kMaxLoginRate, "attempts per second");
  }
  ext.Reconnect = getEnvBool("RECONNECT", false);
  ext.ReconnectMaxDelay = getEnvInt("RECONNECT_MAX_DELAY", 60);
  // Checked even when RECONNECT is off, so a bad delay ends the process either way.
  if (ext.ReconnectMaxDelay < 1 || ext.ReconnectMaxDelay > kMaxReconnectDelay) {
    outOfRange("RECONNECT_MAX_DELAY", kMaxReconnectDelay, "seconds");
  }
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= limit.rlim_max) return;
  // A process may raise its soft limit up to the hard one without privileges; going beyond that
  // would need them.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // best effort: a lower limit only caps the fleet
}

}  // namespace fleetsim::config
