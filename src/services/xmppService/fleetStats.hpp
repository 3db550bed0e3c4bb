// The fleet's counters: per-thread blocks summed when read, the stats and summary lines, the
// metrics text.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fleetsim::services {

// Where a display's login attempt failed. `create`: the entry was refused
// before any network activity (client creation, an impossible port);
// `timeout`: the set-up outlasted its time limit, whatever step it was in.
enum class LoginStep : std::size_t { create, tcp, tls, auth, bind, session, timeout };
inline constexpr std::size_t kLoginSteps = 7;
std::string_view loginStepName(LoginStep step);

// What the fleet counts. Each thread adds to a block of its own (one cache
// line or more, written by that thread only), so counting on the message path
// takes no lock and shares no cache line; reading sums every block.
// To count something new: a name here, a field in FleetCounts, a line in
// snapshotFleet (fleetStats.cpp), and a row in kFleetFields.
enum class FleetCounter : std::size_t {
  displays,        // entries of this process, added once at start-up
  online,          // +1 when a session is up, -1 when it is lost
  connecting,      // +1 when a connect task starts, -1 when it ends
  lost,            // sessions that were up and ended with an error
  presences,       // heartbeat presences sent
  presenceErrors,  // heartbeat presences whose send failed
  commands,        // message stanzas handed to the command handler
  replyErrors,     // replies whose send failed; before the attempts: see snapshotFleet
  replyAttempts,   // replies handed to the client's send
  reconnects,      // login attempts after a display's first (RECONNECT)
  failedCreate,    // login failures, one counter per LoginStep, in its order
  failedTcp,
  failedTls,
  failedAuth,
  failedBind,
  failedSession,
  failedTimeout,
  count_
};
inline constexpr std::size_t kFleetCounters = static_cast<std::size_t>(FleetCounter::count_);

// Adds `n` (negative for the gauges going down) to this thread's block.
void countFleet(FleetCounter counter, std::int64_t n = 1);
void countLoginFailure(LoginStep step);
// One login's time from the TCP connect to the session being up.
void recordLoginTime(std::chrono::nanoseconds took);

// A reading of every block, in the words of the stats line.
struct FleetCounts {
  std::int64_t displays = 0, online = 0, connecting = 0, failed = 0, lost = 0, presences = 0,
               presence_errors = 0, commands = 0, replies = 0, reply_errors = 0, reconnects = 0;
  std::array<std::int64_t, kLoginSteps> failed_at{};
};
FleetCounts snapshotFleet();

// The stats line after "stats: " (and the summary's first fields), in this
// order: displays online connecting failed lost presences presence_errors
// commands replies reply_errors reconnects. Fields added later go at the end.
std::string statsFields(const FleetCounts& counts);

// Login times, sorted, in microseconds.
std::vector<std::uint32_t> loginTimesMicros();
// The nearest-rank percentile (`percent` of 0 to 100) of sorted values, in
// whole milliseconds rounded half up; 0 when there are none.
std::int64_t percentileMillis(const std::vector<std::uint32_t>& sorted_micros, int percent);

// "summary: FIELDS elapsed_s=S login_p50_ms=X login_p99_ms=Y".
std::string summaryLine(const FleetCounts& counts, std::chrono::nanoseconds elapsed,
                        const std::vector<std::uint32_t>& sorted_login_micros);

// The Prometheus text exposition (format 0.0.4) of the counts, the login
// times as a histogram, and the build.
struct BuildInfo {
  std::string version;
  std::string revision;  // empty: not known, and no label for it
};
std::string metricsText(const FleetCounts& counts,
                        const std::vector<std::uint32_t>& sorted_login_micros,
                        const BuildInfo& build);

// Upper bounds of the login-time histogram's buckets, in seconds.
inline constexpr std::array<double, 12> kLoginBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                         0.5,   1,    2.5,   5,    10,  30};

}  // namespace fleetsim::services
