// Program entry of fleetsim-accounts: the credentials file, and the accounts on the server.
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/helpers.hpp"
#include "services/accounts/accounts_file.hpp"
#include "services/accounts/options.hpp"
#include "services/accounts/runner.hpp"
#include "services/xmppService/credentials.hpp"

namespace {

using namespace fleetsim;
using services::accounts::Action;

constexpr int kFailed = 1;
constexpr int kBadCommandLine = 2;

void say(const std::string& line) { std::cerr << line << '\n' << std::flush; }

int badCommandLine(const std::string& what) {
  say("fleetsim-accounts: " + what);
  say("Try 'fleetsim-accounts --help'.");
  return kBadCommandLine;
}

int failed(const std::string& what) {
  say("fleetsim-accounts: " + what);
  return kFailed;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A server that drops its side must fail that one account, not the program.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const services::accounts::ParsedOptions parsed = services::accounts::parseOptions(args);
  if (!parsed.Error.empty()) return badCommandLine(parsed.Error);
  const services::accounts::Options& options = parsed.Value;
  if (options.Help) {
    std::cout << services::accounts::usage();
    return 0;
  }
  // The displays' rule, read as strictly as fleetsim reads it.
  bool allow_unencrypted = false;
  if (auto text = config::getEnv("ALLOW_UNENCRYPTED_LOGIN")) {
    if (*text == "true" || *text == "1") {
      allow_unencrypted = true;
    } else if (*text != "false" && *text != "0") {
      return badCommandLine("variable `ALLOW_UNENCRYPTED_LOGIN` cannot be parsed to BOOLEAN");
    }
  }

  const bool file_exists = exists(options.Out);
  std::vector<services::ClientCredentials> entries;
  if (options.Mode == Action::Write || (options.Mode == Action::Register && !file_exists)) {
    if (file_exists && !options.Force) {
      return failed(options.Out +
                    " exists already; give --force to replace it, or --register or "
                    "--unregister to use its accounts");
    }
    entries = services::accounts::makeAccounts(options);
    const std::string error =
        services::accounts::writeCredentialsFile(options.Out, entries, options.Force);
    if (!error.empty()) return failed(error);
    say("wrote " + std::to_string(entries.size()) + " accounts to " + options.Out);
    if (options.Mode == Action::Write) return 0;
  } else {
    if (!file_exists)
      return failed(options.Out + " does not exist: there are no accounts to unregister");
    services::ClientConfigs read = services::getClientConfigsFromFile(options.Out);
    if (!read.error.empty()) return failed("cannot read " + options.Out + ": " + read.error);
    entries = std::move(read.entries);
    std::string note;
    if (static_cast<std::int64_t>(entries.size()) != options.Count) {
      note =
          " (--count " + std::to_string(options.Count) + " applies only when the file is written)";
    }
    say("using the " + std::to_string(entries.size()) + " accounts of " + options.Out + note);
  }

  // Each account in progress holds one socket.
  config::raiseOpenFileLimit();
  services::accounts::RunSettings run;
  run.Mode = options.Mode;
  run.Concurrency = options.Concurrency;
  run.AllowUnencrypted = allow_unencrypted;
  run.Report = say;
  const services::accounts::RunSummary summary = services::accounts::runAccounts(entries, run);
  return summary.ok() ? 0 : kFailed;
}
