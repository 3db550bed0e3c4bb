// The traffic log: every write and every read of a stream, one block each.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace fleetsim::xmpp {

// Receives whole blocks; empty means standard output (support::write_stdout).
using TrafficSink = std::function<void(std::string_view block)>;

// "SEND:\n" or "RECV:\n", the bytes, and an empty line.
std::string traffic_block(std::string_view direction, std::string_view bytes);
void append_traffic_block(std::string& out, std::string_view direction, std::string_view bytes);

// Blocks are handed to the sink whole, so the blocks of different displays
// and tasks never mix inside a block (the sink takes a lock per block).
class TrafficLog {
 public:
  explicit TrafficLog(TrafficSink sink = {}) : sink_(std::move(sink)) {}
  void sent(std::string_view bytes) const { emit("SEND", bytes); }
  void received(std::string_view bytes) const { emit("RECV", bytes); }

 private:
  void emit(std::string_view direction, std::string_view bytes) const;
  TrafficSink sink_;
};

}  // namespace fleetsim::xmpp
