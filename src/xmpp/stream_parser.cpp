// Incremental parser of the server's XML stream: bytes in, stream events out, no I/O.
#include "xmpp/stream_parser.hpp"

#include <expat.h>

#include <iterator>
#include <utility>

#include "support/random.hpp"

namespace fleetsim::xmpp {

struct StreamParser::ParseState {
  std::vector<Element*> open;  // the element being built, root first
  Element building;
  std::string prolog;    // the stream's first bytes, until the header is complete
  std::string xml_decl;  // the header's XML declaration, rewritten, until it is complete
  std::string ns_decls;  // the root's namespace declarations, rewritten, likewise
};

namespace {

constexpr char kSeparator = '\x01';
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

StreamParser* self_of(void* p) { return static_cast<StreamParser*>(p); }

// Free expat parsers of this thread. A handful covers every stream of an
// event loop, since a loop parses one stream at a time and streams rarely
// stop inside a stanza.
//
// A parser that a stream gave back between two stanzas is still inside a
// stream element opened by that stream's primer, in the same state as any
// stream with the same primer would leave it (the displays of one server
// all have the same): such a stream takes it as it is, without a reset and
// without parsing the primer again. expat's tables of the names it has seen
// grow with what it parses, so a parser is reset after kReuseBytes of input
// all the same, which bounds them whatever the servers send.
constexpr std::size_t kPooledParsers = 8;
constexpr std::uint64_t kReuseBytes = 1 << 20;
struct PooledParser {
  XML_Parser parser;
  std::shared_ptr<const std::string> primer;  // what it stands after; null: to be reset before use
  std::uint64_t consumed;                     // bytes it has parsed since its last reset
  std::unique_ptr<StreamParser::ParseState> state;  // empty, taken on with the parser
};
struct ParserPool {
  std::vector<PooledParser> free;
  ~ParserPool();
};
// Trivially destructible, so still readable while other thread-locals of an
// ending thread are being destroyed.
thread_local bool pool_gone = false;
ParserPool::~ParserPool() {
  for (PooledParser& p : free) XML_ParserFree(p.parser);
  pool_gone = true;
}
ParserPool& pool() {
  thread_local ParserPool p;
  return p;
}

// expat draws a fresh hash salt from the system's random source at the start
// of every document unless one is set; a primed parser starts a document per
// stanza, so each thread draws its salt once (it still keeps attribute-name
// hashing unpredictable to the peer).
unsigned long thread_hash_salt() {
  thread_local const unsigned long salt = [] {
    unsigned long s = 0;
    while (s == 0) support::crypto_random_bytes(&s, sizeof s);  // 0 means "unset" to expat
    return s;
  }();
  return salt;
}

// The streams of one server all get the same primer: the thread keeps one
// copy for all of them, and pooled parsers match it by address.
std::shared_ptr<const std::string> shared_primer(std::string text) {
  thread_local std::vector<std::weak_ptr<const std::string>> known;
  for (auto it = known.begin(); it != known.end();) {
    std::shared_ptr<const std::string> p = it->lock();
    if (p == nullptr) {
      it = known.erase(it);  // no stream of this thread uses it any more
      continue;
    }
    if (*p == text) return p;
    ++it;
  }
  auto p = std::make_shared<const std::string>(std::move(text));
  known.push_back(p);
  return p;
}

struct ExpandedName {
  std::string_view ns, local, prefix;
};

// expat reports "uri<sep>local<sep>prefix", "uri<sep>local" or "local".
ExpandedName split_name(std::string_view raw) {
  ExpandedName n;
  auto first = raw.find(kSeparator);
  if (first == std::string_view::npos) {
    n.local = raw;
    return n;
  }
  n.ns = raw.substr(0, first);
  std::string_view rest = raw.substr(first + 1);
  auto second = rest.find(kSeparator);
  if (second == std::string_view::npos) {
    n.local = rest;
  } else {
    n.local = rest.substr(0, second);
    n.prefix = rest.substr(second + 1);
  }
  return n;
}

// Attribute names as written: "xml:lang", "to", "prefix:local".
std::string attribute_name(std::string_view raw) {
  ExpandedName n = split_name(raw);
  if (n.ns.empty()) return std::string(n.local);
  std::string_view prefix = n.prefix;
  if (prefix.empty() && n.ns == kXmlNamespace) prefix = "xml";
  if (prefix.empty()) return std::string(n.local);
  return std::string(prefix) + ":" + std::string(n.local);
}

std::string header_too_large(std::size_t limit) {
  return "stream header larger than " + std::to_string(limit) + " bytes";
}

// Whether the stream's bytes are read as UTF-8 or an encoding its XML
// declaration names: they start with '<', a blank or UTF-8's byte order mark,
// and no NUL follows (as it would in UTF-16 without a byte order mark).
bool utf8_compatible(std::string_view first_bytes) {
  if (first_bytes.empty()) return true;
  if (first_bytes.size() > 1 && first_bytes[1] == '\0') return false;
  switch (first_bytes.front()) {
    case '<':
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\xEF': return true;
    default: return false;
  }
}

void copy_attributes(Element& e, const char** attrs) {
  std::size_t count = 0;
  while (attrs[2 * count] != nullptr) ++count;
  e.attributes.reserve(count);
  for (int i = 0; attrs[i] != nullptr; i += 2) {
    e.attributes.emplace_back(attribute_name(attrs[i]), attrs[i + 1]);
  }
}

}  // namespace

StreamParser::StreamParser() : StreamParser(Limits{}) {}

StreamParser::StreamParser(Limits limits) : limits_(limits) {}

StreamParser::~StreamParser() { destroy(); }

void StreamParser::create() {
  if (!pool_gone && !pool().free.empty()) {
    parser_ = pool().free.back().parser;
    state_ = std::move(pool().free.back().state);
    pool().free.pop_back();
    XML_ParserReset(parser_, nullptr);  // keeps namespace processing and the separator
  } else {
    parser_ = XML_ParserCreateNS(nullptr, kSeparator);
    state_ = std::make_unique<ParseState>();
  }
  base_ = fed_;
  XML_SetHashSalt(parser_, thread_hash_salt());
  XML_SetReturnNSTriplet(parser_, 1);
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, &StreamParser::on_start, &StreamParser::on_end);
  XML_SetCharacterDataHandler(parser_, &StreamParser::on_text);
  XML_SetStartDoctypeDeclHandler(parser_, &StreamParser::on_doctype);
  XML_SetEntityDeclHandler(parser_, &StreamParser::on_entity_decl);
  XML_SetProcessingInstructionHandler(parser_, &StreamParser::on_pi);
  XML_SetCommentHandler(parser_, &StreamParser::on_comment);
  XML_SetSkippedEntityHandler(parser_, &StreamParser::on_skipped_entity);
  XML_SetXmlDeclHandler(parser_, &StreamParser::on_xml_decl);
  XML_SetStartNamespaceDeclHandler(parser_, &StreamParser::on_namespace_decl);
  // External entities and parameter entities are never loaded or expanded.
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
}

void StreamParser::destroy(bool between_stanzas) {
  if (parser_ == nullptr) return;
  if (!pool_gone && pool().free.size() < kPooledParsers) {
    // Between stanzas all of it is empty already; after a failure or a
    // reset it may hold a part of an element or of the header.
    state_->open.clear();
    state_->building = Element();
    for (std::string* piece : {&state_->prolog, &state_->xml_decl, &state_->ns_decls}) {
      piece->clear();
      piece->shrink_to_fit();
    }
    const std::uint64_t consumed = fed_ - base_;
    if (between_stanzas && consumed < kReuseBytes) {
      pool().free.push_back({parser_, primer_, consumed, std::move(state_)});
    } else {
      pool().free.push_back({parser_, nullptr, 0, std::move(state_)});
    }
  } else {
    XML_ParserFree(parser_);
    state_.reset();
  }
  parser_ = nullptr;
}

void StreamParser::resume() {
  if (!pool_gone) {
    auto& free = pool().free;
    for (auto it = free.rbegin(); it != free.rend(); ++it) {
      if (it->primer == nullptr || it->primer != primer_) continue;
      parser_ = it->parser;
      state_ = std::move(it->state);
      base_ = fed_ - it->consumed;  // offsets in its input count all it has parsed
      free.erase(std::next(it).base());
      XML_SetUserData(parser_, this);
      return;
    }
  }
  create();
  priming_ = true;
  XML_Parse(parser_, primer_->data(), static_cast<int>(primer_->size()), XML_FALSE);
  priming_ = false;
  // Offsets in this parser's input count the primer too.
  base_ = fed_ - primer_->size();
}

// Between two stanzas, with every byte given so far parsed into events, the
// stream needs no parser state but its header.
void StreamParser::park_if_between_stanzas() {
  if (parser_ != nullptr && !failed() && !closed_ && depth_ == 1 && state_->open.empty() &&
      boundary_ == fed_ && primer_ != nullptr) {
    destroy(true);
  }
}

std::uint64_t StreamParser::event_end() const {
  return base_ + static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser_) +
                                            XML_GetCurrentByteCount(parser_));
}

void StreamParser::reset() {
  destroy();
  error_.clear();
  depth_ = 0;
  events_.clear();
  head_ = 0;
  fed_ = 0;
  boundary_ = 0;
  base_ = 0;
  primer_.reset();
  closed_ = false;
}

void StreamParser::fail(std::string text) {
  if (!failed()) error_ = std::move(text);
  if (parser_ != nullptr) XML_StopParser(parser_, XML_FALSE);
}

void StreamParser::check_size() {
  if (depth_ == 0) {
    // Still inside the header (a closed stream parses nothing more).
    if (fed_ > limits_.max_header_bytes) fail(header_too_large(limits_.max_header_bytes));
    return;
  }
  if (fed_ - boundary_ > limits_.max_element_bytes) {
    fail("element larger than " + std::to_string(limits_.max_element_bytes) + " bytes");
  }
}

bool StreamParser::feed(std::string_view bytes) {
  if (failed()) return false;
  if (bytes.empty()) return true;
  if (parser_ == nullptr) {
    if (primer_ == nullptr) {
      create();
    } else {
      resume();
    }
  }
  // Feed in pieces so the size bound is checked at least every 64 KiB.
  constexpr std::size_t kPiece = 64 * 1024;
  while (!bytes.empty() && !failed()) {
    std::string_view piece = bytes.substr(0, kPiece);
    bytes.remove_prefix(piece.size());
    // Until the header is complete its bytes are kept, to prime later parsers.
    if (depth_ == 0 && primer_ == nullptr) state_->prolog.append(piece);
    fed_ += piece.size();
    if (XML_Parse(parser_, piece.data(), static_cast<int>(piece.size()), XML_FALSE) ==
        XML_STATUS_ERROR) {
      if (!failed()) error_ = XML_ErrorString(XML_GetErrorCode(parser_));
      return false;
    }
    if (!closed_) check_size();
  }
  park_if_between_stanzas();
  return !failed();
}

bool StreamParser::finish() {
  if (failed()) return false;
  if (!closed_) error_ = "unexpected EOF";
  return !failed();
}

StreamEvent StreamParser::pop_event() {
  StreamEvent e = std::move(events_[head_++]);
  if (head_ == events_.size()) {
    events_ = std::vector<StreamEvent>();  // an idle stream keeps no event storage
    head_ = 0;
  }
  return e;
}

void StreamParser::on_start(void* p, const char* raw, const char** attrs) {
  StreamParser& s = *self_of(p);
  if (s.failed() || s.priming_) return;
  ExpandedName n = split_name(raw);
  if (s.depth_ == 0) {
    // RFC 6120 section 4.2: the root is <stream> in the streams namespace,
    // whatever prefix the server gives it.
    if (n.ns != kStreamNamespace || n.local != "stream") {
      s.fail("expected <stream> in namespace " + std::string(kStreamNamespace) + ", got <" +
             std::string(n.local) + ">");
      return;
    }
    if (!s.header_complete(n.prefix)) return;
    Element header(std::string(n.local), std::string(n.ns));
    copy_attributes(header, attrs);
    s.events_.push_back({StreamEvent::Kind::stream_open, std::move(header)});
    s.depth_ = 1;
    return;
  }
  if (s.depth_ - 1 >= s.limits_.max_depth) {
    s.fail("elements nested deeper than " + std::to_string(s.limits_.max_depth));
    return;
  }
  Element* e;
  if (s.depth_ == 1) {
    s.state_->building = Element(std::string(n.local), std::string(n.ns));
    e = &s.state_->building;
  } else {
    e = &s.state_->open.back()->add_child(Element(std::string(n.local), std::string(n.ns)));
  }
  copy_attributes(*e, attrs);
  s.state_->open.push_back(e);
  ++s.depth_;
}

void StreamParser::on_end(void* p, const char*) {
  StreamParser& s = *self_of(p);
  if (s.failed()) return;
  --s.depth_;
  if (s.depth_ == 0) {
    s.closed_ = true;
    s.events_.push_back({StreamEvent::Kind::stream_close, Element()});
    return;
  }
  s.state_->open.pop_back();
  if (s.depth_ == 1) {
    const std::uint64_t end = s.event_end();
    if (end - s.boundary_ > s.limits_.max_element_bytes) {
      s.fail("element larger than " + std::to_string(s.limits_.max_element_bytes) + " bytes");
      return;
    }
    s.boundary_ = end;
    s.events_.push_back({StreamEvent::Kind::element, std::move(s.state_->building)});
    s.state_->building = Element();
  }
}

void StreamParser::on_text(void* p, const char* text, int len) {
  StreamParser& s = *self_of(p);
  if (s.failed() || s.priming_) return;
  if (s.depth_ <= 1) {
    // Blanks between stanzas (the peer's keepalives) are not part of any element.
    s.boundary_ = s.event_end();
    return;
  }
  s.state_->open.back()->text.append(text, static_cast<std::size_t>(len));
}

bool StreamParser::header_complete(std::string_view prefix) {
  const std::uint64_t end = event_end();
  if (end > limits_.max_header_bytes) {
    fail(header_too_large(limits_.max_header_bytes));
    return false;
  }
  // The header is not part of the first stanza's size.
  boundary_ = end;
  ParseState& st = *state_;
  if (utf8_compatible(st.prolog)) {
    std::string primer = st.xml_decl;
    primer += '<';
    if (!prefix.empty()) primer.append(prefix).push_back(':');
    primer += "stream";
    primer += st.ns_decls;
    primer += '>';
    primer_ = shared_primer(std::move(primer));
  } else {
    // Another encoding (UTF-16, by its byte order mark or its first
    // character): the header's own bytes, which the size bound keeps small.
    primer_ = shared_primer(st.prolog.substr(0, static_cast<std::size_t>(end)));
  }
  for (std::string* kept : {&st.prolog, &st.xml_decl, &st.ns_decls}) {
    kept->clear();
    kept->shrink_to_fit();
  }
  return true;
}

void StreamParser::on_xml_decl(void* p, const char* version, const char* encoding, int) {
  StreamParser& s = *self_of(p);
  if (s.priming_ || s.depth_ != 0 || version == nullptr) return;
  // expat has checked both against the XML 1.0 grammar: no quotes inside.
  std::string& decl = s.state_->xml_decl;
  decl = "<?xml version='" + std::string(version) + "'";
  if (encoding != nullptr) decl += " encoding='" + std::string(encoding) + "'";
  decl += "?>";
}

// The root's declarations are what the stream's later elements inherit
// (RFC 6120 section 4.8); declarations inside a stanza come with the stanza.
void StreamParser::on_namespace_decl(void* p, const char* prefix, const char* uri) {
  StreamParser& s = *self_of(p);
  if (s.priming_ || s.depth_ != 0) return;
  std::string& decls = s.state_->ns_decls;
  decls += " xmlns";
  if (prefix != nullptr) decls.append(":").append(prefix);
  decls += "=\"";
  if (uri != nullptr) append_escaped_attr(decls, uri);
  decls += '"';
}

void StreamParser::on_doctype(void* p, const char*, const char*, const char*, int) {
  self_of(p)->fail("DOCTYPE not allowed in an XML stream");
}

void StreamParser::on_entity_decl(void* p, const char*, int, const char*, int, const char*,
                                  const char*, const char*, const char*) {
  self_of(p)->fail("entity declaration not allowed in an XML stream");
}

void StreamParser::on_pi(void* p, const char*, const char*) {
  self_of(p)->fail("processing instruction not allowed in an XML stream");
}

void StreamParser::on_comment(void* p, const char*) {
  self_of(p)->fail("comment not allowed in an XML stream");
}

void StreamParser::on_skipped_entity(void* p, const char*, int) {
  self_of(p)->fail("entity reference not allowed in an XML stream");
}

}  // namespace fleetsim::xmpp
