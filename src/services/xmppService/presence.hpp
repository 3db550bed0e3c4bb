// The presence heartbeat: the status text, the stanza, and the presence cycles.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "config/models.hpp"
#include "services/xmppService/xmppService.hpp"
#include "xmpp/router.hpp"
#include "xmpp/stanza.hpp"

namespace fleetsim::services {

// The device status every display reports, byte for byte the same for every
// display and every cycle: what a real on-board player sends.
extern const std::string_view kPresenceStatusText;

// The presence stanza of one display:
//   <presence type="chat" from="JID"><status>TEXT</status></presence>
// or, in show mode, <presence from="JID"><show>chat</show><status>TEXT</status></presence>.
xmpp::Element onlinePresencePacket(const std::string& jid, config::PresenceMode mode);

// Waits a random delay (bound CommandReplyDelay), then sends the display's
// presence stanza through `client`; the send's error, if any.
asio::awaitable<std::error_code> SendOnlinePresenceStanza(std::shared_ptr<xmpp::Sender> client,
                                                          std::string jid);

// Starts the presence task of one display on its own event loop: the send,
// then "<JID> sent online status" or the error line.
void startPresenceTask(const XMPPClient& record);
// The same; `ended` runs on the display's loop once the task is over.
void startPresenceTaskThen(const XMPPClient& record, std::function<void()> ended);

// Runs the presence cycles over `registry` on `executor` (the main thread's
// control loop): each cycle starts one task per display in registry order
// without waiting for them, and the next one starts `interval` after it
// began. For ever unless `cycles` is given; then `done` runs one interval
// after the last cycle began.
void startPresenceCycles(asio::any_io_executor executor, const std::vector<XMPPClient>& registry,
                         std::chrono::nanoseconds interval,
                         std::function<void(const XMPPClient&)> startTask = startPresenceTask,
                         std::optional<std::uint64_t> cycles = std::nullopt,
                         std::function<void()> done = {});

// startPresenceCycles on the calling thread, returning when they are done:
// runs for ever unless `cycles` is given (tests drive a few short ones).
void runPresenceCycles(const std::vector<XMPPClient>& registry, std::chrono::nanoseconds interval,
                       const std::function<void(const XMPPClient&)>& startTask = startPresenceTask,
                       std::optional<std::uint64_t> cycles = std::nullopt);

}  // namespace fleetsim::services
