// The run on the main thread: one control loop for the presence cycles, the stats, the run length
// and the metrics.
#include "services/xmppService/fleetRun.hpp"

#include <malloc.h>

#include <atomic>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "config/cli.hpp"
#include "config/config.hpp"
#include "services/xmppService/presence.hpp"
#include "services/xmppService/xmppService.hpp"
#include "support/logger.hpp"

namespace fleetsim::services {
namespace {

using Clock = std::chrono::steady_clock;

// malloc's free pages back to the kernel.
void trimHeap() { malloc_trim(0); }

// How long the end of a run waits for the closing tags to be written.
constexpr std::chrono::milliseconds kCloseGrace{3000};

// The summary is written once: at the end of the run or on a stop signal,
// whichever comes first; the other finds it written.
std::atomic<bool> summaryWritten{false};

// The process ends right after it: the displays are stopped first, so that
// the summary is the last line of the log.
void writeSummaryOnce(Clock::time_point start, const FleetCounts& counts) {
  if (summaryWritten.exchange(true)) return;
  stopEventLoops();
  support::log(summaryLine(counts, Clock::now() - start, loginTimesMicros()));
}

// A stats line every `interval`, against a fixed schedule from the start.
void scheduleStats(asio::steady_timer& timer, Clock::time_point at, std::chrono::seconds interval) {
  timer.expires_at(at);
  timer.async_wait([&timer, at, interval](std::error_code ec) {
    if (ec || summaryWritten) return;
    support::log("stats: " + statsFields(snapshotFleet()));
    scheduleStats(timer, at + interval, interval);
  });
}

// A presence cycle's tasks are created here, on the control thread, and
// end on the displays' loops a random delay later: more than a KiB a
// display (frames, a copy of the record, the stanza) that malloc keeps
// once they are done, in pages it could give back. So the last task of a
// cycle to end has the control loop trim the heap.
// While a cycle is still being started the count can fall to 0 between two
// tasks; the trim is posted to the control loop, which is busy starting the
// cycle, and runs only when every task started so far has ended.
std::function<void(const XMPPClient&)> trimAfterEachCycle(asio::io_context& control) {
  auto running = std::make_shared<std::atomic<std::size_t>>(0);
  return [&control, running](const XMPPClient& record) {
    running->fetch_add(1, std::memory_order_relaxed);
    startPresenceTaskThen(record, [&control, running] {
      if (running->fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      asio::post(control, [running] {
        if (running->load(std::memory_order_acquire) == 0) trimHeap();
      });
    });
  };
}

}  // namespace

int runExitStatus(const FleetCounts& counts) { return counts.online == counts.displays ? 0 : 3; }

std::shared_ptr<support::TextEndpoint> openMetricsEndpoint(asio::any_io_executor executor,
                                                           const std::string& host,
                                                           std::uint16_t port, std::string& reason,
                                                           support::EndpointLimits limits) {
  asio::ip::tcp::resolver resolver(executor);
  std::error_code ec;
  auto found =
      resolver.resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service, ec);
  if (ec || found.empty()) {
    reason = ec ? ec.message() : "no address found";
    return nullptr;
  }
  const BuildInfo build{std::string(config::projectVersion()), std::string(config::gitRevision())};
  auto endpoint = support::TextEndpoint::open(
      executor, found.begin()->endpoint(), "/metrics", "text/plain; version=0.0.4",
      [build] { return metricsText(snapshotFleet(), loginTimesMicros(), build); }, limits, ec);
  if (!endpoint) reason = ec.message();
  return endpoint;
}

int RunFleet(Clock::time_point process_start) {
  const auto& ext = config::AppConfig.Extensions;
  asio::io_context control(1);
  auto work = asio::make_work_guard(control);

  if (ext.StatsInterval > 0 || ext.RunSeconds > 0) {
    support::on_stop_signal([process_start] { writeSummaryOnce(process_start, snapshotFleet()); });
  }

  // Bound before anything else happens, so that a port in use ends the
  // process before a single display has logged in.
  std::shared_ptr<support::TextEndpoint> metrics;
  if (!ext.MetricsAddress.empty()) {
    std::string reason;
    metrics = openMetricsEndpoint(control.get_executor(), ext.MetricsHost, ext.MetricsPort, reason);
    if (!metrics) support::fatal("METRICS_ADDRESS " + ext.MetricsAddress + ": " + reason);
  }

  asio::steady_timer stats(control);
  if (ext.StatsInterval > 0) {
    const std::chrono::seconds interval(ext.StatsInterval);
    scheduleStats(stats, process_start + interval, interval);
  }

  int status = 0;
  asio::steady_timer run_end(control);
  if (ext.RunSeconds > 0) {
    run_end.expires_at(process_start + std::chrono::seconds(ext.RunSeconds));
    run_end.async_wait([&](std::error_code ec) {
      if (ec) return;
      // Online at the end is what the sessions were before we end them.
      const FleetCounts counts = snapshotFleet();
      status = runExitStatus(counts);
      stats.cancel();
      if (metrics) metrics->close();
      closeSessions(xmppService, kCloseGrace);
      writeSummaryOnce(process_start, counts);
      control.stop();
    });
  }

  const std::chrono::seconds presence_interval(
      config::AppConfig.GeneralOptions.PresenceStatusDelay);
  Start([&control, presence_interval] {
    asio::post(control, [&control, presence_interval] {
      // The logins' TLS handshakes leave freed memory in every loop's malloc
      // arena; hand it back before the fleet settles into its steady state.
      trimHeap();
      startPresenceCycles(control.get_executor(), xmppService.XMPPClients, presence_interval,
                          trimAfterEachCycle(control));
    });
  });
  control.run();
  return status;
}

}  // namespace fleetsim::services
