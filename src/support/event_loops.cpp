// A fixed pool of event-loop threads, one io_context each.
#include "support/event_loops.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "support/logger.hpp"

namespace fleetsim::support {

EventLoopPool::EventLoopPool(std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  loops_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>());
  threads_.reserve(threads);
  for (auto& loop : loops_) {
    threads_.emplace_back([ctx = &loop->context] {
      try {
        ctx->run();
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
