// Address lookups of the servers the displays connect to, kept for the life of the process.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace fleetsim::xmpp {

// Looks host:port up now, on the calling thread, and keeps the outcome for
// every later connect to it. A fleet start-up calls it once per server from
// its idle main thread, so that no event loop waits for a lookup and Asio
// starts no resolver thread; a failed lookup is kept out of the cache, and
// each display's connect then reports it.
std::error_code resolve_ahead(const std::string& host, std::uint16_t port);

// The endpoints of host:port: from the cache, or else from the one lookup of
// host:port in flight, which the first caller starts and every later caller
// waits for on its own executor `own`. A failed lookup is not kept; each of
// its waiters then tries again. Thread-safe.
asio::awaitable<std::error_code> resolve_cached(asio::any_io_executor own, const std::string& host,
                                                std::uint16_t port,
                                                asio::ip::tcp::resolver::results_type& endpoints);

}  // namespace fleetsim::xmpp
