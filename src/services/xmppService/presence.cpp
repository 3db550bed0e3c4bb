// The presence heartbeat: the status text, the stanza, and the presence cycles.
#include "services/xmppService/presence.hpp"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "config/config.hpp"
#include "services/xmppService/fleetStats.hpp"
#include "support/logger.hpp"
#include "support/random.hpp"

namespace fleetsim::services {

// 26 lines, 777 bytes, no line feed after the last line; byte for byte what
// the players send, odd spellings ("DEDORID IVARI", "privateIPaddress") included.
const std::string_view kPresenceStatusText =
    "DEDORID IVARI PRESENCE MESSAGE\n"
    "{\n"
    "\t\"serial\": \"79101X02Y0029450001CJ2000\",\n"
    "\t\"model\": \"VEN032FSNWM00\",\n"
    "\t\"displayOrientation\": \"left\",\n"
    "\t\"macAddress\": \"1c:c0:e1:42:5a:c4\",\n"
    "\t\"node\": \"v8.16.2\",\n"
    "\t\"nodeJS\": \"v8.16.2\",\n"
    "\t\"fbi\": \"2.10-2ubuntu1\",\n"
    "\t\"libgif7\": \"5.1.4-2ubuntu0.1\",\n"
    "\t\"bsEdgeServer\": \"13.3.9-1\",\n"
    "\t\"initvexoVersion\": \"0.4~24\",\n"
    "\t\"bspInstallVersion\": \"1.0~36\",\n"
    "\t\"awsConfigsVersion\": \"2021.21.26-e7c5738\",\n"
    "\t\"zorGuard\": \"2021.36.23-dev-028972a\",\n"
    "\t\"val\": \"1.1.11~129\",\n"
    "\t\"broadSignPlayer\": \"13.3.9-1\",\n"
    "\t\"displayUnitExternalID\": \"L-0141-M7-7281-Right-3SM-G02-02-79101X02Y0020040003EJ2001\",\n"
    "\t\"privateIPaddress\": \"10.1.1.94\",\n"
    "\t\"linux\": {\n"
    "\t  \"os\": \"Ubuntu 18.04.2 LTS\",\n"
    "\t  \"kernel\": \"4.18.20+10+vexo\",\n"
    "\t  \"architecture\": \"x86-64\"\n"
    "\t},\n"
    "\t\"digiID\": \"digi-00000000-00000000-0040FFFF-FF801D30\"\n"
    "}";

xmpp::Element onlinePresencePacket(const std::string& jid, config::PresenceMode mode) {
  xmpp::Element presence("presence");
  if (mode == config::PresenceMode::Type) presence.set_attr("type", "chat");
  presence.set_attr("from", jid);
  if (mode == config::PresenceMode::Show) presence.add_child(xmpp::Element("show")).text = "chat";
  presence.add_child(xmpp::Element("status")).text = std::string(kPresenceStatusText);
  return presence;
}

asio::awaitable<std::error_code> SendOnlinePresenceStanza(std::shared_ptr<xmpp::Sender> client,
                                                          std::string jid) {
  // "DELAYING FOR" in capitals, as the players log it: log parsers match the text.
  co_await support::random_delay(config::AppConfig.GeneralOptions.CommandReplyDelay,
                                 "DELAYING FOR: ");
  co_return client->send(onlinePresencePacket(jid, config::AppConfig.Extensions.Presence));
}

namespace {

asio::awaitable<void> presenceTask(XMPPClient record) {
  const std::string jid = record.Config.jid;
  std::error_code ec = co_await SendOnlinePresenceStanza(senderOf(record), jid);
  if (ec) {
    // No colon before the error text: the players' wording, kept for log parsers.
    countFleet(FleetCounter::presenceErrors);
    support::log("There was an error while sending online presence stanza " + ec.message());
  } else {
    countFleet(FleetCounter::presences);
    support::log("<" + jid + "> sent online status");
  }
}

// started + interval, or the clock's last instant when the sum does not fit:
// the steady clock counts nanoseconds since boot in 64 bits, and the longest
// interval (PRESENCE_STATUS_DELAY at its maximum, about 292 years) on top of
// its reading would wrap into the past, and the cycles would then follow
// each other without a pause.
std::chrono::steady_clock::time_point cycleEnd(std::chrono::steady_clock::time_point started,
                                               std::chrono::nanoseconds interval) {
  using Clock = std::chrono::steady_clock;
  if (interval > Clock::time_point::max() - started) return Clock::time_point::max();
  return started + interval;
}

asio::awaitable<void> presenceCycles(const std::vector<XMPPClient>& registry,
                                     std::chrono::nanoseconds interval,
                                     std::function<void(const XMPPClient&)> startTask,
                                     std::optional<std::uint64_t> cycles,
                                     std::function<void()> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::uint64_t cycle = 0; !cycles || cycle < *cycles; ++cycle) {
    // Started against a fixed schedule so that the interval is between the
    // starts of two cycles, whatever starting the tasks costs.
    const auto started = std::chrono::steady_clock::now();
    for (const XMPPClient& record : registry) startTask(record);
    timer.expires_at(cycleEnd(started, interval));
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (done) done();
}

}  // namespace

void startPresenceTask(const XMPPClient& record) {
  asio::co_spawn(executorOf(record), presenceTask(record), asio::detached);
}

void startPresenceTaskThen(const XMPPClient& record, std::function<void()> ended) {
  asio::co_spawn(executorOf(record), presenceTask(record),
                 [ended = std::move(ended)](std::exception_ptr) { ended(); });
}

void startPresenceCycles(asio::any_io_executor executor, const std::vector<XMPPClient>& registry,
                         std::chrono::nanoseconds interval,
                         std::function<void(const XMPPClient&)> startTask,
                         std::optional<std::uint64_t> cycles, std::function<void()> done) {
  asio::co_spawn(executor,
                 presenceCycles(registry, interval, std::move(startTask), cycles, std::move(done)),
                 asio::detached);
}

void runPresenceCycles(const std::vector<XMPPClient>& registry, std::chrono::nanoseconds interval,
                       const std::function<void(const XMPPClient&)>& startTask,
                       std::optional<std::uint64_t> cycles) {
  asio::io_context control(1);
  startPresenceCycles(control.get_executor(), registry, interval, startTask, cycles);
  control.run();
}

}  // namespace fleetsim::services
