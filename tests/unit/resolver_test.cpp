// Tests of the address-lookup cache the displays' connects share.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "xmpp/resolver.hpp"

namespace xmpp = fleetsim::xmpp;
using asio::ip::tcp;

namespace {

// Each test uses a port of its own: the cache lives as long as the process.
bool holds_only(const tcp::resolver::results_type& endpoints, std::uint16_t port) {
  if (endpoints.empty()) return false;
  for (const auto& e : endpoints) {
    if (e.endpoint() != tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) return false;
  }
  return true;
}

TEST(Resolver, ConcurrentCallersOnTwoLoopsAllGetTheEndpoints) {
  constexpr std::uint16_t kPort = 40101;
  constexpr int kPerLoop = 25;
  asio::io_context first(1), second(1);
  std::atomic<int> good{0}, done{0};
  auto one = [&](asio::any_io_executor own) -> asio::awaitable<void> {
    tcp::resolver::results_type endpoints;
    std::error_code ec = co_await xmpp::resolve_cached(own, "127.0.0.1", kPort, endpoints);
    if (!ec && holds_only(endpoints, kPort)) ++good;
    ++done;
  };
  // All are spawned before either loop runs: the first starts the lookup,
  // the others find it in flight and wait to be woken on their own loop.
  for (int i = 0; i < kPerLoop; ++i) {
    asio::co_spawn(first, one(first.get_executor()), asio::detached);
    asio::co_spawn(second, one(second.get_executor()), asio::detached);
  }
  std::thread other([&] { second.run_for(std::chrono::seconds(20)); });
  first.run_for(std::chrono::seconds(20));
  other.join();
  EXPECT_EQ(done.load(), 2 * kPerLoop);
  EXPECT_EQ(good.load(), 2 * kPerLoop);
}

TEST(Resolver, AResolvedAheadAddressNeedsNoLookupOnTheLoop) {
  constexpr std::uint16_t kPort = 40102;
  ASSERT_FALSE(xmpp::resolve_ahead("127.0.0.1", kPort));
  asio::io_context io(1);
  bool finished = false;
  tcp::resolver::results_type endpoints;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(
            co_await xmpp::resolve_cached(io.get_executor(), "127.0.0.1", kPort, endpoints));
        finished = true;
      },
      asio::detached);
  // Served from the cache, the call completes within the first poll, with
  // no resolver thread to wait for.
  io.poll();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(holds_only(endpoints, kPort));
  // A second ahead-lookup of the same address is a cache hit.
  EXPECT_FALSE(xmpp::resolve_ahead("127.0.0.1", kPort));
}

}  // namespace
