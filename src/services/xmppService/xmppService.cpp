// The display fleet: session settings, the fleet registry and its start-up.
#include "services/xmppService/xmppService.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <latch>
#include <set>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>

#include "config/config.hpp"
#include "services/xmppService/commands.hpp"
#include "services/xmppService/display.hpp"
#include "support/logger.hpp"
#include "support/random.hpp"
#include "xmpp/transport.hpp"

namespace fleetsim::services {

XMPPService xmppService;

namespace {

// Shown in place of every password: its length is not given away either.
constexpr std::string_view kCredentialMask = "********";

asio::awaitable<void> connectTask(XMPPService& service, XMPPClient record, std::int64_t port,
                                  std::shared_ptr<const xmpp::Router> router, FirstAttempt first) {
  co_await waitFirstAttempt(first);
  auto executor = co_await asio::this_coro::executor;
  xmpp::Error err;
  auto client = xmpp::Client::create(executor, record.Config, std::move(router), errorHandler, err);
  if (!client) {
    support::log("Unable to initialise client for " + record.Config.jid);
    co_return;
  }
  // A port outside the TCP range cannot be dialled; say so instead of
  // silently connecting to the port it wraps around to.
  if (!validPort(port)) {
    connectFailed("invalid port " + std::to_string(port) + " (must be between 1 and 65535)");
    co_return;
  }
  err = co_await client->connect();
  if (err) {
    connectFailed(err.message());
    co_return;
  }
  record.Client = std::move(client);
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
// process; `pending` counts down once, when its first attempt has ended.
void startDisplay(XMPPService& service, XMPPClient record, std::int64_t port,
                  std::shared_ptr<const xmpp::Router> router, const ReconnectPolicy& policy,
                  const FirstAttempt& first, support::EventLoopPool& loops, std::latch& pending) {
  auto loop = loops.next_executor();
  auto display = std::make_shared<Display>(loop, record.Config, port, std::move(router), policy);
  record.Session = display;
  std::string jid = record.Config.jid;
  auto firstDone = [&service, &pending, record = std::move(record)](bool keep) mutable {
    if (keep) {
      std::lock_guard lock(service.XMPPClientsLock);
      service.XMPPClients.push_back(std::move(record));
    }
    pending.count_down();
  };
  // The completion handler runs when the display gives up for good, long
  // after start-up; it must not touch `pending`, which the lifecycle has
  // counted down already (also when it ends by an exception).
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

void logEntry(const ClientCredentials& entry) {
  const std::string port = std::to_string(entry.Port);
  support::log("Host " + entry.Host + ":" + port);
  support::log("Jid " + entry.Jid + "@" + entry.Host);
  support::log("Port " + port);
  support::log("Credential " + std::string(kCredentialMask));
}

}  // namespace

std::size_t eventLoopCount(std::size_t displays, std::int64_t setting, std::size_t hardwareThreads) {
  if (setting > 0) return static_cast<std::size_t>(setting);
  const std::size_t wanted = (displays + kDisplaysPerLoop - 1) / kDisplaysPerLoop;
  return std::clamp<std::size_t>(wanted, 1, std::max<std::size_t>(hardwareThreads, 1));
}

support::EventLoopPool& eventLoops(std::size_t count) {
  static support::EventLoopPool loops(count);
  return loops;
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

void connectDisplays(XMPPService& service, const std::vector<ClientCredentials>& entries,
                     support::EventLoopPool& loops) {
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
  std::latch pending(static_cast<std::ptrdiff_t>(entries.size()));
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
    XMPPClient record{sessionSettings(entry), nullptr, nullptr};
    FirstAttempt first;
    first.randomBoundSeconds = config::AppConfig.GeneralOptions.CommandReplyDelay;
    if (ext.LoginRate > 0) {
      first.paced = true;
      first.offsetNs = firstAttemptOffsetNs(fileIndex(i), ext.LoginRate);
      first.at = started + std::chrono::nanoseconds(first.offsetNs);
    }
    if (ext.Reconnect) {
      startDisplay(service, std::move(record), entry.Port, router, policy, first, loops, pending);
      continue;
    }
    std::string jid = record.Config.jid;
    asio::co_spawn(loops.next_executor(),
                   connectTask(service, std::move(record), entry.Port, router, first),
                   [&pending, jid = std::move(jid)](std::exception_ptr e) {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         support::log("connect task of " + jid + " failed: " + ex.what());
                       }
                     }
                     pending.count_down();  // every path counts itself done
                   });
  }
  pending.wait();
}

std::shared_ptr<xmpp::Sender> senderOf(const XMPPClient& record) {
  if (record.Session) return record.Session;
  return record.Client;
}

const asio::any_io_executor& executorOf(const XMPPClient& record) {
  return record.Session ? record.Session->executor() : record.Client->executor();
}

void errorHandler(const xmpp::Error& err) { support::write_stdout(err.message() + "\n"); }

void Init() {
  xmppService.Router = std::make_shared<xmpp::Router>();
  xmppService.Router->handle("message", handleMessage);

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
  connectDisplays(xmppService, entries, eventLoops(loops));
}

}  // namespace fleetsim::services
