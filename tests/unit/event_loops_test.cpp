// Tests of the event loop's rounds under load (run_loop's batch): what comes
// close together is held to the next round, what comes alone is not, and a
// stop ends a loop that sleeps between rounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "support/event_loops.hpp"

namespace support = fleetsim::support;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A round starts at t0; timers then come due at t0 + 20 ms and t0 + 60 ms.
// The first one comes alone and is handled when due; it starts a round
// within the batch of the one before, so the loop sleeps out the batch and
// the second one waits for the next round. Without batching it fires at its
// own time, 40 ms after the first.
TEST(RunLoop, WhatComesCloseTogetherWaitsForTheNextRound) {
  constexpr auto kBatch = 500ms;
  asio::io_context loop(1);
  asio::steady_timer first(loop), second(loop);
  Clock::time_point t0, first_due, first_fired, second_fired;
  asio::post(loop, [&] {
    t0 = Clock::now();
    first_due = t0 + 20ms;
    first.expires_at(first_due);
    first.async_wait([&](std::error_code) { first_fired = Clock::now(); });
    second.expires_at(t0 + 60ms);
    second.async_wait([&](std::error_code) { second_fired = Clock::now(); });
  });
  support::run_loop(loop, kBatch);

  ASSERT_NE(second_fired, Clock::time_point{});
  EXPECT_GE(second_fired - first_fired, kBatch);
  // Not held back itself (the bound leaves room for a busy machine).
  EXPECT_LT(first_fired - first_due, kBatch / 2);
}

// Posts close together put the loop to sleep between rounds; a stop from
// another thread then ends it although work is still outstanding.
TEST(RunLoop, AStopEndsALoopThatSleepsBetweenRounds) {
  asio::io_context loop(1);
  auto guard = asio::make_work_guard(loop);
  std::atomic<int> handled{0};
  std::thread stopper([&] {
    for (int i = 0; i < 3; ++i) {
      asio::post(loop, [&] { ++handled; });
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);
    loop.stop();
  });
  support::run_loop(loop, 200ms);
  stopper.join();
  EXPECT_TRUE(loop.stopped());
  EXPECT_GE(handled.load(), 1);
}

// Handlers of one loop keep their order across rounds, and a pool's loops
// run what is posted to them.
TEST(EventLoopPool, BatchedLoopsRunEveryPostInOrder) {
  std::atomic<int> done{0};
  std::vector<int> order;
  {
    support::EventLoopPool pool(2, 5ms);
    const asio::any_io_executor loop = pool.next_executor();
    for (int i = 0; i < 200; ++i) {
      asio::post(loop, [&, i] {
        order.push_back(i);
        ++done;
      });
      if (i % 20 == 0) std::this_thread::sleep_for(1ms);
    }
    const auto limit = Clock::now() + 10s;
    while (done.load() < 200 && Clock::now() < limit) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(done.load(), 200);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
}

}  // namespace
