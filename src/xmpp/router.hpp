// Dispatch of received stanzas to handlers by element name.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>

#include <asio/any_io_executor.hpp>

#include "xmpp/stanza.hpp"

namespace fleetsim::xmpp {

// What a handler answers through: the client of the display that received the
// stanza. `send` may be called from any thread and by several callers at once.
class Sender {
 public:
  virtual ~Sender() = default;
  // Queues one stanza for the connection; an error when the connection is gone.
  virtual std::error_code send(const Element& stanza) = 0;

  // How many replies the handlers hold for this display while they wait to
  // send them; the handlers count and bound it, the client never reads it.
  // It lives here so that a bound per display needs no table of displays.
  std::atomic<std::uint32_t>& waiting_replies() { return waiting_replies_; }

 private:
  std::atomic<std::uint32_t> waiting_replies_{0};
};

// Handlers are registered before any client exists and only read afterwards,
// so routing needs no lock.
class Router {
 public:
  // Called on `loop`, the event loop of the display that received the
  // stanza, while the client handles what it has read. A handler does its
  // work and returns: what has to wait (a delayed reply) it hands to `loop`
  // itself, keeping only what it needs of the stanza.
  using Handler = std::function<void(const asio::any_io_executor& loop,
                                     std::shared_ptr<Sender> sender, const Element& stanza)>;

  void handle(std::string element_name, Handler handler);

  // Calls the handler registered for the stanza's element name; false when
  // there is none. Call on `loop`.
  bool route(const asio::any_io_executor& loop, std::shared_ptr<Sender> sender,
             const Element& stanza) const;

 private:
  std::unordered_map<std::string, Handler> handlers_;
};

}  // namespace fleetsim::xmpp
