// Address lookups of the servers the displays connect to, kept for the life of the process.
#include "xmpp/resolver.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace fleetsim::xmpp {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Address lookups, kept per host:port for the life of the process: a fleet
// connects thousands of displays to the same few servers. One lookup per
// host:port is in flight at a time; the displays that need it meanwhile wait
// for its outcome. Every lookup runs on the event loop of the first one, as
// Asio gives each io_context that resolves a thread of its own.
struct ResolveCache {
  std::mutex mutex;
  std::map<std::string, asio::ip::tcp::resolver::results_type> entries;
  // host:port -> wake-ups of the displays waiting for the lookup in flight
  std::map<std::string, std::vector<std::function<void()>>> in_flight;
  std::optional<asio::any_io_executor> lookup_executor;
  const asio::execution_context* lookup_context = nullptr;  // where lookup_executor runs
};
ResolveCache& resolve_cache() {
  static ResolveCache cache;
  return cache;
}

// Lives in the io_context that runs the lookups and lets the cache forget it
// when that context is destroyed, so that a process whose loops come and go
// (a test, a tool run) does not look up on a loop that no longer exists.
class LookupHost : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LookupHost(asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override {
    ResolveCache& cache = resolve_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.lookup_context == &context()) {
      cache.lookup_executor.reset();
      cache.lookup_context = nullptr;
    }
  }
};

std::string cache_key(const std::string& host, std::uint16_t port) {
  return host + ":" + std::to_string(port);
}

}  // namespace

std::error_code resolve_ahead(const std::string& host, std::uint16_t port) {
  const std::string key = cache_key(host, port);
  ResolveCache& cache = resolve_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.entries.count(key) != 0) return {};
  }
  // A synchronous lookup calls getaddrinfo on this thread: no resolver thread.
  asio::io_context io(1);
  asio::ip::tcp::resolver resolver(io);
  std::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return ec;
  std::lock_guard lock(cache.mutex);
  cache.entries.emplace(key, std::move(results));
  return {};
}

asio::awaitable<std::error_code> resolve_cached(asio::any_io_executor own, const std::string& host,
                                                std::uint16_t port,
                                                asio::ip::tcp::resolver::results_type& endpoints) {
  const std::string key = cache_key(host, port);
  ResolveCache& cache = resolve_cache();
  for (;;) {
    asio::steady_timer lookup_done(own, asio::steady_timer::time_point::max());
    std::optional<asio::any_io_executor> lookup_on;
    {
      std::lock_guard lock(cache.mutex);
      if (auto it = cache.entries.find(key); it != cache.entries.end()) {
        endpoints = it->second;
        co_return std::error_code();
      }
      if (auto it = cache.in_flight.find(key); it != cache.in_flight.end()) {
        // Woken on our own loop; the timer lives in this frame until then.
        it->second.push_back(
            [own, &lookup_done] { asio::post(own, [&lookup_done] { lookup_done.cancel(); }); });
      } else {
        cache.in_flight.emplace(key, std::vector<std::function<void()>>());
        if (!cache.lookup_executor) {
          asio::execution_context& context = asio::query(own, asio::execution::context);
          asio::use_service<LookupHost>(context);
          cache.lookup_executor = own;
          cache.lookup_context = &context;
        }
        lookup_on = cache.lookup_executor;
      }
    }
    if (!lookup_on) {
      // The lookup's outcome is in the cache now, or it failed: then look again.
      co_await lookup_done.async_wait(use_tuple);
      continue;
    }
    asio::ip::tcp::resolver resolver(*lookup_on);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(cache.mutex);
      if (!ec) cache.entries.emplace(key, results);
      waiting = std::move(cache.in_flight[key]);
      cache.in_flight.erase(key);
    }
    for (auto& wake : waiting) wake();
    if (!ec) endpoints = results;
    co_return ec;
  }
}

}  // namespace fleetsim::xmpp
