// Registering or removing a fleet's accounts, a bounded number at a time, with progress lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/accounts/options.hpp"
#include "services/xmppService/credentials.hpp"
#include "xmpp/tls_context.hpp"

namespace fleetsim::services::accounts {

struct RunSettings {
  Action Mode = Action::Register;  // Register or Unregister
  std::int64_t Concurrency = 64;
  bool AllowUnencrypted = false;          // ALLOW_UNENCRYPTED_LOGIN
  std::shared_ptr<xmpp::TlsContext> Tls;  // null: the system's trusted roots
  std::chrono::milliseconds ProgressInterval{1000};
  std::function<void(const std::string& line)>
      Report;  // one line of standard error, without line end
};

struct RunSummary {
  std::size_t Total = 0;
  std::size_t Usable = 0;    // registered, found existing with a working password, or removed
  std::size_t Existing = 0;  // of Usable: registration found them existing
  std::size_t Failed = 0;
  std::size_t NotAttempted = 0;  // left out once the server refused or throttled
  std::string Refusal;           // the first refusal's or throttling's reason
  bool Throttled = false;
  double Seconds = 0;
  bool ok() const { return Usable == Total; }
};

// Runs every entry's exchange on one event loop on the calling thread, at
// most `Concurrency` at a time, and returns when all are done. Reports
// every failure with its account and reason, a progress line about every
// ProgressInterval and the totals at the end. The first refusal or
// throttling by the server is reported once with a pointer to the README,
// and no further account is started: the server's settings have to change
// first. Passwords are never reported.
RunSummary runAccounts(const std::vector<ClientCredentials>& entries, const RunSettings& settings);

// "registered K/N, R/s, failed F" (or "unregistered ..."): the progress line.
std::string progressLine(Action mode, std::size_t usable, std::size_t total, double per_second,
                         std::size_t failed);

}  // namespace fleetsim::services::accounts
