// Fuzz target: the XML stream parser fed arbitrary bytes at arbitrary split points, with restarts.
//
// Input layout: byte 0 holds the number of plan bytes (low 5 bits) and
// whether the bytes left after the plan go in byte by byte (bit 7). Each plan
// byte cuts the next chunk of the stream: length (low 7 bits) + 1, and bit 7
// restarts the stream (StreamParser::reset) before that chunk. The rest is
// the stream's bytes.
//
// Checks: the events and the failure do not depend on where the bytes were
// split (each stretch between restarts is also parsed in one piece by a fresh
// parser and compared); the same chunks give the same events, failure and
// error text with the reader of plain stanzas as with expat alone (chunks
// that start between two stanzas are what that reader takes; the two
// streams take turns on one thread, so they also trade pooled expat
// parsers, as a loop's displays do); events come in stream order; no element is nested
// deeper than the limit; every element, written back with to_xml and parsed
// again, comes back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/stream_parser.hpp"

namespace {

using fleetsim::fuzz::same_element;
using fleetsim::xmpp::Element;
using fleetsim::xmpp::StreamEvent;
using fleetsim::xmpp::StreamParser;

struct Outcome {
  std::vector<StreamEvent> events;
  bool failed = false;
  bool finished_ok = false;
};

void drain(StreamParser& p, Outcome& out) {
  while (p.has_event()) out.events.push_back(p.pop_event());
}

bool same_events(const Outcome& a, const Outcome& b) {
  if (a.events.size() != b.events.size()) return false;
  for (std::size_t i = 0; i < a.events.size(); ++i) {
    if (a.events[i].kind != b.events[i].kind) return false;
    if (!same_element(a.events[i].element, b.events[i].element)) return false;
  }
  return true;
}

// Round trip is only exact for what to_xml can express: prefixed attributes
// other than xml:* lose their namespace declaration in the element model; an
// element in no namespace inside one that has a namespace reads as "inherits"
// (there is no xmlns='' in the model); and a carriage return in character
// data is written raw, which XML line-end handling turns into a line feed on
// reading; and an element in the XML namespace. None of these occurs in what
// fleetsim itself writes.
bool round_trippable(const Element& e, std::string_view parent_ns = {}) {
  if (e.ns.empty() && !parent_ns.empty()) return false;
  // An element in the XML namespace (<xml:x/>) cannot be written with a
  // default namespace declaration, which is all to_xml writes.
  if (e.ns == "http://www.w3.org/XML/1998/namespace") return false;
  for (const auto& [name, value] : e.attributes) {
    if (name.find(':') != std::string::npos && name.rfind("xml:", 0) != 0) return false;
  }
  if (e.text.find('\r') != std::string::npos) return false;
  for (const auto& c : e.children) {
    if (!round_trippable(c, e.ns)) return false;
  }
  return true;
}

void check_round_trip(const Element& e) {
  if (!round_trippable(e)) return;
  // Written with no parent namespace so that every namespace is explicit,
  // and read back inside a stream without a default namespace.
  const std::string xml = fleetsim::xmpp::to_xml(e, "");
  StreamParser again;
  again.feed("<s:stream xmlns:s='http://etherx.jabber.org/streams'>");
  const bool ok = again.feed(xml);
  FUZZ_CHECK(ok, "element written by to_xml does not parse: " + again.error() + ": " + xml);
  FUZZ_CHECK(again.has_event(), xml);
  again.pop_event();  // the stream header
  FUZZ_CHECK(again.has_event(), "no element parsed back from " + xml);
  StreamEvent back = again.pop_event();
  FUZZ_CHECK(back.kind == StreamEvent::Kind::element, xml);
  FUZZ_CHECK(same_element(back.element, e), "round trip changed the element: " + xml);
  FUZZ_CHECK(!again.has_event(), xml);
}

void check_order(const Outcome& o, int max_depth) {
  bool open = false, closed = false;
  for (const auto& ev : o.events) {
    FUZZ_CHECK(!closed, "event after the stream close");
    switch (ev.kind) {
      case StreamEvent::Kind::stream_open:
        FUZZ_CHECK(!open, "second stream header in one stream");
        FUZZ_CHECK(ev.element.name == "stream" && ev.element.ns == fleetsim::xmpp::kStreamNamespace,
                   ev.element.name);
        FUZZ_CHECK(ev.element.children.empty(), "stream header with children");
        open = true;
        break;
      case StreamEvent::Kind::element:
        FUZZ_CHECK(open, "element before the stream header");
        FUZZ_CHECK(!ev.element.name.empty(), "element without a name");
        FUZZ_CHECK(fleetsim::fuzz::height(ev.element) <= max_depth,
                   "element deeper than the limit");
        break;
      case StreamEvent::Kind::stream_close:
        FUZZ_CHECK(open, "stream close before the header");
        closed = true;
        break;
    }
  }
}

struct Chunk {
  bool restart_before;
  std::string_view bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t plan_size = data[0] & 0x1f;
  const bool tail_bytewise = (data[0] & 0x80) != 0;
  if (size < 1 + plan_size) return 0;
  const std::uint8_t* plan = data + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 1 + plan_size),
                          size - 1 - plan_size);

  std::vector<Chunk> chunks;
  for (std::size_t i = 0; i < plan_size && !stream.empty(); ++i) {
    const std::size_t len = std::min<std::size_t>((plan[i] & 0x7f) + 1, stream.size());
    chunks.push_back({(plan[i] & 0x80) != 0, stream.substr(0, len)});
    stream.remove_prefix(len);
  }
  if (tail_bytewise) {
    for (std::size_t i = 0; i < stream.size(); ++i) chunks.push_back({false, stream.substr(i, 1)});
  } else if (!stream.empty()) {
    chunks.push_back({false, stream});
  }

  // A small depth limit, so that the depth check is reached by short inputs.
  StreamParser::Limits limits;
  limits.max_depth = 6;

  StreamParser split(limits);
  Outcome split_out;
  StreamParser::Limits expat_limits = limits;
  expat_limits.plain_stanzas = false;
  StreamParser expat(expat_limits);
  Outcome expat_out;
  std::string stretch;  // the bytes of the current stream, for the one-piece parse
  auto close_stretch = [&] {
    split_out.finished_ok = split.finish();
    split_out.failed = split.failed();
    drain(split, split_out);
    expat_out.finished_ok = expat.finish();
    expat_out.failed = expat.failed();
    drain(expat, expat_out);
    FUZZ_CHECK(split.error() == expat.error(), "error text differs from expat's alone: '" +
                                                   split.error() + "' vs '" + expat.error() + "'");
    FUZZ_CHECK(
        split_out.failed == expat_out.failed && split_out.finished_ok == expat_out.finished_ok,
        "failure differs from expat's alone");
    FUZZ_CHECK(same_events(split_out, expat_out), "events differ from expat's alone");
    expat_out = Outcome{};
    StreamParser whole(limits);
    Outcome whole_out;
    whole.feed(stretch);
    whole_out.finished_ok = whole.finish();
    whole_out.failed = whole.failed();
    drain(whole, whole_out);
    FUZZ_CHECK(
        split_out.failed == whole_out.failed,
        "failure depends on split points: '" + split.error() + "' vs '" + whole.error() + "'");
    FUZZ_CHECK(split_out.finished_ok == whole_out.finished_ok, "finish depends on split points");
    FUZZ_CHECK(same_events(split_out, whole_out), "events depend on split points");
    check_order(split_out, limits.max_depth);
    for (const auto& ev : split_out.events) {
      if (ev.kind == StreamEvent::Kind::element) check_round_trip(ev.element);
    }
    split_out = Outcome{};
    stretch.clear();
  };

  for (const Chunk& c : chunks) {
    if (c.restart_before) {
      close_stretch();
      split.reset();
      expat.reset();
      FUZZ_CHECK(!split.failed() && !split.has_event() && !split.stream_open(), "reset left state");
    }
    const bool was_failed = split.failed();
    const bool ok = split.feed(c.bytes);
    FUZZ_CHECK(ok == !split.failed(), "feed's result disagrees with failed()");
    FUZZ_CHECK(expat.feed(c.bytes) == ok, "feed's result differs from expat's alone");
    drain(expat, expat_out);
    FUZZ_CHECK(!was_failed || !ok, "a failed stream accepted more bytes");
    if (!was_failed) stretch.append(c.bytes);  // bytes after a failure are refused, not parsed
    drain(split, split_out);
  }
  close_stretch();
  return 0;
}
