// The display fleet: session settings, the fleet registry and its start-up.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/xmppService/credentials.hpp"
#include "support/event_loops.hpp"
#include "xmpp/client.hpp"
#include "xmpp/router.hpp"

namespace fleetsim::services {

// One display session: its settings, and its client once connected.
struct XMPPClient {
  xmpp::ClientSettings Config;
  std::shared_ptr<xmpp::Client> Client;  // empty until the connection succeeded
};

// The fleet record: the router every display's client shares, and the
// displays whose connection succeeded, in the order they succeeded.
struct XMPPService {
  std::shared_ptr<xmpp::Router> Router;
  std::vector<XMPPClient> XMPPClients;
  std::mutex XMPPClientsLock;  // held by connect tasks for their append only
};

extern XMPPService xmppService;

// The event loops every display runs on, one per hardware thread.
support::EventLoopPool& eventLoops();

// The session settings of one credentials entry.
xmpp::ClientSettings sessionSettings(const ClientCredentials& entry);

// The entries that belong to this process: entry i of the file is shard
// i mod count's.
std::vector<ClientCredentials> shardEntries(std::vector<ClientCredentials> entries,
                                            std::int64_t count, std::int64_t index);

// For each entry in order: logs its four lines (the password masked) and
// starts its connect task on one of `loops`. Every task waits its own random
// delay, then connects; the connected displays are appended to
// `service.XMPPClients`. Returns when every task has ended.
void connectDisplays(XMPPService& service, const std::vector<ClientCredentials>& entries,
                     support::EventLoopPool& loops);

// The error callback of every display: the error's text and a line end on
// standard output.
void errorHandler(const xmpp::Error& err);

// The fleet start-up: router, credentials, connect tasks. Returns when every
// connect task has ended.
void Init();

}  // namespace fleetsim::services
