// When a display tries to log in again: which failures are worth a retry, the back-off, the
// login-rate slots.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "xmpp/error.hpp"

namespace fleetsim::services {

// A failure another attempt cannot mend (the server said no to this account
// or this client) is permanent; anything else may pass (the server restarting,
// refusing connections for a while, a time-out, a dropped connection).
enum class FailureClass { transient, permanent };

// Permanent: SASL failures that are about the credentials or the mechanism
// (RFC 6120 section 6.5: not-authorized and the like; temporary-auth-failure,
// aborted and account-disabled may pass), no shared mechanism, a server
// without STARTTLS when clear-text login is not allowed, a certificate that
// does not verify, an account address or password the client refuses, and
// the stream error conflict (RFC 6120 section 4.9.3.3: another session took
// the account, and taking it back would only throw that one out).
FailureClass classifyFailure(const xmpp::Error& err);

// A session that stayed up this long ends the run of failures.
inline constexpr std::chrono::seconds kStableSession{60};

// Consecutive failures after a login attempt failed.
unsigned failuresAfterAttempt(unsigned failures);

// Consecutive failures after a session that was up for `up` ended: none after
// a stable session, else one more (a server that takes the login and drops
// the session at once must not be hammered like a healthy one).
unsigned failuresAfterSession(unsigned failures, std::chrono::nanoseconds up);

// Exclusive bound of the wait before the next attempt, in nanoseconds:
// min(maxDelaySeconds, 2^failures) seconds.
std::int64_t backoffBoundNs(unsigned failures, std::int64_t maxDelaySeconds);

// The wait before the next attempt, drawn uniformly from [0, backoffBoundNs)
// ("full jitter": displays that failed together spread over the whole bound).
std::int64_t drawBackoffNs(unsigned failures, std::int64_t maxDelaySeconds);

// Nanoseconds between two login slots at `rate` attempts per second, when the
// credentials file is split over `shards` processes that each take every
// shards-th slot.
std::int64_t slotIntervalNs(std::int64_t rate, std::int64_t shards);

// When the first attempt of credentials entry `index` (in file order) starts,
// after the start of the fleet: index / rate seconds, in nanoseconds.
std::int64_t firstAttemptOffsetNs(std::uint64_t index, std::int64_t rate);

// The process-wide clock of login slots for attempts after the first: each
// attempt starts at max(now, next free slot), and the slot after it is one
// interval later. Lock-free; any thread.
class LoginSlots {
 public:
  // `firstFreeNs`: the earliest slot (after the first attempts), on the same
  // clock as the `now` values given to take().
  LoginSlots(std::int64_t firstFreeNs, std::int64_t intervalNs);

  // Takes the next slot at or after `nowNs`; returns when it starts.
  std::int64_t take(std::int64_t nowNs);

  std::int64_t interval() const { return interval_; }

 private:
  std::atomic<std::int64_t> next_;
  const std::int64_t interval_;
};

}  // namespace fleetsim::services
