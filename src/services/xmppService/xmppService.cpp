// The display fleet: session settings, the fleet registry and its start-up.
#include "services/xmppService/xmppService.hpp"

#include <algorithm>
#include <exception>
#include <latch>
#include <set>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>

#include "config/config.hpp"
#include "services/xmppService/commands.hpp"
#include "support/logger.hpp"
#include "support/random.hpp"
#include "xmpp/transport.hpp"

namespace fleetsim::services {

XMPPService xmppService;

namespace {

// Shown in place of every password: its length is not given away either.
constexpr std::string_view kCredentialMask = "********";

void connectFailed(const std::string& text) {
  // The players' wording, "Exiting..." included although only this display
  // gives up; the notice has no line end: the next output follows on the same line.
  support::write_stdout("Failed to connect to server. Exiting... XMPP connection failed: " + text);
}

bool validPort(std::int64_t port) { return port >= 1 && port <= 65535; }

asio::awaitable<void> connectTask(XMPPService& service, XMPPClient record, std::int64_t port,
                                  std::shared_ptr<const xmpp::Router> router) {
  // "DELAYING FOR" in capitals, as the players log it: log parsers match the text.
  co_await support::random_delay(config::AppConfig.GeneralOptions.CommandReplyDelay,
                                 "DELAYING FOR: ");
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
  for (const ClientCredentials& entry : entries) {
    logEntry(entry);
    XMPPClient record{sessionSettings(entry), nullptr};
    std::string jid = record.Config.jid;
    asio::co_spawn(loops.next_executor(),
                   connectTask(service, std::move(record), entry.Port, router),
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
