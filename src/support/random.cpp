// The process-wide pseudo-random generator and the random delays drawn from it.
#include "support/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "support/logger.hpp"

namespace fleetsim::support {
namespace {

struct Generator {
  std::mutex mutex;
  std::mt19937_64 engine;

  Generator() {
    // The clock alone repeats between runs started together; mix in eight
    // bytes of the kernel's random source so that every run draws afresh.
    std::uint64_t entropy = 0;
    crypto_random_bytes(&entropy, sizeof entropy);
    auto now =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::seed_seq seq{static_cast<std::uint32_t>(now), static_cast<std::uint32_t>(now >> 32),
                      static_cast<std::uint32_t>(entropy),
                      static_cast<std::uint32_t>(entropy >> 32)};
    engine.seed(seq);
  }
};

Generator& generator() {
  static Generator g;
  return g;
}

}  // namespace

void crypto_random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's random source no identifier would be fresh.
      fatal(std::string("cannot read the system's random source: ") + std::strerror(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::int64_t random_below(std::int64_t bound) {
  if (bound < 1) throw std::invalid_argument("random_below: bound must be at least 1");
  Generator& g = generator();
  std::uniform_int_distribution<std::int64_t> dist(0, bound - 1);
  std::lock_guard lock(g.mutex);
  return dist(g.engine);
}

std::int64_t draw_delay(std::int64_t bound_seconds, std::string_view log_prefix) {
  const std::int64_t seconds = random_below(bound_seconds);
  std::string line(log_prefix);
  line += std::to_string(seconds * 1'000'000'000);
  log(line);
  return seconds;
}

asio::awaitable<void> random_delay(std::int64_t bound_seconds, std::string_view log_prefix) {
  const std::int64_t seconds = draw_delay(bound_seconds, log_prefix);
  if (seconds == 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace fleetsim::support
