// A fixed pool of event-loop threads, one io_context each.
#include "support/event_loops.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "support/logger.hpp"

namespace fleetsim::support {

void run_loop(asio::io_context& loop, std::chrono::microseconds batch) {
  if (batch <= std::chrono::microseconds::zero()) {
    loop.run();
    return;
  }
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> last_round;  // start of the last round that handled something
  for (;;) {
    // Wait for the next event and handle it, then whatever else is ready.
    if (loop.run_one() == 0) return;  // stopped
    Clock::time_point round = Clock::now();
    loop.poll();
    if (loop.stopped()) return;
    const bool busy = last_round && round - *last_round < batch;
    last_round = round;
    // Events come closer together than `batch`: gather them, one round per
    // `batch`, until a round finds nothing.
    while (busy) {
      std::this_thread::sleep_until(round + batch);
      round = Clock::now();
      if (loop.poll() == 0) break;
      last_round = round;
    }
    if (loop.stopped()) return;
  }
}

EventLoopPool::EventLoopPool(std::size_t threads, std::chrono::microseconds batch) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  loops_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>());
  threads_.reserve(threads);
  for (auto& loop : loops_) {
    threads_.emplace_back([ctx = &loop->context, batch] {
      try {
        run_loop(*ctx, batch);
      } catch (const std::exception& e) {
        // A bug escaped a handler; a loop that stopped would silently strand
        // every display pinned to it, so end the process loudly instead.
        fatal(std::string("event loop stopped by an exception: ") + e.what());
      }
    });
  }
}

EventLoopPool::~EventLoopPool() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

asio::any_io_executor EventLoopPool::next_executor() {
  std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->context.get_executor();
}

void EventLoopPool::stop() {
  for (auto& loop : loops_) {
    loop->guard.reset();
    loop->context.stop();
  }
}

}  // namespace fleetsim::support
