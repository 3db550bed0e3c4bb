// A fixed pool of event-loop threads, one io_context each.
#include "support/event_loops.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "support/logger.hpp"

namespace fleetsim::support {

namespace {

// Before the loop has any work: a loop that cannot be placed as asked ends
// the process at start rather than running somewhere else unnoticed.
void pin(std::thread& thread, int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  const int error = ::pthread_setaffinity_np(thread.native_handle(), sizeof one, &one);
  if (error != 0) {
    fatal("cannot run an event loop on CPU " + std::to_string(cpu) + ": " + std::strerror(error));
  }
}

}  // namespace

EventLoopPool::EventLoopPool(std::size_t threads, const std::vector<int>& cpus) {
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
    if (!cpus.empty()) pin(threads_.back(), cpus[(threads_.size() - 1) % cpus.size()]);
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
