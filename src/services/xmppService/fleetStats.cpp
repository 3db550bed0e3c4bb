// The fleet's counters: per-thread blocks summed when read, the stats and summary lines, the
// metrics text.
#include "services/xmppService/fleetStats.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

namespace fleetsim::services {
namespace {

constexpr std::size_t kCacheLine = 64;

// Written by its own thread only, with plain load and store (no locked
// read-modify-write; release and acquire cost nothing more than a move on
// x86); read by any thread. Aligned so that no two threads' blocks share a
// cache line.
struct alignas(kCacheLine) CounterBlock {
  std::array<std::atomic<std::int64_t>, kFleetCounters> values{};
};

class BlockRegistry {
 public:
  // Once per thread, under the lock; blocks live as long as the process, so
  // what a thread counted stays counted after it ends.
  CounterBlock* add() {
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::make_unique<CounterBlock>());
    return blocks_.back().get();
  }

  std::array<std::int64_t, kFleetCounters> sum() {
    std::array<std::int64_t, kFleetCounters> total{};
    std::lock_guard lock(mutex_);
    for (const auto& block : blocks_) {
      for (std::size_t i = 0; i < kFleetCounters; ++i) {
        // In index order, with acquire: a count read here is never behind
        // one the same thread wrote before a count read earlier.
        total[i] += block->values[i].load(std::memory_order_acquire);
      }
    }
    return total;
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<CounterBlock>> blocks_;
};

BlockRegistry& registry() {
  static BlockRegistry* r = new BlockRegistry;  // outlives every thread that counts
  return *r;
}

CounterBlock& localBlock() {
  thread_local CounterBlock* block = registry().add();
  return *block;
}

// Logins happen once per display (not per message), so their times go into
// one list behind a lock: exact percentiles at 4 bytes a login.
struct LoginTimes {
  std::mutex mutex;
  std::vector<std::uint32_t> micros;
};

LoginTimes& loginTimes() {
  static LoginTimes* t = new LoginTimes;
  return *t;
}

std::size_t index(FleetCounter c) { return static_cast<std::size_t>(c); }

// One field of the stats line and its metric.
enum class MetricType { gauge, counter };
struct FleetField {
  const char* stats_name;
  std::int64_t FleetCounts::*value;
  const char* metric;  // counters by step are written from FleetCounts::failed_at
  MetricType type;
  const char* help;
};

const FleetField kFleetFields[] = {
    {"displays", &FleetCounts::displays, "fleetsim_displays", MetricType::gauge,
     "Displays of this process (credentials entries after sharding)."},
    {"online", &FleetCounts::online, "fleetsim_online", MetricType::gauge,
     "Display sessions up now."},
    {"connecting", &FleetCounts::connecting, "fleetsim_connecting", MetricType::gauge,
     "Displays whose connect task has not ended (waiting for its delay or logging in)."},
    {"failed", &FleetCounts::failed, "fleetsim_login_failures_total", MetricType::counter,
     "Login attempts that failed, by the step they failed at."},
    {"lost", &FleetCounts::lost, "fleetsim_sessions_lost_total", MetricType::counter,
     "Sessions that were up and ended with an error."},
    {"presences", &FleetCounts::presences, "fleetsim_presences_sent_total", MetricType::counter,
     "Heartbeat presences sent."},
    {"presence_errors", &FleetCounts::presence_errors, "fleetsim_presence_errors_total",
     MetricType::counter, "Heartbeat presences whose send failed."},
    {"commands", &FleetCounts::commands, "fleetsim_commands_received_total", MetricType::counter,
     "Message stanzas received by the displays."},
    {"replies", &FleetCounts::replies, "fleetsim_replies_sent_total", MetricType::counter,
     "Replies sent."},
    {"reply_errors", &FleetCounts::reply_errors, "fleetsim_reply_errors_total", MetricType::counter,
     "Replies whose send failed."},
    {"reconnects", &FleetCounts::reconnects, "fleetsim_reconnects_total", MetricType::counter,
     "Login attempts after a display's first (RECONNECT)."},
};

void appendNumber(std::string& out, double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", value);
  out += buf;
}

void appendHeader(std::string& out, std::string_view name, std::string_view help,
                  std::string_view type) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Label values escape '\', '"' and line ends (text format 0.0.4).
std::string labelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view loginStepName(LoginStep step) {
  static constexpr std::array<std::string_view, kLoginSteps> names = {
      "create", "tcp", "tls", "auth", "bind", "session", "timeout"};
  return names[static_cast<std::size_t>(step)];
}

void countFleet(FleetCounter counter, std::int64_t n) {
  auto& value = localBlock().values[index(counter)];
  value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_release);
}

void countLoginFailure(LoginStep step) {
  countFleet(static_cast<FleetCounter>(index(FleetCounter::failedCreate) +
                                       static_cast<std::size_t>(step)));
}

void recordLoginTime(std::chrono::nanoseconds took) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  const auto clamped =
      std::clamp<std::int64_t>(micros, 0, std::numeric_limits<std::uint32_t>::max());
  LoginTimes& t = loginTimes();
  std::lock_guard lock(t.mutex);
  t.micros.push_back(static_cast<std::uint32_t>(clamped));
}

FleetCounts snapshotFleet() {
  const auto v = registry().sum();
  auto at = [&](FleetCounter c) { return v[index(c)]; };
  FleetCounts c;
  c.displays = at(FleetCounter::displays);
  c.online = at(FleetCounter::online);
  c.connecting = at(FleetCounter::connecting);
  c.lost = at(FleetCounter::lost);
  c.presences = at(FleetCounter::presences);
  c.presence_errors = at(FleetCounter::presenceErrors);
  c.commands = at(FleetCounter::commands);
  c.reply_errors = at(FleetCounter::replyErrors);
  c.reconnects = at(FleetCounter::reconnects);
  // A reply's attempt is counted before its error, and errors are read
  // before attempts: a reading never has more errors than attempts.
  c.replies = std::max<std::int64_t>(0, at(FleetCounter::replyAttempts) - c.reply_errors);
  for (std::size_t s = 0; s < kLoginSteps; ++s) {
    c.failed_at[s] = v[index(FleetCounter::failedCreate) + s];
    c.failed += c.failed_at[s];
  }
  return c;
}

std::string statsFields(const FleetCounts& counts) {
  std::string out;
  for (const FleetField& f : kFleetFields) {
    if (!out.empty()) out += ' ';
    out.append(f.stats_name).append("=").append(std::to_string(counts.*f.value));
  }
  return out;
}

std::vector<std::uint32_t> loginTimesMicros() {
  std::vector<std::uint32_t> copy;
  {
    LoginTimes& t = loginTimes();
    std::lock_guard lock(t.mutex);
    copy = t.micros;
  }
  std::sort(copy.begin(), copy.end());
  return copy;
}

std::int64_t percentileMillis(const std::vector<std::uint32_t>& sorted_micros, int percent) {
  if (sorted_micros.empty()) return 0;
  // Nearest rank: the smallest value with at least `percent` % of all at or below it.
  const std::size_t n = sorted_micros.size();
  std::size_t rank = (static_cast<std::size_t>(percent) * n + 99) / 100;
  rank = std::clamp<std::size_t>(rank, 1, n);
  return (static_cast<std::int64_t>(sorted_micros[rank - 1]) + 500) / 1000;
}

std::string summaryLine(const FleetCounts& counts, std::chrono::nanoseconds elapsed,
                        const std::vector<std::uint32_t>& sorted_login_micros) {
  return "summary: " + statsFields(counts) + " elapsed_s=" +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) +
         " login_p50_ms=" + std::to_string(percentileMillis(sorted_login_micros, 50)) +
         " login_p99_ms=" + std::to_string(percentileMillis(sorted_login_micros, 99));
}

std::string metricsText(const FleetCounts& counts,
                        const std::vector<std::uint32_t>& sorted_login_micros,
                        const BuildInfo& build) {
  std::string out;
  out.reserve(4096);
  for (const FleetField& f : kFleetFields) {
    appendHeader(out, f.metric, f.help, f.type == MetricType::gauge ? "gauge" : "counter");
    if (f.value == &FleetCounts::failed) {
      for (std::size_t s = 0; s < kLoginSteps; ++s) {
        out.append(f.metric).append("{step=\"").append(loginStepName(static_cast<LoginStep>(s)));
        out.append("\"} ").append(std::to_string(counts.failed_at[s])).append("\n");
      }
      continue;
    }
    out.append(f.metric).append(" ").append(std::to_string(counts.*f.value)).append("\n");
  }

  const char* histogram = "fleetsim_login_duration_seconds";
  appendHeader(out, histogram, "Time from the TCP connect to the session being up, per login.",
               "histogram");
  std::size_t below = 0;
  double sum = 0;
  for (std::uint32_t us : sorted_login_micros) sum += us / 1e6;
  for (double bound : kLoginBuckets) {
    // Bucket bounds are inclusive (le); values are whole microseconds.
    const auto limit = static_cast<std::uint32_t>(bound * 1e6 + 0.5);
    while (below < sorted_login_micros.size() && sorted_login_micros[below] <= limit) ++below;
    out.append(histogram).append("_bucket{le=\"");
    appendNumber(out, bound);
    out.append("\"} ").append(std::to_string(below)).append("\n");
  }
  out.append(histogram)
      .append("_bucket{le=\"+Inf\"} ")
      .append(std::to_string(sorted_login_micros.size()));
  out.append("\n").append(histogram).append("_sum ");
  appendNumber(out, sum);
  out.append("\n").append(histogram).append("_count ").append(
      std::to_string(sorted_login_micros.size()));
  out.append("\n");

  appendHeader(out, "fleetsim_build_info", "The fleetsim build; the value is always 1.", "gauge");
  out.append("fleetsim_build_info{version=\"").append(labelValue(build.version)).append("\"");
  if (!build.revision.empty())
    out.append(",revision=\"").append(labelValue(build.revision)).append("\"");
  out.append("} 1\n");
  return out;
}

}  // namespace fleetsim::services
