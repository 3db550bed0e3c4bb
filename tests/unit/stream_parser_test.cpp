// The stream parser: a recorded session fed at every split point, restrictions and limits.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/case_print.hpp"
#include "xmpp/session.hpp"
#include "xmpp/stream_parser.hpp"

namespace fleetsim::xmpp {
namespace {

// What a server sends in one stream after authentication, as recorded from Prosody.
const std::string kRecorded =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xml:lang='en' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='7f1c' from='localhost' version='1.0'>"
    "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><required/></bind>"
    "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'><optional/></session></stream:features>\n"
    "<iq type='result' id='1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
    "<jid>display1@localhost/abc</jid></bind></iq>"
    "<message from='control@localhost/x' to='display1@localhost/abc' type='chat' xml:lang='en'>"
    "<body>{&quot;a&quot;:1} &amp; &#x263A; &lt;b&gt;</body></message>"
    " <x:thing xmlns:x='urn:example' x:attr='v'/>"
    "</stream:stream>";

// The events as one comparable text, so a split anywhere must give the same result.
std::string describe(StreamParser& p) {
  // Popping drains the queue, so the results of successive calls can be joined: each event shows
  // up once, however the feeds were cut.
  std::string out;
  while (p.has_event()) {
    StreamEvent e = p.pop_event();
    switch (e.kind) {
      case StreamEvent::Kind::stream_open:
        // An attribute the header lacks reads as empty, so a header with neither id nor xml:lang
        // gives "open", two blanks and the line end.
        out += "open " + std::string(e.element.attr("id")) + " " +
               std::string(e.element.attr("xml:lang")) + "\n";
        break;
      case StreamEvent::Kind::element:
        // The namespace in braces is the parsed one. The second argument is the namespace taken as
        // already in force, so a jabber:client stanza is written without xmlns while the features
        // element gets one.
        out += "{" + e.element.ns + "}" + to_xml(e.element, "jabber:client") + "\n";
        break;
      case StreamEvent::Kind::stream_close: out += "close\n"; break;
    }
  }
  return out;
}

// The parsed form, not the bytes sent: &quot; comes back as a plain quote and &#x263A; as the
// three UTF-8 bytes of that character. x:thing has lost its prefix to an xmlns of its own, while
// x:attr keeps its prefixed name. The blanks and the newline between stanzas leave no event.
const std::string kExpected =
    "open 7f1c en\n"
    "{http://etherx.jabber.org/streams}<features xmlns=\"http://etherx.jabber.org/streams\">"
    "<bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"><required/></bind>"
    "<session xmlns=\"urn:ietf:params:xml:ns:xmpp-session\"><optional/></session></features>\n"
    "{jabber:client}<iq type=\"result\" id=\"1\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\">"
    "<jid>display1@localhost/abc</jid></bind></iq>\n"
    "{jabber:client}<message from=\"control@localhost/x\" to=\"display1@localhost/abc\" "
    "type=\"chat\" "
    "xml:lang=\"en\"><body>{\"a\":1} &amp; \xE2\x98\xBA &lt;b&gt;</body></message>\n"
    "{urn:example}<thing xmlns=\"urn:example\" x:attr=\"v\"/>\n"
    "close\n";

TEST(StreamParser, WholeSession) {
  StreamParser p;
  ASSERT_TRUE(p.feed(kRecorded)) << p.error();
  EXPECT_EQ(describe(p), kExpected);
  // The end of input is fine here because the stream's closing tag has been read; inside an open
  // stream finish() fails.
  EXPECT_TRUE(p.finish());
}

TEST(StreamParser, EverySplitPointGivesTheSameEvents) {
  // From 1 to size - 1, so neither part is empty. The cuts fall inside tags, attribute values and
  // references such as &#x263A; as well as between stanzas.
  for (std::size_t cut = 1; cut < kRecorded.size(); ++cut) {
    StreamParser p;
    std::string got;
    ASSERT_TRUE(p.feed(std::string_view(kRecorded).substr(0, cut))) << cut << ": " << p.error();
    // Read between the two feeds too, so that events are also taken while an element is still half
    // built.
    got += describe(p);
    ASSERT_TRUE(p.feed(std::string_view(kRecorded).substr(cut))) << cut << ": " << p.error();
    got += describe(p);
    ASSERT_EQ(got, kExpected) << "split at " << cut;
  }
}

TEST(StreamParser, ByteByByte) {
  StreamParser p;
  std::string got;
  for (char ch : kRecorded) {
    // The view points at the loop's own variable, which holds another byte in the next round: a
    // parser that kept the view instead of the byte would go wrong here.
    ASSERT_TRUE(p.feed(std::string_view(&ch, 1))) << p.error();
    got += describe(p);
  }
  EXPECT_EQ(got, kExpected);
}

TEST(StreamParser, ResetStartsANewStream) {
  StreamParser p;
  // The header takes 161 bytes, so 200 bytes end inside the start tag of the features' bind. An
  // unread open event and a half-built element are thus pending at reset(); if either survived,
  // the events compared below would differ.
  ASSERT_TRUE(p.feed(std::string_view(kRecorded).substr(0, 200)));
  p.reset();
  ASSERT_TRUE(p.feed(kRecorded)) << p.error();
  EXPECT_EQ(describe(p), kExpected);
}

struct RefusedCase {
  const char* name;
  std::string bytes;  // after (or instead of) a stream header
  std::string error;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name, c.bytes);
}

// Left open, so that whatever is appended is read inside the stream, with jabber:client as its
// default namespace.
const std::string kHeader =
    "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";

class StreamParserRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(StreamParserRefuses, WithItsErrorText) {
  const RefusedCase& tc = GetParam();
  // At most 100 bytes and three levels for each element. The header has a separate bound of 65536
  // bytes, as the error texts of the header cases show.
  StreamParser p(StreamParser::Limits{100, 3});
  EXPECT_FALSE(p.feed(tc.bytes));
  EXPECT_EQ(p.error(), tc.error);
  EXPECT_FALSE(p.feed("<more/>"));  // a failed stream stays failed
}

// Levels count from the stanza, so in too_deep <d> is the fourth. too_big_complete has 3 + 100 + 4
// = 107 bytes; too_big_open has no end tag, so the limit must act while the element is still
// growing. In billion_laughs the DOCTYPE itself is refused, before an entity could be expanded.
// Blanks before the header count towards its size: 65500 and the 85 bytes of kHeader make 65585,
// over 65536.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamParserRefuses,
    ::testing::Values(
        RefusedCase{"doctype", "<!DOCTYPE stream>" + kHeader,
                    "DOCTYPE not allowed in an XML stream"},
        RefusedCase{
            "billion_laughs",
            "<?xml version='1.0'?><!DOCTYPE s [<!ENTITY a 'aaaa'><!ENTITY b '&a;&a;'>]>" + kHeader,
            "DOCTYPE not allowed in an XML stream"},
        RefusedCase{"undefined_entity", kHeader + "<m>&a;</m>", "undefined entity"},
        RefusedCase{"comment", kHeader + "<m><!-- c --></m>",
                    "comment not allowed in an XML stream"},
        RefusedCase{"pi", kHeader + "<?x y?>",
                    "processing instruction not allowed in an XML stream"},
        RefusedCase{"mismatched", kHeader + "<a></b>", "mismatched tag"},
        RefusedCase{
            "not_a_stream", "<stream xmlns='jabber:client'>",
            "expected <stream> in namespace http://etherx.jabber.org/streams, got <stream>"},
        RefusedCase{"too_deep", kHeader + "<a><b><c><d>", "elements nested deeper than 3"},
        RefusedCase{"too_big_complete", kHeader + "<a>" + std::string(100, 'x') + "</a>",
                    "element larger than 100 bytes"},
        RefusedCase{"too_big_open", kHeader + "<a>" + std::string(200, 'x'),
                    "element larger than 100 bytes"},
        RefusedCase{"junk_after_close", kHeader + "</stream:stream><a/>",
                    "junk after document element"},
        RefusedCase{"header_too_big_complete",
                    "<stream:stream xmlns:stream='http://etherx.jabber.org/streams' id='" +
                        std::string(70000, 'i') + "'>",
                    "stream header larger than 65536 bytes"},
        RefusedCase{"header_too_big_open",
                    "<stream:stream xmlns:stream='http://etherx.jabber.org/streams' id='" +
                        std::string(70000, 'i'),
                    "stream header larger than 65536 bytes"},
        RefusedCase{"blanks_before_header_count", std::string(65500, ' ') + kHeader,
                    "stream header larger than 65536 bytes"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(StreamParser, LimitsCountEachElementOnItsOwn) {
  StreamParser p(StreamParser::Limits{100, 3});
  std::string many = kHeader;
  // Each stanza is 61 bytes and exactly three levels deep, within both limits, while the fifty
  // together come to some 3100 bytes. A count that was not restarted for each stanza would refuse
  // the second one.
  for (int i = 0; i < 50; ++i) many += "<a><b><c>" + std::string(40, 'x') + "</c></b></a> ";
  ASSERT_TRUE(p.feed(many)) << p.error();
  // The comparison adds 1 for an element and 0 for the header's event, which is in the queue as
  // well.
  int elements = 0;
  while (p.has_event()) elements += p.pop_event().kind == StreamEvent::Kind::element;
  EXPECT_EQ(elements, 50);
}

// A header of `size` bytes in all, padded in an attribute.
std::string header_of_size(std::size_t size) {
  // Ends with the opening quote of pad; the 2 taken off below are the closing quote and the >. The
  // size must be at least head.size() + 2, or the unsigned subtraction wraps. For 65536 the head's
  // 90 bytes leave room for 65444 letters.
  const std::string head =
      "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' pad='";
  return head + std::string(size - head.size() - 2, 'p') + "'>";
}

TEST(StreamParser, HeaderSizeBoundIsInclusive) {
  struct Case {
    std::size_t size;
    bool accepted;
  };
  for (const Case& tc : {Case{65536, true}, Case{65537, false}}) {
    const std::string header = header_of_size(tc.size);
    ASSERT_EQ(header.size(), tc.size);
    // Whole, and cut just before the start tag ends (the header still open).
    for (std::size_t cut : {header.size(), header.size() - 1}) {
      StreamParser p;
      // The first feed that refuses ends the chain, and error() then holds its text. With 65537
      // bytes cut one short, the first part is 65536 bytes long and itself within the bound, so
      // the refusal may have to wait for the last byte. In the uncut case the second feed is empty
      // and must do no harm.
      bool ok = p.feed(std::string_view(header).substr(0, cut)) &&
                p.feed(std::string_view(header).substr(cut)) && p.feed("<message/>");
      EXPECT_EQ(ok, tc.accepted) << tc.size << " cut " << cut << ": " << p.error();
      if (!tc.accepted) {
        EXPECT_EQ(p.error(), "stream header larger than 65536 bytes");
      }
    }
  }
}

struct CarryOverCase {
  const char* name;
  std::string header;
  std::string rest;      // stanzas after the header
  std::string expected;  // describe() of the elements, the header's event left out
};

void PrintTo(const CarryOverCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name);
}

// UTF-16LE with its byte order mark, from ASCII text.
std::string utf16le(std::string_view ascii, bool bom) {
  // Only the start of a stream may carry the mark, so the stanzas that follow a header are made
  // without it.
  std::string out = bom ? std::string("\xFF\xFE") : std::string();
  for (char c : ascii) {
    // Low byte first, then a zero: 'h' becomes 68 00. This holds for ASCII only, where each
    // character fits the low byte.
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

class StreamParserCarriesTheHeaderOver : public ::testing::TestWithParam<CarryOverCase> {};

// Between stanzas the stream gives its parser back and a later one is
// primed with a header of its own making: prefixes, default namespace and
// encoding must reach every later stanza unchanged, wherever the reads cut.
TEST_P(StreamParserCarriesTheHeaderOver, AtEverySplitPoint) {
  const CarryOverCase& tc = GetParam();
  // Unlike describe(), this skips the header's event and passes the element's own namespace as the
  // one in force, so a stanza's namespace shows in the braces alone and an xmlns in the text
  // belongs to a descendant.
  auto elements_of = [](StreamParser& p) {
    std::string out;
    while (p.has_event()) {
      StreamEvent e = p.pop_event();
      if (e.kind == StreamEvent::Kind::element)
        out += "{" + e.element.ns + "}" + to_xml(e.element, e.element.ns) + "\n";
    }
    return out;
  };
  // Both ends are included, so one of the two feeds may be empty. In the UTF-16 cases odd cuts
  // also part the two bytes of a character.
  for (std::size_t cut = 0; cut <= tc.rest.size(); ++cut) {
    StreamParser p;
    ASSERT_TRUE(p.feed(tc.header)) << p.error();
    // The header is read to its end and its event taken before a stanza arrives, so the stream is
    // between stanzas here and what follows depends on what was kept of the header.
    std::string got = elements_of(p);
    ASSERT_TRUE(p.feed(std::string_view(tc.rest).substr(0, cut))) << cut << ": " << p.error();
    got += elements_of(p);
    ASSERT_TRUE(p.feed(std::string_view(tc.rest).substr(cut))) << cut << ": " << p.error();
    got += elements_of(p);
    ASSERT_EQ(got, tc.expected) << "split at " << cut;
  }
}

// In own_prefixes the namespace bound to x is urn:a&b"c: a header made anew has to escape it
// again, or it would not parse or would name another namespace. In declared_encoding the byte E9
// must become C3 A9 in the first stanza and E0 become C3 A0 in the second, so the encoding has to
// last beyond one stanza. Without a byte order mark, UTF-16 shows only in the zero byte after the
// first <, which later stanzas cannot pass on to a parser that starts afresh.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamParserCarriesTheHeaderOver,
    ::testing::Values(
        CarryOverCase{
            "own_prefixes",
            "<s:stream xmlns='jabber:client' xmlns:s='http://etherx.jabber.org/streams' "
            "xmlns:x='urn:a&amp;b&quot;c' xmlns:y=\"urn:y\" id='1'>",
            "<s:features/><message><x:k y:a='1'/></message><x:top/>",
            "{http://etherx.jabber.org/streams}<features/>\n"
            "{jabber:client}<message><k xmlns=\"urn:a&amp;b&quot;c\" y:a=\"1\"/></message>\n"
            "{urn:a&b\"c}<top/>\n"},
        CarryOverCase{
            "declared_encoding",
            "<?xml version='1.0' encoding='ISO-8859-1'?><stream:stream xmlns='jabber:client' "
            "xmlns:stream='http://etherx.jabber.org/streams'>",
            "<message><body>caf\xE9</body></message><message><body>\xE0</body></message>",
            "{jabber:client}<message><body>caf\xC3\xA9</body></message>\n"
            "{jabber:client}<message><body>\xC3\xA0</body></message>\n"},
        CarryOverCase{"large_header", header_of_size(60000),
                      "<message to='a'/> <iq type='get'><q xmlns='urn:q'/></iq>",
                      "{jabber:client}<message to=\"a\"/>\n"
                      "{jabber:client}<iq type=\"get\"><q xmlns=\"urn:q\"/></iq>\n"},
        CarryOverCase{
            "utf16_with_bom",
            utf16le("<stream:stream xmlns='jabber:client' "
                    "xmlns:stream='http://etherx.jabber.org/streams'>",
                    true),
            utf16le("<message><body>hi</body></message><presence/>", false),
            "{jabber:client}<message><body>hi</body></message>\n{jabber:client}<presence/>\n"},
        CarryOverCase{"utf16_without_bom",
                      utf16le("<stream:stream xmlns='jabber:client' "
                              "xmlns:stream='http://etherx.jabber.org/streams'>",
                              false),
                      utf16le("<presence/><message/>", false),
                      "{jabber:client}<presence/>\n{jabber:client}<message/>\n"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Streams of one thread hand their parsers on between stanzas: streams with
// the same header, one with other prefixes and one that fails, taking turns
// stanza by stanza, each well past the bytes after which a parser is reset.
TEST(StreamParser, StreamsTakingTurnsKeepTheirOwnNamespaces) {
  const std::string same = kHeader;
  // The default namespace, the stream prefix and the extra prefix p all differ from the other
  // header, so a parser handed over with the wrong bindings would give <x> the wrong namespace or
  // fail on <p:y/>.
  const std::string other =
      "<s:stream xmlns='urn:other' xmlns:s='http://etherx.jabber.org/streams' xmlns:p='urn:p'>";
  StreamParser a, b, c, failing;
  ASSERT_TRUE(a.feed(same));
  ASSERT_TRUE(b.feed(same));
  ASSERT_TRUE(c.feed(other));
  ASSERT_TRUE(failing.feed(same));
  // Takes the open events off, so that the loop below collects stanzas only.
  for (StreamParser* p : {&a, &b, &c, &failing}) p->pop_event();
  const std::string filler(1000, 'f');
  std::string got_a, got_b, got_c;
  // Gives the namespace and name, then the first child's namespace if there is a child:
  // <x><p:y/></x> becomes "{urn:other}x+urn:p ". The filler text is left out to keep the strings
  // short.
  auto take = [](StreamParser& p) {
    std::string out;
    while (p.has_event()) {
      StreamEvent e = p.pop_event();
      out += "{" + e.element.ns + "}" + e.element.name +
             (e.element.children.empty() ? "" : "+" + e.element.children[0].ns) + " ";
    }
    return out;
  };
  // The stanzas of a alone come to more than 1.5 million bytes over the run, and the three streams
  // alternate within each round.
  for (int i = 0; i < 1500; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(a.feed("<message id='" + n + "'><body>" + filler + "</body></message>"))
        << a.error();
    ASSERT_TRUE(b.feed("<iq id='" + n + "'/>")) << b.error();
    ASSERT_TRUE(c.feed("<x id='" + n + "'><p:y/></x>")) << c.error();
    // The failure falls in the middle of the run, leaving 799 more rounds in which the other
    // streams would suffer if a failed parser were handed on as it was.
    if (i == 700) {
      EXPECT_FALSE(failing.feed("<a></b>"));
      EXPECT_EQ(failing.error(), "mismatched tag");
      failing.reset();  // its parser goes back to the pool failed
    }
    got_a += take(a);
    got_b += take(b);
    got_c += take(c);
  }
  std::string want_a, want_b, want_c;
  for (int i = 0; i < 1500; ++i) {
    want_a += "{jabber:client}message+jabber:client ";
    want_b += "{jabber:client}iq ";
    want_c += "{urn:other}x+urn:p ";
  }
  EXPECT_EQ(got_a, want_a);
  EXPECT_EQ(got_b, want_b);
  EXPECT_EQ(got_c, want_c);
}

// More streams than the thread keeps parsers for, each stopped inside its
// header or inside a stanza while the others go on: what each has half
// built stays its own, also for those whose parser (and what it was
// building) had to be freed rather than pooled.
TEST(StreamParser, StreamsStoppedMidElementKeepWhatTheyBuilt) {
  constexpr int kStreams = 20;
  const std::string header = "<?xml version='1.0'?>" + kHeader;
  std::vector<std::unique_ptr<StreamParser>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<StreamParser>());
    // 30 bytes are the XML declaration and "<stream:s", so each stream stops inside the name of
    // its header's start tag before the next one begins.
    ASSERT_TRUE(streams.back()->feed(header.substr(0, 30)));
  }
  for (auto& p : streams) ASSERT_TRUE(p->feed(header.substr(30)));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kStreams; ++i) {
      // Stream and round together, such as "7.2", so text that strayed from another stream or an
      // earlier round would be seen.
      const std::string n = std::to_string(i) + "." + std::to_string(round);
      // Stops inside the end tag of body: the message, its id and the text read so far are pending
      // in all twenty streams at once.
      ASSERT_TRUE(streams[i]->feed("<message id='" + n + "'><body>" + n + "</bo"))
          << streams[i]->error();
    }
    for (int i = 0; i < kStreams; ++i) {
      const std::string n = std::to_string(i) + "." + std::to_string(round);
      // Completes the message and adds a whole stanza behind it, so the stream is between stanzas
      // again when the next round starts.
      ASSERT_TRUE(streams[i]->feed("dy><x xmlns='urn:x'/></message><iq id='" + n + "'/>"));
      // The open event has not been read before the first round, so it comes out with that round's
      // stanzas; this header has neither id nor xml:lang.
      std::string want = round == 0 ? "open  \n" : "";
      want += "{jabber:client}<message id=\"" + n + "\"><body>" + n +
              "</body><x xmlns=\"urn:x\"/></message>\n{jabber:client}<iq id=\"" + n + "\"/>\n";
      EXPECT_EQ(describe(*streams[i]), want) << "stream " << i << " round " << round;
    }
  }
  // After all the handing over, a reset stream must still start anew: a fresh header is accepted
  // and gives an open event of its own.
  streams[3]->reset();
  ASSERT_TRUE(streams[3]->feed(kHeader + "<presence/>"));
  EXPECT_EQ(describe(*streams[3]), "open  \n{jabber:client}<presence/>\n");
}

TEST(StreamParser, EndOfInputInsideTheStreamIsUnexpected) {
  StreamParser p;
  // A cut-off stanza is no error in itself, since more bytes could follow; only finish() says that
  // none will.
  ASSERT_TRUE(p.feed(kHeader + "<message><bo"));
  EXPECT_FALSE(p.finish());
  EXPECT_EQ(p.error(), "unexpected EOF");
}

}  // namespace
}  // namespace fleetsim::xmpp

namespace fleetsim::xmpp {
namespace {

struct PlainCase {
  const char* name;
  // The division matters: a stanza has to arrive whole in one feed to be read without expat, as
  // split_stanza shows.
  std::vector<std::string> feeds;  // after the header, each fed on its own
  std::uint64_t plain;             // how many of its stanzas our reader takes
};

void PrintTo(const PlainCase& c, std::ostream* os) {
  std::string all;
  for (const auto& f : c.feeds) all += f;
  ::fleetsim::testing::print_case(os, c.name, all);
}

class PlainStanzas : public ::testing::TestWithParam<PlainCase> {};

// Stanzas that come between two others are read without expat where they
// are of the plain form; every stanza, read so or not, gives what expat
// alone gives: the same events, the same failure and the same error text.
TEST_P(PlainStanzas, ReadAsExpatReadsThem) {
  const PlainCase& tc = GetParam();
  StreamParser::Limits limits{200, 3};
  StreamParser::Limits expat_only = limits;
  // The second parser leaves each stanza to expat and so serves as the reference. The limits are
  // otherwise the same, because the limit errors must agree too.
  expat_only.plain_stanzas = false;
  StreamParser ours(limits), theirs(expat_only);
  const std::string header =
      "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams' id='1'>";
  ASSERT_TRUE(ours.feed(header));
  ASSERT_TRUE(theirs.feed(header));
  // The counter is static and so not tied to one parser or one test: only its growth from here on
  // can be compared. The reference parser must add nothing to it.
  const std::uint64_t before = StreamParser::plain_stanzas_read();
  std::size_t stanzas = 0;
  for (const auto& bytes : tc.feeds) {
    // Result and error text are compared after each feed, including those that come after a
    // failure, so both must fail at the same feed and stay failed alike.
    EXPECT_EQ(ours.feed(bytes), theirs.feed(bytes)) << bytes;
    EXPECT_EQ(ours.error(), theirs.error());
  }
  // Ends with the shorter queue; the check after the loop catches events that only one of the two
  // has left.
  while (ours.has_event() && theirs.has_event()) {
    const StreamEvent a = ours.pop_event(), b = theirs.pop_event();
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.element, b.element)
        << to_xml(a.element, "") << "\nexpat: " << to_xml(b.element, "");
    if (a.kind == StreamEvent::Kind::element) ++stanzas;
  }
  EXPECT_EQ(ours.has_event(), theirs.has_event());
  EXPECT_EQ(StreamParser::plain_stanzas_read() - before, tc.plain);
  // Guards the table itself: it cannot claim more plain stanzas than came out as elements. In
  // plain_then_not both are 2, since the elements before the refused comment are still delivered.
  EXPECT_LE(tc.plain, stanzas);
}

// A count of 0 does not mean refusal: cdata and prefixed are good XML that expat reads.
// biggest_allowed is 3 + 193 + 4 = 200 bytes, exactly the limit, and too_big is one more. The
// number in reference_overflow, cut to 32 bits, would be 41 hex, the letter A, so a reader that
// let it wrap would accept it. C0 AF is an overlong form of the slash, and EF BF BF encodes
// U+FFFF, which XML does not allow. In split_stanza the <a/> goes to expat too, as it shares a
// feed with the rest of the split message.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainStanzas,
    ::testing::Values(
        PlainCase{"command",
                  {"<message xml:lang='en' to='display-000042@localhost' "
                   "from='bench-control-0@localhost/3611' type='normal'><body>{\"api_version\":1,"
                   "\"commands\":[{\"params\":{\"player_id\":\"p42\"}}]}</body></message>"},
                  1},
        PlainCase{"references",
                  {"<message to=\"a&amp;b\"><body>x &lt; &gt; &amp; &quot;&apos; &#x263A;&#65;"
                   "&#x1F600;</body></message>"},
                  1},
        PlainCase{"own_namespaces",
                  {"<iq type='result' id='1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                   "<jid>a@b/c</jid></bind><x xmlns=''><y/></x></iq>"},
                  1},
        PlainCase{"several_with_blanks", {" \n<presence/>\t<presence />\n<a x = '1' ></a  > "}, 3},
        PlainCase{"attribute_normalized", {"<a x='1\t2\n3' y=\"'\" z='\"'/>"}, 1},
        PlainCase{"mixed_text", {"<a>t1<b>u</b>t2<c/>t3</a>"}, 1},
        PlainCase{
            "utf8", {"<a b='\xC3\xA9'>\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80 \xC2\x85</a>"}, 1},
        PlainCase{"deepest_allowed", {"<a><b><c/></b></a>"}, 1},
        PlainCase{"biggest_allowed", {"<a>" + std::string(193, 'x') + "</a>"}, 1},
        PlainCase{"split_stanza", {"<message><body>par", "tial</body></message><a/>"}, 0},
        PlainCase{"prefixed", {"<x:thing xmlns:x='urn:example' x:attr='v'/>"}, 0},
        PlainCase{"stream_prefix", {"<stream:error><x/></stream:error>"}, 0},
        PlainCase{"cdata", {"<a><![CDATA[<x>]]></a>"}, 0},
        PlainCase{"carriage_return", {"<a x='1\r\n2'>x\r\ny\rz</a>"}, 0},
        PlainCase{"close", {"<a/></stream:stream>"}, 1},
        PlainCase{"text_between", {"hello<a/>"}, 0},
        PlainCase{
            "xml_names", {"<xmlfoo/>", "<a xmlbar='1'/>", "<a xml:lang='en' xml:space='x'/>"}, 1},
        PlainCase{"non_ascii_name", {"<\xC3\xA9/>"}, 0},
        PlainCase{"comment", {"<a><!-- c --></a>"}, 0},
        PlainCase{"undefined_entity", {"<a>&foo;</a>"}, 0},
        PlainCase{"duplicate_attribute", {"<a x='1' x='2'/>"}, 0},
        PlainCase{"duplicate_xmlns", {"<a xmlns='u' xmlns='v'/>"}, 0},
        PlainCase{"no_blank_between_attributes", {"<a x='1'y='2'/>"}, 0},
        PlainCase{"lt_in_attribute", {"<a x='<'/>"}, 0}, PlainCase{"mismatched", {"<a></b>"}, 0},
        PlainCase{"bad_references", {"<a>&#0;</a>"}, 0},
        PlainCase{"surrogate_reference", {"<a>&#xD800;</a>"}, 0},
        PlainCase{"reference_overflow", {"<a>&#x1000000000041;</a>"}, 0},
        PlainCase{"bad_utf8", {"<a>\xFF</a>"}, 0},
        PlainCase{"overlong_utf8", {"<a>\xC0\xAF</a>"}, 0},
        PlainCase{"not_a_character", {"<a>\xEF\xBF\xBF</a>"}, 0},
        PlainCase{"control", {"<a>\x01</a>"}, 0}, PlainCase{"cdata_end_in_text", {"<a>]]></a>"}, 0},
        PlainCase{"reserved_namespace", {"<a xmlns='http://www.w3.org/XML/1998/namespace'/>"}, 0},
        PlainCase{"xmlns_prefix", {"<a xmlns:p='u'/>"}, 0},
        PlainCase{"too_deep", {"<a><b><c><d/></c></b></a>"}, 0},
        PlainCase{"too_big", {"<a>" + std::string(194, 'x') + "</a>"}, 0},
        PlainCase{"plain_then_not", {"<a/><b/><!-- c --><c/>"}, 2}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace fleetsim::xmpp

namespace fleetsim::xmpp {
namespace {

// A CDATA section between two stanzas hands its text over as it goes, so a
// stream can have had every byte reported while inside one: its parser is
// not between stanzas then, and no other stream of the thread may take it.
TEST(StreamParser, AStreamInsideACdataSectionKeepsItsParser) {
  StreamParser inside, other;
  ASSERT_TRUE(inside.feed(kHeader));
  ASSERT_TRUE(other.feed(kHeader));
  // The section stays open after this feed, and its <x/> is text, not an element. If the other
  // stream were now given this parser, its <m> would be swallowed as more of that text.
  ASSERT_TRUE(inside.feed("<![CDATA[<x/>"));
  ASSERT_TRUE(other.feed("<m><![CDATA[a]]></m>"));
  // Ends the section and then sends a real stanza, which is an element only if the parser still
  // knew that it was inside the section.
  ASSERT_TRUE(inside.feed("]]><a/>"));
  for (StreamParser* p : {&inside, &other}) {
    ASSERT_TRUE(p->has_event());
    EXPECT_EQ(p->pop_event().kind, StreamEvent::Kind::stream_open);
    ASSERT_TRUE(p->has_event());
    const StreamEvent e = p->pop_event();
    EXPECT_EQ(to_xml(e.element), p == &inside ? "<a/>" : "<m>a</m>");
    // The section's text stood outside a stanza, so it must not have left an event of its own.
    EXPECT_FALSE(p->has_event());
  }
}

}  // namespace
}  // namespace fleetsim::xmpp

namespace fleetsim::xmpp {
namespace {

// The reader reads UTF-8 only: after a header that declares another
// encoding every stanza goes to expat, which converts it (or, for a byte
// that encoding does not have, refuses it). The stanza's bytes are valid
// UTF-8 either way, so a reader that wrongly took them would read é.
TEST(StreamParser, PlainStanzasOnlyInUtf8) {
  // In ISO-8859-1 each of the two bytes is a character: C3 is U+00C3, written C3 83 in UTF-8, and
  // A9 is U+00A9, written C2 A9. US-ASCII has no byte above 7F, so there the stanza must be
  // refused.
  const struct {
    const char* declaration;
    std::uint64_t plain;
    const char* text;  // nullptr: refused
  } cases[] = {
      {"", 1, "\xC3\xA9"},
      {"<?xml version='1.0'?>", 1, "\xC3\xA9"},
      {"<?xml version='1.0' encoding='UTF-8'?>", 1, "\xC3\xA9"},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?>", 1, "\xC3\xA9"},
      {"<?xml version='1.0' encoding='ISO-8859-1'?>", 0, "\xC3\x83\xC2\xA9"},  // "Ã©"
      {"<?xml version='1.0' encoding='US-ASCII'?>", 0, nullptr},
  };
  // The character stands in the attribute as well as in the text, since both have to be converted.
  const std::string stanza = "<a x='\xC3\xA9'>\xC3\xA9</a>";
  for (const auto& c : cases) {
    StreamParser::Limits expat_only;
    expat_only.plain_stanzas = false;
    StreamParser ours, theirs(expat_only);
    const std::string header = std::string(c.declaration) + kHeader;
    ASSERT_TRUE(ours.feed(header)) << c.declaration;
    ASSERT_TRUE(theirs.feed(header));
    const std::uint64_t before = StreamParser::plain_stanzas_read();
    EXPECT_EQ(ours.feed(stanza), c.text != nullptr) << c.declaration << ": " << ours.error();
    EXPECT_EQ(theirs.feed(stanza), c.text != nullptr);
    EXPECT_EQ(ours.error(), theirs.error());
    // Checked for the refused row too: a stanza that fails must not have been counted as read.
    EXPECT_EQ(StreamParser::plain_stanzas_read() - before, c.plain) << c.declaration;
    // A refused stanza gives no element to compare; its result and error text have been checked
    // above.
    if (c.text == nullptr) continue;
    // Drops the header's event of each, so that the next one is the stanza.
    ours.pop_event();
    theirs.pop_event();
    ASSERT_TRUE(ours.has_event() && theirs.has_event()) << c.declaration;
    const StreamEvent a = ours.pop_event(), b = theirs.pop_event();
    EXPECT_EQ(a.element, b.element) << c.declaration;
    EXPECT_EQ(a.element.text, c.text) << c.declaration;
    EXPECT_EQ(a.element.attr("x"), c.text) << c.declaration;
  }
}

}  // namespace
}  // namespace fleetsim::xmpp
