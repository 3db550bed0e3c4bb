// Program entry: settings, fleet start-up, then the presence cycles for ever.
#include <csignal>
#include <chrono>

#include "config/config.hpp"
#include "services/xmppService/presence.hpp"
#include "services/xmppService/xmppService.hpp"

int main() {
  using namespace fleetsim;
  // A peer that closed its socket must show up as a write error on that one
  // display, not end the whole fleet.
  std::signal(SIGPIPE, SIG_IGN);
  config::raiseOpenFileLimit();

  config::Load();
  services::Init();
  services::runPresenceCycles(
      services::xmppService.XMPPClients,
      std::chrono::seconds(config::AppConfig.GeneralOptions.PresenceStatusDelay));
  return 0;
}
