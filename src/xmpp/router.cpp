// Dispatch of received stanzas to handlers by element name.
#include "xmpp/router.hpp"

#include <exception>

#include "support/logger.hpp"

namespace fleetsim::xmpp {

void Router::handle(std::string element_name, Handler handler) {
  handlers_[std::move(element_name)] = std::move(handler);
}

bool Router::route(const asio::any_io_executor& loop, std::shared_ptr<Sender> sender,
                   const Element& stanza) const {
  auto it = handlers_.find(stanza.name);
  if (it == handlers_.end()) return false;
  try {
    it->second(loop, std::move(sender), stanza);
  } catch (const std::exception& ex) {
    // Handlers report expected failures themselves; an exception is a bug,
    // logged here once and kept to this one stanza.
    support::log(std::string("stanza handler failed: ") + ex.what());
  }
  return true;
}

}  // namespace fleetsim::xmpp
