// Registering or removing a fleet's accounts, a bounded number at a time, with progress lines.
#include "services/accounts/runner.hpp"

#include <cstdio>
#include <exception>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "xmpp/jid.hpp"
#include "xmpp/registration.hpp"

namespace fleetsim::services::accounts {

namespace {

using Clock = std::chrono::steady_clock;
// Completion token that hands a wait's error code back as a value, so cancelling the timer ends
// tick() normally instead of throwing out of it.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kReadme = "see the section \"Preparing your server\" in README.md";

std::string oneDecimal(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Why an entry cannot be tried at all, or nothing.
std::optional<std::string> unusableEntry(const ClientCredentials& e) {
  // Jid is joined to Host as the local part; a slash that makes the parser find a resource gets
  // the entry turned down.
  std::optional<xmpp::Jid> jid = xmpp::parse_jid(e.Jid + "@" + e.Host);
  if (!jid || !jid->resource.empty()) return "invalid account address";
  if (e.Credential.empty()) return "empty password";
  // The range has to hold before worker() narrows the port to 16 bits, where 65536 would turn into
  // 0.
  if (e.Port < 1 || e.Port > 65535)
    return "invalid port " + std::to_string(e.Port) + " (must be between 1 and 65535)";
  return std::nullopt;
}

// State of a single run. Its coroutines share one event loop driven by one thread, so the counters
// need neither locks nor atomics as long as no other thread touches them. Entries and settings are
// held by reference and must outlive the object.
class Run {
 public:
  Run(const std::vector<ClientCredentials>& entries, const RunSettings& settings)
      : entries_(entries), settings_(settings), ticker_(io_) {
    summary_.Total = entries.size();
  }

  RunSummary operator()() {
    start_ = last_tick_ = Clock::now();
    // The lower bound of 1 is applied before the cast, since a negative setting would become a
    // huge unsigned number. With 3 entries, a setting of 64 starts 3 workers and a setting of 0
    // starts 1.
    const std::size_t workers = std::min<std::size_t>(
        entries_.size(),
        static_cast<std::size_t>(std::max<std::int64_t>(settings_.Concurrency, 1)));
    // Set before any coroutine runs: tick() loops on it and the last worker to finish brings it to
    // zero.
    active_ = workers;
    for (std::size_t i = 0; i < workers; ++i) asio::co_spawn(io_, worker(), rethrow);
    if (workers > 0) asio::co_spawn(io_, tick(), rethrow);
    // Returns once the workers and the ticker have ended; an exception rethrown by a coroutine's
    // completion handler leaves through here to the caller.
    io_.run();
    // Every entry taken advances next_, whatever its outcome, so the rest were never started: 10
    // entries with 4 taken leave 6.
    summary_.NotAttempted = entries_.size() - next_;
    summary_.Seconds = secondsSince(start_);
    report(finalLine());
    return summary_;
  }

 private:
  static void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  }

  void report(const std::string& line) {
    if (settings_.Report) settings_.Report(line);
  }

  std::string verb() const {
    return settings_.Mode == Action::Unregister ? "unregistered" : "registered";
  }

  std::string finalLine() const {
    // The overall rate counts failures too: 90 usable and 10 failed in 4 s give 25.0/s.
    const std::size_t done = summary_.Usable + summary_.Failed;
    std::string line =
        verb() + " " + std::to_string(summary_.Usable) + "/" + std::to_string(summary_.Total) +
        " in " + oneDecimal(summary_.Seconds) + " s, " +
        oneDecimal(summary_.Seconds > 0 ? static_cast<double>(done) / summary_.Seconds : 0) +
        "/s, failed " + std::to_string(summary_.Failed);
    if (settings_.Mode == Action::Register)
      line += ", existing " + std::to_string(summary_.Existing);
    if (summary_.NotAttempted > 0)
      line += ", not attempted " + std::to_string(summary_.NotAttempted);
    return line;
  }

  asio::awaitable<void> worker() {
    auto executor = co_await asio::this_coro::executor;
    const xmpp::AccountAction action = settings_.Mode == Action::Unregister
                                           ? xmpp::AccountAction::remove_account
                                           : xmpp::AccountAction::register_account;
    // There is no suspension between this test and the increment below, so two workers can't take
    // the same entry. A stop is noticed only here, which lets exchanges already under way finish
    // and be recorded.
    while (!stopped_ && next_ < entries_.size()) {
      const ClientCredentials& entry = entries_[next_++];
      xmpp::AccountResult result;
      if (std::optional<std::string> why = unusableEntry(entry)) {
        result = {xmpp::AccountOutcome::failed, *why};
      } else {
        xmpp::AccountSettings account;
        account.host = entry.Host;
        account.port = static_cast<std::uint16_t>(entry.Port);
        account.username = entry.Jid;
        account.password = entry.Credential;
        account.allow_unencrypted = settings_.AllowUnencrypted;
        account.tls = settings_.Tls;
        result = co_await xmpp::run_account_action(executor, std::move(account), action);
      }
      record(entry, result);
    }
    // The last worker wakes the ticker; otherwise the run would sit out the rest of the progress
    // interval.
    if (--active_ == 0) ticker_.cancel();
  }

  void record(const ClientCredentials& entry, const xmpp::AccountResult& result) {
    ++completed_;
    switch (result.outcome) {
      case xmpp::AccountOutcome::done: ++summary_.Usable; return;
      case xmpp::AccountOutcome::exists:
        ++summary_.Usable;
        ++summary_.Existing;
        return;
      case xmpp::AccountOutcome::refused:
      case xmpp::AccountOutcome::throttled:
      case xmpp::AccountOutcome::failed: break;
    }
    ++summary_.Failed;
    report("failed " + entry.Jid + "@" + entry.Host + ": " + result.reason);
    // A plain failure concerns one account and the run goes on. Refusals arriving from exchanges
    // still under way after the first are counted and reported above, but don't replace its
    // reason.
    if (result.outcome == xmpp::AccountOutcome::failed || !summary_.Refusal.empty()) return;
    summary_.Refusal = result.reason;
    summary_.Throttled = result.outcome == xmpp::AccountOutcome::throttled;
    stopped_ = true;
    const std::string what =
        settings_.Mode == Action::Unregister ? "account removal" : "in-band registration";
    report(std::string("the server ") + (summary_.Throttled ? "throttles " : "does not allow ") +
           what + "; " + kReadme + " for " +
           (summary_.Throttled ? "lifting its limits" : "enabling it") +
           ". No further account is attempted.");
  }

  asio::awaitable<void> tick() {
    while (active_ > 0) {
      ticker_.expires_after(settings_.ProgressInterval);
      co_await ticker_.async_wait(use_tuple);
      // The wait's result is ignored; this test tells the end of the run from a due tick and keeps
      // a progress line from preceding the totals.
      if (active_ == 0) break;
      // Measured rather than assumed, because a busy loop can wake late: 50 completions in 1.25 s
      // give 40.0/s.
      const double elapsed = secondsSince(last_tick_);
      last_tick_ = Clock::now();
      const double rate =
          elapsed > 0 ? static_cast<double>(completed_ - completed_at_tick_) / elapsed : 0;
      completed_at_tick_ = completed_;
      report(progressLine(settings_.Mode, summary_.Usable, summary_.Total, rate, summary_.Failed));
    }
  }

  const std::vector<ClientCredentials>& entries_;
  const RunSettings& settings_;
  // Declared before ticker_, which is constructed from it and must be destroyed first.
  asio::io_context io_{1};
  asio::steady_timer ticker_;
  RunSummary summary_;
  std::size_t next_ = 0;
  std::size_t active_ = 0;
  std::size_t completed_ = 0;
  std::size_t completed_at_tick_ = 0;
  bool stopped_ = false;
  Clock::time_point start_;
  Clock::time_point last_tick_;
};

}  // namespace

// For Register, 120, 500, 39.96 and 2 this gives "registered 120/500, 40.0/s, failed 2".
std::string progressLine(Action mode, std::size_t usable, std::size_t total, double per_second,
                         std::size_t failed) {
  return std::string(mode == Action::Unregister ? "unregistered " : "registered ") +
         std::to_string(usable) + "/" + std::to_string(total) + ", " + oneDecimal(per_second) +
         "/s, failed " + std::to_string(failed);
}

RunSummary runAccounts(const std::vector<ClientCredentials>& entries, const RunSettings& settings) {
  return Run(entries, settings)();
}

}  // namespace fleetsim::services::accounts
