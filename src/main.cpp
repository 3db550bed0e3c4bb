// Program entry: the command line, settings, then the fleet's run on the main thread.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/cli.hpp"
#include "config/config.hpp"
#include "services/xmppService/fleetRun.hpp"
#include "support/logger.hpp"
#include "xmpp/tls_memory.hpp"

namespace {

void print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fleetsim;
  const auto process_start = std::chrono::steady_clock::now();
  // Only possible before OpenSSL's first allocation.
  xmpp::keep_tls_record_buffers_per_thread();
  // Before anything else is read: the command line only asks for help or the version.
  const config::CommandLine line = config::parseCommandLine(
      std::vector<std::string_view>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (line.action) {
    case config::CommandLineAction::Help: print(stdout, config::usageText()); return 0;
    case config::CommandLineAction::Version: print(stdout, config::versionText()); return 0;
    case config::CommandLineAction::Unknown:
      print(stderr, "fleetsim: unknown argument '" + line.unknown + "' (see --help)\n");
      return 2;
    case config::CommandLineAction::Run: break;
  }

  // A peer that closed its socket must show up as a write error on that one
  // display, not end the whole fleet.
  std::signal(SIGPIPE, SIG_IGN);
  // The log is written in batches: a stop signal lets it reach the streams
  // first. Before any other thread exists, so that every thread inherits it.
  support::end_by_signal_after_flushing();
  config::raiseOpenFileLimit();

  config::Load();
  const int status = services::RunFleet(process_start);
  // The event loops still run: end without tearing them down.
  support::flush_output();
  std::_Exit(status);
}
