// Program entry: settings, fleet start-up, then the presence cycles for ever.
#include "config/config.hpp"

int main() {
  fleetsim::config::raiseOpenFileLimit();
  fleetsim::config::Load();
  return 0;
}
