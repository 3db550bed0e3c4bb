// A fixed pool of event-loop threads, one io_context each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace fleetsim::support {

// Runs `loop` until it is stopped, as io_context::run does, but in rounds
// when events come close together: once a round of handlers starts within
// `batch` of the one before, the loop sleeps out the rest of `batch` from the
// round's start before it looks for the next events, and handles everything
// that arrived meanwhile (socket input, due timers, posts) in one round. Under
// load that is one wake-up per `batch` instead of one per event, for at most
// `batch` of lateness per event; an event that comes alone is handled at once
// and costs no extra wake-up, and a round that itself lasts `batch` is
// followed by the next without a sleep. It goes back to waiting for the next
// event as soon as a round finds nothing to do. `batch` zero: io_context::run.
// A stop takes effect at the end of the current sleep.
void run_loop(asio::io_context& loop, std::chrono::microseconds batch);

// Each display is pinned to one loop for its whole life, so its own state
// needs no lock; cross-thread calls are posts to that loop's executor.
class EventLoopPool {
 public:
  // `threads` 0 means the hardware threads (at least 1); each loop runs
  // with run_loop's `batch`.
  explicit EventLoopPool(std::size_t threads = 0,
                         std::chrono::microseconds batch = std::chrono::microseconds::zero());
  ~EventLoopPool();  // stops the loops and joins their threads
  EventLoopPool(const EventLoopPool&) = delete;
  EventLoopPool& operator=(const EventLoopPool&) = delete;

  // The next loop's executor, round robin. Thread-safe.
  asio::any_io_executor next_executor();
  void stop();

 private:
  struct Loop {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace fleetsim::support
