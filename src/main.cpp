// Program entry: settings, fleet start-up, then the presence cycles for ever.
#include <malloc.h>

#include <chrono>
#include <csignal>

#include "config/config.hpp"
#include "services/xmppService/presence.hpp"
#include "services/xmppService/xmppService.hpp"
#include "support/logger.hpp"

int main() {
  using namespace fleetsim;
  // A peer that closed its socket must show up as a write error on that one
  // display, not end the whole fleet.
  std::signal(SIGPIPE, SIG_IGN);
  // The log is written in batches: a stop signal lets it reach the streams
  // first. Before any other thread exists, so that every thread inherits it.
  support::end_by_signal_after_flushing();
  config::raiseOpenFileLimit();

  config::Load();
  services::Init();
  // The logins' TLS handshakes leave freed memory in every loop's malloc
  // arena; hand it back before the fleet settles into its steady state.
  malloc_trim(0);
  services::runPresenceCycles(
      services::xmppService.XMPPClients,
      std::chrono::seconds(config::AppConfig.GeneralOptions.PresenceStatusDelay));
  return 0;
}
