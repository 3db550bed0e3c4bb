// The display fleet: session settings, the fleet registry and its start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/xmppService/credentials.hpp"
#include "services/xmppService/fleetStats.hpp"
#include "support/event_loops.hpp"
#include "xmpp/client.hpp"
#include "xmpp/router.hpp"

namespace fleetsim::services {

class Display;

// What the registry keeps of a display's settings: its address. The rest,
// the password among them, stays with the client or display that logs in.
struct DisplayConfig {
  std::string jid;
};

// One display session: its address, and its client once connected.
struct XMPPClient {
  DisplayConfig Config;
  std::shared_ptr<xmpp::Client> Client;  // empty until the connection succeeded
  // With RECONNECT instead of Client: the display, whose sessions come and
  // go; presence goes through it to whichever one is live.
  std::shared_ptr<Display> Session;
};

// What a presence task of `record` sends through, and the loop it runs on.
std::shared_ptr<xmpp::Sender> senderOf(const XMPPClient& record);
const asio::any_io_executor& executorOf(const XMPPClient& record);

// The fleet record: the router every display's client shares, and the
// displays whose connection succeeded, in the order they succeeded.
struct XMPPService {
  std::shared_ptr<xmpp::Router> Router;
  std::vector<XMPPClient> XMPPClients;
  std::mutex XMPPClientsLock;  // held by connect tasks for their append only
};

extern XMPPService xmppService;

// Displays per event loop when the count is left to the fleet.
inline constexpr std::size_t kDisplaysPerLoop = 2500;

// How many event loops a fleet of `displays` runs on: `setting` when it is
// positive (EVENT_LOOPS), else one per kDisplaysPerLoop displays, at least
// one and at most `hardwareThreads` - 1. Every loop sleeps between its events and
// pays a wake-up for each; few loops that each have more to do at a time
// spend less CPU per login and per reply than one loop per hardware thread,
// and 2500 displays keep a loop at about half a core while they log in over
// the default ten seconds.
std::size_t eventLoopCount(std::size_t displays, std::int64_t setting, std::size_t hardwareThreads);

// The event loops every display runs on, created by the first call with
// `count` loops (0: one per hardware thread), each gathering its events
// under load for `batch` (support::run_loop); later calls return the same.
support::EventLoopPool& eventLoops(
    std::size_t count = 0, std::chrono::milliseconds batch = std::chrono::milliseconds::zero());

// Stops the event loops if they were started (any thread, also a signal's
// path): nothing of the displays runs or logs afterwards, bar a handler
// already running.
void stopEventLoops();

// The session settings of one credentials entry.
xmpp::ClientSettings sessionSettings(const ClientCredentials& entry);

// The entries that belong to this process: entry i of the file is shard
// i mod count's.
std::vector<ClientCredentials> shardEntries(std::vector<ClientCredentials> entries,
                                            std::int64_t count, std::int64_t index);

// For each entry in order: logs its four lines (the password masked) and
// starts its connect task on one of `loops`. Every task waits its own random
// delay (with LOGIN_RATE: its slot in file order), then connects; the
// connected displays are appended to `service.XMPPClients`. Returns when
// every task has ended. With RECONNECT the task goes on after its first
// attempt, and every display that may still come online is appended, after
// its first attempt, whether it succeeded or not.
void connectDisplays(XMPPService& service, const std::vector<ClientCredentials>& entries,
                     support::EventLoopPool& loops);

// connectDisplays without the wait: `all_ended` runs once every task has
// ended, on the thread of the last one (at once for no entries).
void startDisplays(XMPPService& service, const std::vector<ClientCredentials>& entries,
                   support::EventLoopPool& loops, std::function<void()> all_ended);

// The error callback of every display: the error's text and a line end on
// standard output.
void errorHandler(const xmpp::Error& err);

// What the connect task tells the counters and, with STATS_INTERVAL set, the
// log. A login attempt that failed at `step` with `reason` (the text of the
// connect-failure notice): "display JID failed at STEP: REASON".
void reportLoginFailure(const std::string& jid, LoginStep step, const std::string& reason);
// A session that is up, `took` after its TCP connect began.
void reportOnline(std::chrono::nanoseconds took);
// A session that was up and ended with `reason` (the error callback's
// text): "display JID lost: REASON".
void reportLost(const std::string& jid, const std::string& reason);
// The step a failed connect() names: its own, or timeout for the set-up's time limit.
LoginStep failedStep(const xmpp::Error& err, xmpp::SetupStep step);

// The fleet start-up: router, credentials, connect tasks. Returns when every
// connect task has ended.
void Init();
// Init without the wait: `started` runs once every connect task has ended,
// on the thread of the last one. A bad credentials file still ends the
// process before this returns.
void Start(std::function<void()> started);

// Ends every registered display's session cleanly (the closing tag, then
// the socket; no error report) and gives the event loops up to `limit` to
// write them.
void closeSessions(XMPPService& service, std::chrono::milliseconds limit);

}  // namespace fleetsim::services
