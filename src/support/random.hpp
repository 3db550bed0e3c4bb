// The process-wide pseudo-random generator and the random delays drawn from it.
#pragma once

#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>

namespace fleetsim::support {

// A whole number uniformly drawn from [0, bound); bound must be at least 1.
// Safe for concurrent callers.
std::int64_t random_below(std::int64_t bound);

// Draws a delay of whole seconds in [0, bound_seconds) and logs `log_prefix`
// followed by the delay in nanoseconds; returns the seconds.
std::int64_t draw_delay(std::int64_t bound_seconds, std::string_view log_prefix);

// draw_delay, then waits that long on the calling coroutine's executor (a
// timer, not a thread sleep).
asio::awaitable<void> random_delay(std::int64_t bound_seconds, std::string_view log_prefix);

// Fills `out` with bytes from the operating system's cryptographic source.
void crypto_random_bytes(void* out, std::size_t size);

}  // namespace fleetsim::support
