// A fixed pool of event-loop threads, one io_context each.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace fleetsim::support {

// Each display is pinned to one loop for its whole life, so its own state
// needs no lock; cross-thread calls are posts to that loop's executor.
class EventLoopPool {
 public:
  // `threads` 0 means the hardware threads (at least 1).
  explicit EventLoopPool(std::size_t threads = 0);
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
