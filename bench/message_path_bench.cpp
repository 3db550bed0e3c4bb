// Micro-benchmark of one command's path through a display: stanza bytes in, reply bytes out.
//
// Each step alone (stream parsing, JSON decoding, response building and
// encoding, reply serialization, the log line), then the whole handler
// (handleMessageAfter with a delay that does not wait, a sender that
// serializes the reply; then with a reply that waits in the loop's queue)
// with the log written to a sink that drops it, so the figures are CPU only,
// without the cost of the write(2) calls.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

#include "command_stanza.hpp"
#include "services/xmppService/commands.hpp"
#include "support/logger.hpp"
#include "support/uuid.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/stream_parser.hpp"
#include "xmpp/traffic_log.hpp"

namespace {

namespace svc = fleetsim::services;
namespace xmpp = fleetsim::xmpp;

using fleetsim::bench::body_of;
using fleetsim::bench::kHeader;
using fleetsim::bench::kStanza;

xmpp::Element parsed_stanza() {
  xmpp::StreamParser parser;
  parser.feed(kHeader);
  parser.feed(kStanza);
  xmpp::Element e;
  while (parser.has_event()) {
    auto ev = parser.pop_event();
    if (ev.kind == xmpp::StreamEvent::Kind::element) e = std::move(ev.element);
  }
  return e;
}

class DiscardingSender : public xmpp::Sender {
 public:
  std::error_code send(const xmpp::Element& stanza) override {
    std::string xml = xmpp::to_xml(stanza);
    bytes_ += xml.size();
    benchmark::DoNotOptimize(xml.data());
    return {};
  }
  std::size_t bytes_ = 0;
};

void no_wait(std::int64_t, std::string_view, svc::WaitingReply reply) { reply.send(); }

struct QuietLog {
  QuietLog() {
    fleetsim::support::set_log_sink([](std::string_view) {});
    fleetsim::support::set_stdout_sink([](std::string_view) {});
  }
  ~QuietLog() {
    fleetsim::support::set_log_sink({});
    fleetsim::support::set_stdout_sink({});
  }
};

// A parser past the server's stream header, ready for stanzas.
void open_stream(xmpp::StreamParser& parser) {
  parser.feed(kHeader);
  while (parser.has_event()) parser.pop_event();
}

// Arg 1: stanzas of the plain form read without expat, as by default; 0:
// every stanza through expat.
void BM_ParseStanza(benchmark::State& state) {
  xmpp::StreamParser::Limits limits;
  limits.plain_stanzas = state.range(0) != 0;
  xmpp::StreamParser parser(limits);
  open_stream(parser);
  for (auto _ : state) {
    parser.feed(kStanza);
    auto ev = parser.pop_event();
    benchmark::DoNotOptimize(ev.element.name.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStanza.size()));
}
BENCHMARK(BM_ParseStanza)->Arg(0)->Arg(1);

// The same with a server header of `range(0)` bytes (padded in an
// attribute): a stream between stanzas keeps no parser, so each stanza is
// parsed by a parser that is primed for the stream first.
void BM_ParseStanzaAfterHeaderOf(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string header(kHeader.substr(0, kHeader.size() - 1));
  header +=
      " pad='" + std::string(size > header.size() + 8 ? size - header.size() - 8 : 0, 'p') + "'>";
  xmpp::StreamParser parser;
  parser.feed(header);
  while (parser.has_event()) parser.pop_event();
  for (auto _ : state) {
    parser.feed(kStanza);
    auto ev = parser.pop_event();
    benchmark::DoNotOptimize(ev.element.name.data());
  }
  state.counters["header_bytes"] = static_cast<double>(header.size());
}
BENCHMARK(BM_ParseStanzaAfterHeaderOf)->Arg(0)->Arg(4096)->Arg(60000);

void BM_DecodeCommand(benchmark::State& state) {
  const std::string_view body = body_of(kStanza);
  for (auto _ : state) {
    auto decoded = svc::decodeCommandMessage(body);
    benchmark::DoNotOptimize(decoded.message.Commands.front().Params.PlayerID.data());
  }
}
BENCHMARK(BM_DecodeCommand);

void BM_ResponseFromTemplate(benchmark::State& state) {
  for (auto _ : state) {
    auto r = svc::responseFromTemplate();
    benchmark::DoNotOptimize(r.Responses.data());
  }
}
BENCHMARK(BM_ResponseFromTemplate);

void BM_NewUuid(benchmark::State& state) {
  for (auto _ : state) {
    std::string u = fleetsim::support::new_uuid_v4();
    benchmark::DoNotOptimize(u.data());
  }
}
BENCHMARK(BM_NewUuid);

void BM_EncodeResponse(benchmark::State& state) {
  auto r = svc::responseFromTemplate();
  r.MessageID = fleetsim::support::new_uuid_v4();
  r.Responses.front().UUID = fleetsim::support::new_uuid_v4();
  r.PlayerID = "p4242";
  for (auto _ : state) {
    std::string json = svc::encodeResponse(r);
    benchmark::DoNotOptimize(json.data());
  }
}
BENCHMARK(BM_EncodeResponse);

void BM_SerializeReply(benchmark::State& state) {
  auto r = svc::responseFromTemplate();
  r.PlayerID = "p4242";
  const std::string json = svc::encodeResponse(r);
  for (auto _ : state) {
    xmpp::Element reply("message", std::string(xmpp::kClientNamespace));
    reply.set_attr("to", "bench-control-0@localhost/361101133857437490089477");
    reply.add_child(xmpp::Element("body")).text = json;
    std::string xml = xmpp::to_xml(reply);
    benchmark::DoNotOptimize(xml.data());
  }
}
BENCHMARK(BM_SerializeReply);

void BM_TrafficBlock(benchmark::State& state) {
  for (auto _ : state) {
    std::string block = xmpp::traffic_block("RECV", kStanza);
    benchmark::DoNotOptimize(block.data());
  }
}
BENCHMARK(BM_TrafficBlock);

// A block through a display's traffic log, to a sink that drops it.
void BM_TrafficLogReceived(benchmark::State& state) {
  std::size_t bytes = 0;
  const xmpp::TrafficLog traffic([&bytes](std::string_view block) { bytes += block.size(); });
  for (auto _ : state) traffic.received(kStanza);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_TrafficLogReceived);

void BM_LogLine(benchmark::State& state) {
  QuietLog quiet;
  const std::string line =
      "<display-000042@localhost> received following message: " + std::string(body_of(kStanza));
  for (auto _ : state) fleetsim::support::log(line);
}
BENCHMARK(BM_LogLine);

// Parse, handler (decode, build, encode, two log lines, the delay's log
// line) and reply serialization: the CPU of one command without the socket,
// TLS and the write(2) calls of the logs.
void BM_WholeMessagePath(benchmark::State& state) {
  QuietLog quiet;
  auto sender = std::make_shared<DiscardingSender>();
  xmpp::StreamParser parser;
  open_stream(parser);
  for (auto _ : state) {
    parser.feed(kStanza);
    auto ev = parser.pop_event();
    svc::handleMessageAfter(sender, ev.element, no_wait);
  }
  state.counters["reply_bytes"] = benchmark::Counter(static_cast<double>(sender->bytes_) /
                                                     static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WholeMessagePath);

// The handler alone on an already parsed stanza.
void BM_HandleMessage(benchmark::State& state) {
  QuietLog quiet;
  auto sender = std::make_shared<DiscardingSender>();
  const xmpp::Element stanza = parsed_stanza();
  for (auto _ : state) svc::handleMessageAfter(sender, stanza, no_wait);
}
BENCHMARK(BM_HandleMessage);

// The delay's machinery: the reply waits in the loop's queue for a due time
// that has already passed, as every reply does once its delay ends, with a
// thousand other replies waiting far in the future on the same loop.
void BM_HandleMessageWaiting(benchmark::State& state) {
  QuietLog quiet;
  asio::io_context io(1);
  auto sender = std::make_shared<DiscardingSender>();
  auto idle = std::make_shared<DiscardingSender>();
  const xmpp::Element stanza = parsed_stanza();
  auto wait_until = [&io](svc::ReplyQueue::Clock::time_point due) {
    return [&io, due](std::int64_t, std::string_view, svc::WaitingReply reply) {
      svc::ReplyQueue::of(io.get_executor()).push(due, std::move(reply));
    };
  };
  const svc::ReplyDelay wait_far =
      wait_until(svc::ReplyQueue::Clock::now() + std::chrono::hours(24));
  for (int i = 0; i < 1000; ++i) svc::handleMessageAfter(idle, stanza, wait_far);
  io.poll();
  io.restart();
  const svc::ReplyDelay wait_elapsed = [&io](std::int64_t, std::string_view,
                                             svc::WaitingReply reply) {
    svc::ReplyQueue::of(io.get_executor()).push(svc::ReplyQueue::Clock::now(), std::move(reply));
  };
  for (auto _ : state) {
    svc::handleMessageAfter(sender, stanza, wait_elapsed);
    io.poll();
    io.restart();
  }
  state.counters["reply_bytes"] = benchmark::Counter(static_cast<double>(sender->bytes_) /
                                                     static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HandleMessageWaiting);

}  // namespace

BENCHMARK_MAIN();
