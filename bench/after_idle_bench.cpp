// What a step of a command's path costs when it is the first work after the
// thread slept, as each of a fleet's wake-ups is, against the same step done
// again at once.
//
//   after_idle_bench [--idle-us 2000] [--rounds 400]
//
// On a virtual machine a thread that sleeps a millisecond or more comes back
// to a core whose caches, TLB and branch predictors no longer hold its code
// and data, and the first pass over them costs many times a hot pass (seen
// here: 20 µs for the first TLS record after 5 ms asleep, 1.8 µs for the
// next). A fleet's CPU per reply is set by that first pass, which hot
// micro-benchmarks do not see: this measures each step both ways. Each
// round sleeps --idle-us, then times the step once (after idle) and once
// more right after (hot). Prints the median of each, in µs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command_stanza.hpp"
#include "services/xmppService/commands.hpp"
#include "support/logger.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/stream_parser.hpp"
#include "xmpp/tls13_records.hpp"

namespace {

namespace svc = fleetsim::services;
namespace xmpp = fleetsim::xmpp;
using Clock = std::chrono::steady_clock;

using fleetsim::bench::body_of;
using fleetsim::bench::kHeader;
using fleetsim::bench::kStanza;

class DiscardingSender : public xmpp::Sender {
 public:
  std::error_code send(const xmpp::Element& stanza) override {
    last_ = xmpp::to_xml(stanza);
    return {};
  }
  std::string last_;
};

struct Step {
  const char* name;
  std::function<void()> run;
  std::function<void()> prepare = [] {};  // untimed, before each run
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  long idle_us = 2000;
  long rounds = 400;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--idle-us") == 0) {
      idle_us = std::atol(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = std::atol(argv[i + 1]);
    } else {
      std::fprintf(stderr, "after_idle_bench: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  fleetsim::support::set_log_sink([](std::string_view) {});
  fleetsim::support::set_stdout_sink([](std::string_view) {});

  // A session's records both ways: `ours` seals what a display sends and
  // opens what `peer` (the server's side) seals.
  const std::string client_secret(48, 'c');
  const std::string server_secret(48, 's');
  auto ours = xmpp::Tls13Records::create(0x1302, client_secret, server_secret);
  auto peer = xmpp::Tls13Records::create(0x1302, server_secret, client_secret);
  if (!ours || !peer) {
    std::fprintf(stderr, "after_idle_bench: no TLS records\n");
    return 1;
  }
  auto sender = std::make_shared<DiscardingSender>();
  xmpp::StreamParser parser;
  parser.feed(kHeader);
  while (parser.has_event()) parser.pop_event();
  svc::ReplyDelay no_wait = [](std::int64_t, std::string_view, svc::WaitingReply reply) {
    reply.send();
  };
  std::string sealed_command;
  std::string plain;
  std::string wire;

  // The server's record of the next command, made before the timed part.
  auto next_command = [&] {
    sealed_command.clear();
    peer->seal(kStanza, sealed_command);
  };
  auto parse = [&] {
    parser.feed(kStanza);
    auto ev = parser.pop_event();
    return ev.element;
  };
  auto handle = [&] {
    xmpp::Element e = parse();
    svc::handleMessageAfter(sender, e, no_wait);
  };
  auto seal_reply = [&] {
    wire.clear();
    ours->seal(sender->last_, wire);
  };
  handle();  // a reply for seal_reply to start from

  const std::vector<Step> steps = {
      {"TLS: open a command record",
       [&] {
         plain.clear();
         ours->open(sealed_command, plain);
       },
       next_command},
      {"parse the stanza", [&] { parse(); }},
      {"decode the command JSON", [&] { svc::decodeCommandMessage(body_of(kStanza)); }},
      {"handler with reply serialization", handle},
      {"TLS: seal the reply", seal_reply},
      {"a command's wake: open, parse, handle",
       [&] {
         plain.clear();
         ours->open(sealed_command, plain);
         handle();
       },
       next_command},
      {"a reply's wake: seal", seal_reply},
  };

  std::printf("%-40s %12s %12s  (µs, median of %ld rounds, %ld µs asleep before each)\n", "step",
              "after idle", "hot", rounds, idle_us);
  for (const Step& step : steps) {
    std::vector<double> cold;
    std::vector<double> hot;
    for (long r = 0; r < rounds; ++r) {
      step.prepare();
      std::this_thread::sleep_for(std::chrono::microseconds(idle_us));
      auto t0 = Clock::now();
      step.run();
      auto t1 = Clock::now();
      step.prepare();
      auto t2 = Clock::now();
      step.run();
      auto t3 = Clock::now();
      cold.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      hot.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    }
    std::printf("%-40s %12.2f %12.2f\n", step.name, median(cold), median(hot));
  }
  return 0;
}
