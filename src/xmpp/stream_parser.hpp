// Incremental parser of the server's XML stream: bytes in, stream events out, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xmpp/stanza.hpp"

struct XML_ParserStruct;

namespace fleetsim::xmpp {

inline constexpr std::string_view kStreamNamespace = "http://etherx.jabber.org/streams";

struct StreamEvent {
  enum class Kind { stream_open, element, stream_close };
  Kind kind;
  // stream_open: the <stream:stream> header with its attributes and no
  // children; element: one complete top-level element (a stanza, features, ...).
  Element element;
};

// Namespace-aware expat parser of one XML stream (RFC 6120 section 4). The
// element tree is built by depth and handed over whole at depth 1. It
// enforces the restricted XML of RFC 6120 section 11.1 (no DTD, no entity
// declarations or references beyond the predefined five, no processing
// instructions, no comments; the XML declaration is allowed) and bounds one
// top-level element in size and depth so a peer cannot grow our memory.
//
// An expat parser holds about 10 KiB, and a display's stream sits between
// two stanzas nearly all the time, where no parser state matters beyond the
// open stream element. So a stream holds its expat parser only while a
// stanza is incomplete: at a boundary the parser goes back to a small pool of
// the thread, and the next bytes are parsed by a pooled parser that is first
// given a header equivalent to the stream's own: its XML declaration, the
// root's qualified name and its namespace declarations, nothing else, so
// that resuming costs the same whatever the server put in its header.
//
// Between two stanzas, bytes that hold whole stanzas of the plain form
// (unprefixed ASCII names, xml:* and unprefixed attributes, a default
// namespace declaration, character data with the predefined entities and
// character references; no comment, CDATA section, processing instruction,
// carriage return or prefix) are read by a small reader of our own, which
// gives the same events as expat for them and touches no parser state. At
// the first stanza it cannot take whole, for whatever reason, the bytes
// from that stanza's start on go to expat as before: every error is still
// expat's or the checks' above.
class StreamParser {
 public:
  struct ParseState;  // the element being built and the header's pieces
  struct Limits {
    std::size_t max_element_bytes = 1 << 20;
    int max_depth = 64;  // of a top-level element, the stream element not counted
    // From the stream's first byte to the end of the header's start tag.
    std::size_t max_header_bytes = 64 * 1024;
    // Complete stanzas of the plain form read without expat (see
    // read_plain_stanzas); false: every byte through expat.
    bool plain_stanzas = true;
  };

  StreamParser();
  explicit StreamParser(Limits limits);
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // Parses the next bytes. False once the stream has failed (see error());
  // events found before the failure are still queued.
  bool feed(std::string_view bytes);
  // The peer ended the byte stream: a failure unless the stream was closed.
  bool finish();
  // Starts a new stream (RFC 6120 section 4.3.3): parser state and queued events go.
  void reset();

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }  // the reader's error text
  bool stream_open() const { return depth_ >= 1; }

  bool has_event() const { return head_ < events_.size(); }
  StreamEvent pop_event();  // only when has_event()

  // Stanzas this thread's streams read without expat so far.
  static std::uint64_t plain_stanzas_read();

 private:
  static void on_start(void* self, const char* name, const char** attrs);
  static void on_end(void* self, const char* name);
  static void on_text(void* self, const char* text, int len);
  static void on_cdata_start(void* self);
  static void on_cdata_end(void* self);
  static void on_doctype(void* self, const char*, const char*, const char*, int);
  static void on_entity_decl(void* self, const char*, int, const char*, int, const char*,
                             const char*, const char*, const char*);
  static void on_pi(void* self, const char*, const char*);
  static void on_comment(void* self, const char*);
  static void on_skipped_entity(void* self, const char*, int);
  static void on_xml_decl(void* self, const char* version, const char* encoding, int);
  static void on_namespace_decl(void* self, const char* prefix, const char* uri);

  void create();  // a parser from the pool, handlers set
  // The parser back to the pool; `between_stanzas`: as a later stream with
  // the same primer may take it on.
  void destroy(bool between_stanzas = false);
  void resume();  // a parser for a stream whose header was seen, primed with primer_
  bool header_complete(std::string_view prefix);  // at the root's start tag; false: refused
  void park_if_between_stanzas();
  std::uint64_t event_end() const;  // stream offset just past the current expat event
  void fail(std::string text);
  void check_size();
  std::size_t read_plain_stanzas(std::string_view bytes);

  Limits limits_;
  XML_ParserStruct* parser_ = nullptr;
  // What matters only while parser_ is held (inside a stanza or before the
  // header is complete); it goes to the pool with the parser.
  std::unique_ptr<ParseState> state_;
  std::string error_;
  int depth_ = 0;                    // 0 outside the stream element, 1 inside it
  std::vector<StreamEvent> events_;  // from events_[head_] on; no allocation while empty
  std::size_t head_ = 0;
  std::uint64_t fed_ = 0;       // bytes given to this stream
  std::uint64_t boundary_ = 0;  // where the current top-level item began
  std::uint64_t base_ = 0;      // stream offset of byte 0 of the current expat parser's input
  // What a resumed parser is given first (shared by the thread's streams
  // with the same); null before the header.
  std::shared_ptr<const std::string> primer_;
  // The header's default namespace, which unprefixed names in stanzas
  // inherit; and whether the stream is UTF-8 XML 1.0, the plain reader's own.
  std::string default_ns_;
  bool plain_ok_ = false;
  bool priming_ = false;  // parsing primer_: no events
  bool closed_ = false;
};

}  // namespace fleetsim::xmpp
