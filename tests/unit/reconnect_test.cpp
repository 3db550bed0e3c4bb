// Tests of the reconnection decisions: which failures are retried, the back-off bounds and draws,
// the login-rate slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "services/xmppService/reconnect.hpp"
#include "support/case_print.hpp"
#include "xmpp/error.hpp"

namespace services = fleetsim::services;
namespace xmpp = fleetsim::xmpp;
using services::FailureClass;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

struct FailureCase {
  const char* name;
  xmpp::Error error;
  FailureClass expected;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name);
}

// The texts are those the client writes for each failure.
std::vector<FailureCase> failureCases() {
  using xmpp::errc;
  const auto refused = std::make_error_code(std::errc::connection_refused);
  const auto reset = std::make_error_code(std::errc::connection_reset);
  return {
      // Permanent: the server refuses this account or this client.
      {"sasl_not_authorized",
       {errc::auth_failure, "auth failure: not-authorized"},
       FailureClass::permanent},
      {"sasl_credentials_expired",
       {errc::auth_failure, "auth failure: credentials-expired"},
       FailureClass::permanent},
      {"sasl_invalid_mechanism",
       {errc::auth_failure, "auth failure: invalid-mechanism"},
       FailureClass::permanent},
      {"no_shared_mechanism",
       {errc::no_matching_auth,
        "no matching authentication ([PLAIN]) supported by server: [SCRAM-SHA-1]"},
       FailureClass::permanent},
      {"unencrypted_refused",
       {errc::unencrypted_refused, "server does not offer STARTTLS; refusing"},
       FailureClass::permanent},
      {"certificate_refused",
       {errc::tls_failed,
        "TLS handshake failed: certificate verify failed: unable to get local issuer certificate"},
       FailureClass::permanent},
      {"bad_address",
       {errc::invalid_jid, "invalid account address \"a b@h\""},
       FailureClass::permanent},
      {"empty_password", {errc::empty_password, "empty password for a@h"}, FailureClass::permanent},
      {"stream_conflict", {errc::stream_error, "stream error: conflict"}, FailureClass::permanent},
      // Transient: the server may take the next attempt.
      {"sasl_temporary",
       {errc::auth_failure, "auth failure: temporary-auth-failure"},
       FailureClass::transient},
      {"sasl_aborted", {errc::auth_failure, "auth failure: aborted"}, FailureClass::transient},
      {"sasl_unexpected_answer",
       {errc::auth_failure, "auth failure: unexpected <iq>"},
       FailureClass::transient},
      // A condition that merely starts like a permanent one is not one.
      {"sasl_lookalike",
       {errc::auth_failure, "auth failure: not-authorized-yet"},
       FailureClass::transient},
      {"stream_system_shutdown",
       {errc::stream_error, "stream error: system-shutdown"},
       FailureClass::transient},
      {"stream_conflict_lookalike",
       {errc::stream_error, "stream error: conflicting"},
       FailureClass::transient},
      {"conflict_in_other_text",
       {errc::end_of_stream, "NextStart conflict"},
       FailureClass::transient},
      {"tls_protocol_error",
       {errc::tls_failed, "TLS handshake failed: protocol error"},
       FailureClass::transient},
      {"tls_record_error",
       {errc::tls_failed, "NextStart TLS record error"},
       FailureClass::transient},
      {"starttls_refused",
       {errc::starttls_failed, "STARTTLS failed: refused by server"},
       FailureClass::transient},
      {"bind_failure",
       {errc::bind_failure, "bind failure: resource-constraint"},
       FailureClass::transient},
      {"connect_timeout",
       {errc::connect_timeout, "connect to h:5222 timed out"},
       FailureClass::transient},
      {"setup_timeout", {errc::setup_timeout, "session set-up timed out"}, FailureClass::transient},
      {"server_closed",
       {errc::end_of_stream, "NextStart stream closed by server"},
       FailureClass::transient},
      {"xml_error", {errc::xml_error, "NextStart not well-formed"}, FailureClass::transient},
      {"connection_refused",
       {refused, "connect to h:5222: Connection refused"},
       FailureClass::transient},
      {"connection_reset", {reset, "NextStart Connection reset by peer"}, FailureClass::transient},
      // A system error whose number equals a permanent xmpp code is still a system error.
      {"system_code_same_number",
       {std::error_code(static_cast<int>(errc::no_matching_auth), std::system_category()), "x"},
       FailureClass::transient},
  };
}

class Classify : public testing::TestWithParam<FailureCase> {};

TEST_P(Classify, PermanentOrTransient) {
  const FailureCase& c = GetParam();
  EXPECT_EQ(services::classifyFailure(c.error), c.expected) << c.error.text;
}

INSTANTIATE_TEST_SUITE_P(Failures, Classify, testing::ValuesIn(failureCases()),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Backoff, BoundDoublesUpToTheCap) {
  const struct {
    unsigned failures;
    std::int64_t max_delay;
    std::int64_t bound_seconds;
  } cases[] = {
      {0, 60, 1},
      {1, 60, 2},
      {2, 60, 4},
      {5, 60, 32},
      {6, 60, 60},
      {7, 60, 60},
      {40, 60, 60},
      {~0u, 60, 60},
      {0, 1, 1},
      {3, 1, 1},
      {3, 5, 5},
      {2, 5, 4},
      {16, 86400, 65536},
      {17, 86400, 86400},
      {63, 86400, 86400},
      {64, 86400, 86400},
      {1000, 86400, 86400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::backoffBoundNs(c.failures, c.max_delay), c.bound_seconds * kSecond)
        << "failures " << c.failures << ", cap " << c.max_delay;
  }
}

TEST(Backoff, DrawsSpreadOverTheWholeBound) {
  // Full jitter: every draw within [0, bound), and a thousand draws cover
  // both ends of it (a draw stuck at 0, at the bound, or at whole seconds
  // would show).
  for (unsigned failures : {0u, 3u, 10u}) {
    const std::int64_t bound = services::backoffBoundNs(failures, 60);
    std::int64_t low = bound, high = 0;
    std::set<std::int64_t> distinct;
    for (int i = 0; i < 1000; ++i) {
      const std::int64_t d = services::drawBackoffNs(failures, 60);
      ASSERT_GE(d, 0);
      ASSERT_LT(d, bound);
      low = std::min(low, d);
      high = std::max(high, d);
      distinct.insert(d % kSecond);
    }
    EXPECT_LT(low, bound / 10) << failures;
    EXPECT_GT(high, bound - bound / 10) << failures;
    EXPECT_GT(distinct.size(), 900u) << "draws are not in nanoseconds";
  }
}

TEST(Backoff, FailuresCountUntilASessionStaysUp) {
  unsigned k = 0;
  for (int i = 0; i < 4; ++i) k = services::failuresAfterAttempt(k);
  EXPECT_EQ(k, 4u);
  // A session that ends before it was stable counts as one more failure:
  // a server that drops every session at once is backed off from.
  EXPECT_EQ(services::failuresAfterSession(k, 59s), 5u);
  EXPECT_EQ(services::failuresAfterSession(k, 59999ms), 5u);
  EXPECT_EQ(services::failuresAfterSession(0, 1ms), 1u);
  // From 60 s up the run of failures starts again.
  EXPECT_EQ(services::failuresAfterSession(k, 60s), 0u);
  EXPECT_EQ(services::failuresAfterSession(k, 3600s), 0u);
  EXPECT_EQ(services::failuresAfterSession(~0u, 60s), 0u);
  // Never wraps round to a short back-off.
  EXPECT_EQ(services::failuresAfterAttempt(~0u), ~0u);
  EXPECT_EQ(services::failuresAfterSession(~0u, 1s), ~0u);
}

TEST(LoginRate, FirstAttemptOffsetsAndSlotInterval) {
  const struct {
    std::uint64_t index;
    std::int64_t rate;
    std::int64_t offset;
  } cases[] = {
      {0, 1, 0},
      {1, 1, kSecond},
      {7, 1000, 7'000'000},
      {3, 3, kSecond},  // no rounding adds up: 3 / 3 s exactly
      {1, 3, 333'333'333},
      {2, 3, 666'666'666},
      {99'999, 100'000, 999'990'000},
      {1'000'000, 7, 142'857'142'857'142},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::firstAttemptOffsetNs(c.index, c.rate), c.offset)
        << c.index << " at " << c.rate;
  }
  EXPECT_EQ(services::slotIntervalNs(1000, 1), 1'000'000);
  EXPECT_EQ(services::slotIntervalNs(1000, 4), 4'000'000);  // each of 4 shards takes every 4th slot
  EXPECT_EQ(services::slotIntervalNs(100000, 1), 10'000);
  EXPECT_EQ(services::slotIntervalNs(1, 0), kSecond);
}

TEST(LoginRate, SlotsAtMaxOfNowAndNextFree) {
  services::LoginSlots slots(1000, 10);
  const struct {
    std::int64_t now;
    std::int64_t slot;
  } takes[] = {
      {0, 1000},                   // before the first free slot: queued behind the first attempts
      {0, 1010},    {1005, 1020},  // now is earlier than the next free slot
      {5000, 5000},                // idle for a while: at once
      {5000, 5010}, {5011, 5020}, {9000, 9000},
  };
  for (const auto& t : takes) EXPECT_EQ(slots.take(t.now), t.slot) << "now " << t.now;
}

TEST(LoginRate, ConcurrentTakersGetDistinctEvenlySpacedSlots) {
  services::LoginSlots slots(0, 1000);
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::vector<std::int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(slots.take(0));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::int64_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(all[i], static_cast<std::int64_t>(i) * 1000) << i;
}

}  // namespace
