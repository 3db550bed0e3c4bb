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

void append_traffic_block(std::string& out, std::string_view direction, std::string_view bytes) {
  out.append(direction).append(":\n").append(bytes).append("\n\n");
}

std::string traffic_block(std::string_view direction, std::string_view bytes) {
  std::string block;
  block.reserve(direction.size() + bytes.size() + 4);
  append_traffic_block(block, direction, bytes);
  return block;
}

// Each block is built in a buffer of the thread's own, which the sink or
// the output copies from: no allocation per block once the buffer has grown.
void TrafficLog::emit(std::string_view direction, std::string_view bytes) const {
  thread_local std::string block;
  block.clear();
  append_traffic_block(block, direction, bytes);
  if (sink_) {
    sink_(block);
  } else {
    support::write_stdout(block, share_);
  }
  // A rare large block (a big stanza) does not stay with the thread.
  if (block.capacity() > (64u << 10)) std::string().swap(block);
}

}  // namespace fleetsim::xmpp
