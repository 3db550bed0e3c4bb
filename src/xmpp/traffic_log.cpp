// The traffic log: every write and every read of a stream, one block each.
#include "xmpp/traffic_log.hpp"

#include "support/logger.hpp"

namespace fleetsim::xmpp {

std::string traffic_block(std::string_view direction, std::string_view bytes) {
  std::string block;
  block.reserve(direction.size() + bytes.size() + 4);
  block.append(direction).append(":\n").append(bytes).append("\n\n");
  return block;
}

void TrafficLog::emit(const std::string& block) const {
  if (sink_) {
    sink_(block);
  } else {
    support::write_stdout(block, share_);
  }
}

}  // namespace fleetsim::xmpp
