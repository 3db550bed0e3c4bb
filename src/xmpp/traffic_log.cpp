// The traffic log: every write and every read of a stream, one block each.
#include "xmpp/traffic_log.hpp"

#include "support/logger.hpp"

namespace fleetsim::xmpp {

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
    support::write_stdout(block);
  }
  // A rare large block (a big stanza) does not stay with the thread.
  if (block.capacity() > (64u << 10)) std::string().swap(block);
}

}  // namespace fleetsim::xmpp
