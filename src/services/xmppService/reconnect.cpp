// When a display tries to log in again: which failures are worth a retry, the back-off, the
// login-rate slots.
#include "services/xmppService/reconnect.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "support/random.hpp"

namespace fleetsim::services {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The condition named after `prefix` in an error text ("auth failure: X",
// "stream error: X"); empty when the text does not start with it.
std::string_view conditionAfter(std::string_view text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return {};
  return text.substr(prefix.size());
}

// SASL conditions that another attempt with the same account, password and
// mechanism would only meet again.
constexpr std::array<std::string_view, 7> kPermanentSasl = {
    "not-authorized",    "credentials-expired", "encryption-required", "invalid-authzid",
    "invalid-mechanism", "mechanism-too-weak",  "malformed-request",
};

}  // namespace

FailureClass classifyFailure(const xmpp::Error& err) {
  if (err.code.category() != xmpp::error_category()) return FailureClass::transient;
  switch (static_cast<xmpp::errc>(err.code.value())) {
    case xmpp::errc::invalid_jid:
    case xmpp::errc::empty_password:
    case xmpp::errc::no_matching_auth:
    case xmpp::errc::unencrypted_refused: return FailureClass::permanent;
    case xmpp::errc::auth_failure: {
      const std::string_view condition = conditionAfter(err.text, "auth failure: ");
      const bool permanent = std::find(kPermanentSasl.begin(), kPermanentSasl.end(), condition) !=
                             kPermanentSasl.end();
      return permanent ? FailureClass::permanent : FailureClass::transient;
    }
    case xmpp::errc::tls_failed:
      // The handshake reached the certificate and it did not verify: the
      // server will show the same certificate next time.
      return err.text.find("certificate verify failed") != std::string::npos
                 ? FailureClass::permanent
                 : FailureClass::transient;
    case xmpp::errc::stream_error:
      return conditionAfter(err.text, "stream error: ") == "conflict" ? FailureClass::permanent
                                                                      : FailureClass::transient;
    default: return FailureClass::transient;
  }
}

unsigned failuresAfterAttempt(unsigned failures) {
  return failures == ~0u ? failures : failures + 1;
}

unsigned failuresAfterSession(unsigned failures, std::chrono::nanoseconds up) {
  if (up >= kStableSession) return 0;
  return failuresAfterAttempt(failures);
}

std::int64_t backoffBoundNs(unsigned failures, std::int64_t maxDelaySeconds) {
  // 2^17 s is beyond the largest cap (86400 s); stop doubling before it can overflow.
  const std::int64_t seconds =
      failures >= 17 ? maxDelaySeconds
                     : std::min<std::int64_t>(maxDelaySeconds, std::int64_t{1} << failures);
  return seconds * kNanosPerSecond;
}

std::int64_t drawBackoffNs(unsigned failures, std::int64_t maxDelaySeconds) {
  return support::random_below(backoffBoundNs(failures, maxDelaySeconds));
}

std::int64_t slotIntervalNs(std::int64_t rate, std::int64_t shards) {
  return kNanosPerSecond * std::max<std::int64_t>(shards, 1) / rate;
}

std::int64_t firstAttemptOffsetNs(std::uint64_t index, std::int64_t rate) {
  // Each offset from its own index, not by adding up intervals, so that no
  // rounding accumulates over a large file.
  return static_cast<std::int64_t>(index) * kNanosPerSecond / rate;
}

LoginSlots::LoginSlots(std::int64_t firstFreeNs, std::int64_t intervalNs)
    : next_(firstFreeNs), interval_(intervalNs) {}

std::int64_t LoginSlots::take(std::int64_t nowNs) {
  std::int64_t next = next_.load(std::memory_order_relaxed);
  std::int64_t slot = 0;
  do {
    slot = std::max(nowNs, next);
  } while (!next_.compare_exchange_weak(next, slot + interval_, std::memory_order_relaxed));
  return slot;
}

}  // namespace fleetsim::services
