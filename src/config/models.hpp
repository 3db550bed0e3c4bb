// The settings record of the whole process.
#pragma once

#include <cstdint>
#include <string>

namespace fleetsim::config {

// How the presence heartbeat marks a display as available.
enum class PresenceMode {
  Type,  // type="chat" attribute, as real players send it
  Show,  // no type attribute, a <show>chat</show> child that servers route
};

struct Config {
  struct {
    std::string CredentialsFileLocation = "input.json";
  } Credentials;
  struct {
    std::int64_t PresenceStatusDelay = 120;  // seconds between presence cycles
    std::int64_t CommandReplyDelay = 10;     // exclusive bound of every random delay, seconds
  } GeneralOptions;
  // Settings of our own beyond the three of the player fleet.
  struct {
    bool AllowUnencryptedLogin = false;  // log in where the server offers no STARTTLS
    bool AcceptSubscriptions = false;    // approve every presence subscription request
    PresenceMode Presence = PresenceMode::Type;
    std::int64_t ShardCount =
        1;  // entry i of the credentials file belongs to shard i mod ShardCount
    std::int64_t ShardIndex = 0;
    std::int64_t EventLoops = 0;    // 0: sized from the number of displays (eventLoopCount)
    std::int64_t EventBatchMs = 0;  // milliseconds an event loop gathers events under load; 0: off
    std::int64_t LoginRate = 0;     // login attempts per second; 0: each display's random delay
    bool Reconnect = false;         // try again after a transient failure or a lost session
    std::int64_t ReconnectMaxDelay = 60;  // seconds: cap of the back-off before another attempt
    std::int64_t StatsInterval = 0;       // seconds between two stats lines; 0: no stats lines
    std::int64_t RunSeconds = 0;  // seconds from the start until the run ends; 0: until killed
    std::string MetricsAddress;   // HOST:PORT as given; empty: no metrics endpoint
    std::string MetricsHost;      // its host, without the brackets of an IPv6 address
    std::uint16_t MetricsPort = 0;
    bool TrafficLog = true;  // SEND:/RECV: blocks on standard output
  } Extensions;
};

}  // namespace fleetsim::config
