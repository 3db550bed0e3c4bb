// The display fleet: session settings, the fleet registry and its start-up.
#include "services/xmppService/xmppService.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "config/config.hpp"
#include "services/xmppService/commands.hpp"
#include "services/xmppService/display.hpp"
#include "support/logger.hpp"
#include "support/random.hpp"
#include "xmpp/traffic_log.hpp"
#include "xmpp/transport.hpp"

namespace fleetsim::services {

XMPPService xmppService;

namespace {

// Shown in place of every password: its length is not given away either.
constexpr std::string_view kCredentialMask = "********";

// The per-display lines belong to the stats: without them the log stays as it was.
bool displayLinesWanted() { return config::AppConfig.Extensions.StatsInterval > 0; }

asio::awaitable<void> connectTask(XMPPService& service, xmpp::ClientSettings settings,
                                  std::int64_t port, std::shared_ptr<const xmpp::Router> router,
                                  FirstAttempt first) {
  co_await waitFirstAttempt(first);
  auto executor = co_await asio::this_coro::executor;
  xmpp::Error err;
  const std::string& jid = settings.jid;
  auto on_error = [jid](const xmpp::Error& e) {
    errorHandler(e);
    reportLost(jid, e.message());
  };
  auto client = xmpp::Client::create(executor, settings, std::move(router), on_error, err);
  if (!client) {
    support::log("Unable to initialise client for " + jid);
    reportLoginFailure(jid, LoginStep::create, err.message());
    co_return;
  }
  // A port outside the TCP range cannot be dialled; say so instead of
  // silently connecting to the port it wraps around to.
  if (!validPort(port)) {
    const std::string why =
        "invalid port " + std::to_string(port) + " (must be between 1 and 65535)";
    connectFailed(why);
    reportLoginFailure(jid, LoginStep::create, why);
    co_return;
  }
  const auto began = std::chrono::steady_clock::now();
  err = co_await client->connect();
  if (err) {
    connectFailed(err.message());
    reportLoginFailure(jid, failedStep(err, client->setup_step()), err.message());
    co_return;
  }
  reportOnline(std::chrono::steady_clock::now() - began);
  XMPPClient record{{std::move(settings.jid)}, std::move(client), nullptr};
  std::lock_guard lock(service.XMPPClientsLock);
  service.XMPPClients.push_back(std::move(record));
}

// The position in the whole credentials file of this process's entry i:
// with shards, entry i of shard s was entry i * count + s of the file.
std::uint64_t fileIndex(std::size_t i) {
  const auto& ext = config::AppConfig.Extensions;
  const std::int64_t count = std::max<std::int64_t>(ext.ShardCount, 1);
  return static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(count) +
         static_cast<std::uint64_t>(count > 1 ? ext.ShardIndex : 0);
}

// A display that reconnects: its lifecycle runs on one loop for the whole
// process; `firstEnded` is called once, when its first attempt has ended.
// Called on that loop, so that the display and its frames come from the
// loop's own malloc arena.
void startDisplay(XMPPService& service, xmpp::ClientSettings settings, std::int64_t port,
                  std::shared_ptr<const xmpp::Router> router, const ReconnectPolicy& policy,
                  const FirstAttempt& first, const asio::any_io_executor& loop,
                  std::function<void()> firstEnded) {
  std::string jid = settings.jid;
  XMPPClient record{{settings.jid}, nullptr, nullptr};
  auto display =
      std::make_shared<Display>(loop, std::move(settings), port, std::move(router), policy);
  record.Session = display;
  auto firstDone = [&service, firstEnded = std::move(firstEnded),
                    record = std::move(record)](bool keep) mutable {
    if (keep) {
      std::lock_guard lock(service.XMPPClientsLock);
      service.XMPPClients.push_back(std::move(record));
    }
    firstEnded();
  };
  // The completion handler runs when the display gives up for good, long
  // after start-up; the start-up count is the lifecycle's business (it
  // counts the first attempt done also when it ends by an exception).
  asio::co_spawn(loop, display->run(first, std::move(firstDone)),
                 [jid = std::move(jid)](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     support::log("connect task of " + jid + " failed: " + ex.what());
                   }
                 });
}

// A display that does not reconnect: its connect task, on `loop` and called there.
void startConnectTask(XMPPService& service, xmpp::ClientSettings settings, std::int64_t port,
                      std::shared_ptr<const xmpp::Router> router, const FirstAttempt& first,
                      const asio::any_io_executor& loop, std::function<void()> ended) {
  std::string jid = settings.jid;
  asio::co_spawn(loop, connectTask(service, std::move(settings), port, std::move(router), first),
                 [ended = std::move(ended), jid = std::move(jid)](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       support::log("connect task of " + jid + " failed: " + ex.what());
                     }
                   }
                   countFleet(FleetCounter::connecting, -1);
                   // Every path counts itself done.
                   ended();
                 });
}

void logEntry(const ClientCredentials& entry) {
  const std::string port = std::to_string(entry.Port);
  support::log("Host " + entry.Host + ":" + port);
  support::log("Jid " + entry.Jid + "@" + entry.Host);
  support::log("Port " + port);
  support::log("Credential " + std::string(kCredentialMask));
}

}  // namespace

std::size_t eventLoopCount(std::size_t displays, std::int64_t setting,
                           std::size_t hardwareThreads) {
  if (setting > 0) return static_cast<std::size_t>(setting);
  const std::size_t wanted = (displays + kDisplaysPerLoop - 1) / kDisplaysPerLoop;
  // The main, output and stop-signal threads come on top of the loops: one
  // loop fewer than the hardware threads keeps the process within them + 2.
  const std::size_t most = hardwareThreads > 1 ? hardwareThreads - 1 : 1;
  return std::clamp<std::size_t>(wanted, 1, most);
}

namespace {
std::atomic<support::EventLoopPool*> startedLoops{nullptr};
}  // namespace

support::EventLoopPool& eventLoops(std::size_t count, std::chrono::milliseconds batch) {
  static support::EventLoopPool loops(count, batch);
  startedLoops.store(&loops, std::memory_order_release);
  return loops;
}

void stopEventLoops() {
  if (support::EventLoopPool* loops = startedLoops.load(std::memory_order_acquire)) loops->stop();
}

xmpp::ClientSettings sessionSettings(const ClientCredentials& entry) {
  xmpp::ClientSettings s;
  s.host = entry.Host;
  s.port = validPort(entry.Port) ? static_cast<std::uint16_t>(entry.Port) : 0;
  s.domain = entry.Host;
  s.jid = entry.Jid + "@" + entry.Host;
  s.password = entry.Credential;
  s.allow_unencrypted = config::AppConfig.Extensions.AllowUnencryptedLogin;
  s.accept_subscriptions = config::AppConfig.Extensions.AcceptSubscriptions;
  return s;
}

std::vector<ClientCredentials> shardEntries(std::vector<ClientCredentials> entries,
                                            std::int64_t count, std::int64_t index) {
  if (count <= 1) return entries;
  std::vector<ClientCredentials> mine;
  mine.reserve(entries.size() / static_cast<std::size_t>(count) + 1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (static_cast<std::int64_t>(i % static_cast<std::size_t>(count)) == index) {
      mine.push_back(std::move(entries[i]));
    }
  }
  return mine;
}

void startDisplays(XMPPService& service, const std::vector<ClientCredentials>& entries,
                   support::EventLoopPool& loops, std::function<void()> all_ended) {
  // One address lookup per server, here on the caller's thread, before the
  // connect tasks: a failure is reported by each display's own connect.
  std::set<std::pair<std::string, std::int64_t>> servers;
  for (const ClientCredentials& entry : entries) {
    if (validPort(entry.Port) && servers.emplace(entry.Host, entry.Port).second) {
      xmpp::resolve_ahead(entry.Host, static_cast<std::uint16_t>(entry.Port));
    }
  }
  // Room for every display up front: grown by doubling, the registry would
  // keep up to half of its capacity unused for the whole run.
  {
    std::lock_guard lock(service.XMPPClientsLock);
    service.XMPPClients.reserve(service.XMPPClients.size() + entries.size());
  }
  countFleet(FleetCounter::displays, static_cast<std::int64_t>(entries.size()));
  if (entries.empty()) {
    all_ended();
    return;
  }
  auto pending = std::make_shared<std::atomic<std::size_t>>(entries.size());
  auto ended = std::make_shared<std::function<void()>>(std::move(all_ended));
  std::shared_ptr<const xmpp::Router> router = service.Router;
  const auto& ext = config::AppConfig.Extensions;
  const auto started = std::chrono::steady_clock::now();
  ReconnectPolicy policy{ext.ReconnectMaxDelay, nullptr};
  if (ext.LoginRate > 0) {
    // Later attempts queue behind the first ones, so that the rate holds
    // while the fleet is still logging in.
    const auto firstFree = started + std::chrono::nanoseconds(firstAttemptOffsetNs(
                                         fileIndex(entries.size()), ext.LoginRate));
    policy.slots = std::make_shared<LoginSlots>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(firstFree.time_since_epoch()).count(),
        slotIntervalNs(ext.LoginRate, ext.ShardCount));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ClientCredentials& entry = entries[i];
    logEntry(entry);
    FirstAttempt first;
    first.randomBoundSeconds = config::AppConfig.GeneralOptions.CommandReplyDelay;
    if (ext.LoginRate > 0) {
      first.paced = true;
      first.offsetNs = firstAttemptOffsetNs(fileIndex(i), ext.LoginRate);
      first.at = started + std::chrono::nanoseconds(first.offsetNs);
    }
    auto taskEnded = [pending, ended] {
      if (pending->fetch_sub(1, std::memory_order_acq_rel) == 1) (*ended)();
    };
    countFleet(FleetCounter::connecting);
    // The record and the task are made on the display's loop, not here:
    // what the session keeps then comes from that loop's malloc arena, as
    // do the coroutine frames, which the loop frees a login later. Made on
    // this thread, the frames' pages would stay with its heap, pinned by
    // the records' strings between them.
    auto loop = loops.next_executor();
    asio::post(loop, [&service, entry, router, policy, first, loop,
                      taskEnded = std::move(taskEnded), reconnect = ext.Reconnect]() mutable {
      if (reconnect) {
        startDisplay(service, sessionSettings(entry), entry.Port, std::move(router), policy, first,
                     loop, std::move(taskEnded));
      } else {
        startConnectTask(service, sessionSettings(entry), entry.Port, std::move(router), first,
                         loop, std::move(taskEnded));
      }
    });
  }
}

void connectDisplays(XMPPService& service, const std::vector<ClientCredentials>& entries,
                     support::EventLoopPool& loops) {
  std::latch done(1);
  startDisplays(service, entries, loops, [&done] { done.count_down(); });
  done.wait();
}

std::shared_ptr<xmpp::Sender> senderOf(const XMPPClient& record) {
  if (record.Session) return record.Session;
  return record.Client;
}

const asio::any_io_executor& executorOf(const XMPPClient& record) {
  return record.Session ? record.Session->executor() : record.Client->executor();
}

void errorHandler(const xmpp::Error& err) { support::write_stdout(err.message() + "\n"); }

void reportLoginFailure(const std::string& jid, LoginStep step, const std::string& reason) {
  countLoginFailure(step);
  if (displayLinesWanted()) {
    support::log("display " + jid + " failed at " + std::string(loginStepName(step)) + ": " +
                 reason);
  }
}

void reportOnline(std::chrono::nanoseconds took) {
  countFleet(FleetCounter::online);
  recordLoginTime(took);
}

void reportLost(const std::string& jid, const std::string& reason) {
  countFleet(FleetCounter::online, -1);
  countFleet(FleetCounter::lost);
  if (displayLinesWanted()) support::log("display " + jid + " lost: " + reason);
}

LoginStep failedStep(const xmpp::Error& err, xmpp::SetupStep step) {
  if (err.code == xmpp::make_error_code(xmpp::errc::setup_timeout)) return LoginStep::timeout;
  switch (step) {
    case xmpp::SetupStep::tcp: return LoginStep::tcp;
    case xmpp::SetupStep::tls: return LoginStep::tls;
    case xmpp::SetupStep::auth: return LoginStep::auth;
    case xmpp::SetupStep::bind: return LoginStep::bind;
    case xmpp::SetupStep::session: return LoginStep::session;
  }
  return LoginStep::session;
}

void closeSessions(XMPPService& service, std::chrono::milliseconds limit) {
  std::vector<asio::any_io_executor> loops;
  {
    std::lock_guard lock(service.XMPPClientsLock);
    for (const XMPPClient& record : service.XMPPClients) {
      if (record.Session) {
        record.Session->close();  // and no attempt after it
      } else if (record.Client) {
        record.Client->close();
      } else {
        continue;
      }
      const auto& executor = executorOf(record);
      if (std::find(loops.begin(), loops.end(), executor) == loops.end()) loops.push_back(executor);
    }
  }
  // Each close runs on its display's loop: the closing tag is queued, written
  // (a write that completes at once is handed back through the same queue),
  // then the socket closes. A few rounds of a marker through every loop's
  // queue see that through without any hook in the client.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& loop : loops) {
      auto reached = std::make_shared<std::promise<void>>();
      std::future<void> marker = reached->get_future();
      asio::post(loop, [reached] { reached->set_value(); });
      if (marker.wait_until(deadline) != std::future_status::ready) return;
    }
  }
}

void Init() {
  std::latch done(1);
  Start([&done] { done.count_down(); });
  done.wait();
}

void Start(std::function<void()> started) {
  xmppService.Router = std::make_shared<xmpp::Router>();
  // Counted where the router hands a message over, on the display's loop.
  xmppService.Router->handle("message",
                             [](const asio::any_io_executor& loop, std::shared_ptr<xmpp::Sender> s,
                                const xmpp::Element& p) {
                               countFleet(FleetCounter::commands);
                               handleMessage(loop, std::move(s), p);
                             });
  xmpp::set_stdout_traffic(config::AppConfig.Extensions.TrafficLog);

  const auto& location = config::AppConfig.Credentials.CredentialsFileLocation;
  std::vector<ClientCredentials> entries = loadClientCredentials(location);
  const auto& ext = config::AppConfig.Extensions;
  if (ext.ShardCount > 1) {
    const std::size_t total = entries.size();
    entries = shardEntries(std::move(entries), ext.ShardCount, ext.ShardIndex);
    support::log("Shard " + std::to_string(ext.ShardIndex) + " of " +
                 std::to_string(ext.ShardCount) + ": " + std::to_string(entries.size()) + " of " +
                 std::to_string(total) + " entries");
  }

  xmppService.XMPPClients.clear();
  const std::size_t loops =
      eventLoopCount(entries.size(), ext.EventLoops, std::thread::hardware_concurrency());
  const std::chrono::milliseconds batch(ext.EventBatchMs);
  if (batch > support::kDefaultOutputGather) {
    // Events already wait for their round; the streams' lines wait at least
    // as long, for no more writes than rounds.
    support::set_output_gather(batch);
  }
  startDisplays(xmppService, entries, eventLoops(loops, batch), std::move(started));
}

}  // namespace fleetsim::services
