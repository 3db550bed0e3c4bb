// The traffic log: every write and every read of a stream, one block each.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/logger.hpp"

namespace fleetsim::xmpp {

// Receives whole blocks; empty means standard output (support::write_stdout).
using TrafficSink = std::function<void(std::string_view block)>;

// "SEND:\n" or "RECV:\n", the bytes, and an empty line.
std::string traffic_block(std::string_view direction, std::string_view bytes);
void append_traffic_block(std::string& out, std::string_view direction, std::string_view bytes);

// Whether blocks bound for standard output are written at all (TRAFFIC_LOG).
// Process-wide; set before the displays start. A sink of one's own always
// receives its blocks.
void set_stdout_traffic(bool on);
bool stdout_traffic();

// Blocks are handed to the sink whole, so the blocks of different displays
// and tasks never mix inside a block (the sink takes a lock per block). On
// standard output the log counts as its connection's share of the buffer.
class TrafficLog {
 public:
  explicit TrafficLog(TrafficSink sink = {})
      : sink_(std::move(sink)), share_(sink_ ? nullptr : support::new_output_share()) {}
  void sent(std::string_view bytes) const {
    if (wanted()) emit("SEND", bytes);
  }
  void received(std::string_view bytes) const {
    if (wanted()) emit("RECV", bytes);
  }
  // Whether the connection should stop reading until standard output has
  // written more (support::output_full_for); never with a sink of its own.
  bool full() const { return share_ && support::output_full_for(*share_); }

 private:
  bool wanted() const { return sink_ || stdout_traffic(); }
  void emit(std::string_view direction, std::string_view bytes) const;
  TrafficSink sink_;
  std::shared_ptr<support::OutputShare> share_;
};

}  // namespace fleetsim::xmpp
