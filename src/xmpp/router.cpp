// Dispatch of received stanzas to handlers by element name.
#include "xmpp/router.hpp"

#include <exception>

#include <asio/co_spawn.hpp>

#include "support/logger.hpp"

namespace fleetsim::xmpp {

void Router::handle(std::string element_name, Handler handler) {
  handlers_[std::move(element_name)] = std::move(handler);
}

bool Router::route(const asio::any_io_executor& executor, std::shared_ptr<Sender> sender,
                   Element stanza) const {
  auto it = handlers_.find(stanza.name);
  if (it == handlers_.end()) return false;
  asio::co_spawn(executor, it->second(std::move(sender), std::move(stanza)),
                 [](std::exception_ptr e) {
                   // Handlers report expected failures themselves; an exception
                   // is a bug, logged here once and kept to this one stanza.
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     support::log(std::string("stanza handler failed: ") + ex.what());
                   }
                 });
  return true;
}

}  // namespace fleetsim::xmpp
