// Memory of replies waiting out their delay: bytes per waiting reply, and the peak for large
// bodies.
//
// Runs the real handler (handleMessage, with its random delay drawn from a
// bound of 10^6 s so that nothing is answered while we measure) on one event
// loop, on stanzas built as the stream parser hands them over, with the log
// written to a sink that drops it. Prints, as JSON:
//   - "waiting": RSS and malloc'd bytes per waiting reply, for N typical
//     commands (default 100,000) waiting at once;
//   - "large_bodies": peak RSS while twenty bodies of about 1 MB, each a list
//     of 330,000 empty commands, wait at once (each stanza is made just before
//     it is handed over and dropped by the handler, as the reader does).
// Usage: waiting_replies_bench [N]      (N waiting replies; 0 skips that part)
//        waiting_replies_bench 0         (the large bodies alone, from a clean process)
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "config/config.hpp"
#include "services/xmppService/commands.hpp"
#include "support/logger.hpp"
#include "xmpp/stanza.hpp"

namespace {

namespace svc = fleetsim::services;
namespace xmpp = fleetsim::xmpp;

class CountingSender : public xmpp::Sender {
 public:
  std::error_code send(const xmpp::Element&) override {
    ++sent_;
    return {};
  }
  std::size_t sent_ = 0;
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// In the heap and in blocks of their own (a large vector is mapped apart).
std::size_t malloc_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

xmpp::Element stanza(const std::string& body) {
  xmpp::Element m("message", std::string(xmpp::kClientNamespace));
  m.set_attr("xml:lang", "en");
  m.set_attr("to", "display-000042@localhost/fleetsim");
  m.set_attr("from", "bench-control-0@localhost/361101133857437490089477");
  m.set_attr("type", "normal");
  m.add_child(xmpp::Element("body")).text = body;
  return m;
}

std::string typical_body(long i) {
  return "{\"api_version\":1,\"message_id\":\"bench-" + std::to_string(i) +
         "\",\"commands\":[{\"params\":{\"message\":\"status\",\"player_id\":\"p" +
         std::to_string(i) + "\"},\"uuid\":\"bench-uuid-" + std::to_string(i) +
         "\",\"name\":\"status\"}]}";
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  fleetsim::support::set_log_sink([](std::string_view) {});
  fleetsim::config::AppConfig.GeneralOptions.CommandReplyDelay = 1000000;

  // Several displays, so that a limit per display does not drop any of them.
  std::vector<std::shared_ptr<CountingSender>> senders;
  for (int d = 0; d < 20; ++d) senders.push_back(std::make_shared<CountingSender>());

  asio::io_context io(1);
  // Warm up the template, the random generator and the allocator's arenas.
  svc::handleMessage(io.get_executor(), senders[0], stanza(typical_body(0)));
  io.poll();
  malloc_trim(0);
  const long rss_before = status_kib("VmRSS");
  const std::size_t heap_before = malloc_in_use();
  for (long i = 1; i <= n; ++i) {  // n == 0: the large bodies alone
    auto& s = senders[static_cast<std::size_t>(i) % senders.size()];
    svc::handleMessage(io.get_executor(), s, stanza(typical_body(i)));
    if (i % 1000 == 0) io.poll();
  }
  io.poll();
  const long rss_after = status_kib("VmRSS");
  const std::size_t heap_after = malloc_in_use();
  std::size_t sent = 0;
  for (auto& s : senders) sent += s->sent_;

  // Twenty bodies of empty commands, in a fresh event loop of their own.
  std::string big = "{\"commands\":[";
  for (int i = 0; i < 330000; ++i) big += i ? ",{}" : "{}";
  big += "]}";
  asio::io_context io2(1);
  const long hwm_before = status_kib("VmHWM");
  const long rss_before_big = status_kib("VmRSS");
  for (int i = 0; i < 20; ++i) {
    svc::handleMessage(io2.get_executor(), senders[static_cast<std::size_t>(i)], stanza(big));
    io2.poll();
  }
  const long rss_big = status_kib("VmRSS");
  const long hwm_big = status_kib("VmHWM");

  std::printf(
      "{\"waiting\": {\"replies\": %ld, \"answered_early\": %zu, \"rss_kib_before\": %ld, "
      "\"rss_kib_after\": %ld, "
      "\"rss_bytes_per_reply\": %.0f, \"malloc_bytes_per_reply\": %.0f},\n"
      " \"large_bodies\": {\"bodies\": 20, \"body_bytes\": %zu, \"rss_kib_before\": %ld, "
      "\"rss_kib_while_waiting\": %ld, \"peak_rss_kib_before\": %ld, \"peak_rss_kib\": %ld}}\n",
      n, sent, rss_before, rss_after,
      n ? static_cast<double>(rss_after - rss_before) * 1024.0 / static_cast<double>(n) : 0.0,
      n ? (static_cast<double>(heap_after) - static_cast<double>(heap_before)) /
              static_cast<double>(n)
        : 0.0,
      big.size(), rss_before_big, rss_big, hwm_before, hwm_big);
  // The waiting replies are dropped with their event loops, unanswered.
  std::fflush(stdout);
  std::_Exit(0);
}
