// The run on the main thread: one control loop for the presence cycles, the stats, the run length
// and the metrics.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>

#include "services/xmppService/fleetStats.hpp"
#include "support/text_endpoint.hpp"

namespace fleetsim::services {

// The fleet start-up and everything after it, on the calling thread. With
// none of STATS_INTERVAL, RUN_SECONDS and METRICS_ADDRESS set it starts the
// fleet and runs the presence cycles for ever, as before them. Returns only
// when RUN_SECONDS ends the run, with the exit status: 0 when every display
// of this process was online at the end, 3 when not. `process_start`: what
// the run length and elapsed_s count from.
int RunFleet(std::chrono::steady_clock::time_point process_start);

// The metrics endpoint on `executor` at HOST:PORT: GET /metrics with the
// fleet's counters. Sets `reason` and returns null when the address cannot
// be resolved or bound.
std::shared_ptr<support::TextEndpoint> openMetricsEndpoint(asio::any_io_executor executor,
                                                           const std::string& host,
                                                           std::uint16_t port, std::string& reason,
                                                           support::EndpointLimits limits = {});

// The exit status a run ending now would have: 0 when every display is online.
int runExitStatus(const FleetCounts& counts);

}  // namespace fleetsim::services
