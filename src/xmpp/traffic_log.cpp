// The traffic log: every write and every read of a stream, one block each.
#include "xmpp/traffic_log.hpp"

#include <atomic>

#include "support/logger.hpp"

namespace fleetsim::xmpp {
namespace {

std::atomic<bool> stdout_traffic_on{true};

}  // namespace

void set_stdout_traffic(bool on) { stdout_traffic_on.store(on, std::memory_order_relaxed); }

bool stdout_traffic() { return stdout_traffic_on.load(std::memory_order_relaxed); }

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
