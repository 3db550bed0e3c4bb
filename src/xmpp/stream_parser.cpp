// Incremental parser of the server's XML stream: bytes in, stream events out, no I/O.
#include "xmpp/stream_parser.hpp"

#include <expat.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "support/random.hpp"
#include "support/utf8.hpp"

namespace fleetsim::xmpp {

struct StreamParser::ParseState {
  std::vector<Element*> open;  // the element being built, root first
  Element building;
  std::string prolog;    // the stream's first bytes, until the header is complete
  std::string xml_decl;  // the header's XML declaration, rewritten, until it is complete
  std::string ns_decls;  // the root's namespace declarations, rewritten, likewise
  // The header's XML declaration, if any, says XML 1.0 in UTF-8: the form
  // the plain reader reads.
  bool plain_declaration = true;
  // Inside a CDATA section, whose text expat hands over as it goes: even
  // with every byte reported, the parser is then not between two stanzas.
  bool in_cdata = false;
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

// The reader of plain stanzas (see the class comment). It answers "not
// mine" (false) for anything outside its form, an incomplete stanza
// included; what it does take, expat would take the same way: XML 1.0 and
// Namespaces in XML as expat applies them to this subset.
thread_local std::uint64_t plain_read = 0;

class PlainReader {
 public:
  PlainReader(std::string_view in, int max_depth) : in_(in), max_depth_(max_depth) {}

  std::size_t pos() const { return pos_; }
  void skip_blanks() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n')) {
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= in_.size(); }

  // One element from '<' at pos() on, in namespace scope `scope` (the
  // default namespace its unprefixed name takes unless it declares one).
  bool element(Element& out, std::string_view scope, int depth) {
    if (depth > max_depth_ || !take('<')) return false;
    std::string_view name;
    if (!plain_name(name)) return false;
    out.name.assign(name);
    bool has_ns = false;
    for (;;) {
      const bool blank = blanks();
      if (at_end()) return false;
      if (in_[pos_] == '/' || in_[pos_] == '>') break;
      if (!blank) return false;  // attributes are separated by blanks
      std::string_view attr;
      bool xml_prefix = false;
      if (!attribute_name(attr, xml_prefix)) return false;
      blanks();
      if (!take('=')) return false;
      blanks();
      std::string value;
      if (!attribute_value(value)) return false;
      if (!xml_prefix && attr == "xmlns") {
        // Reserved names may not be bound (Namespaces in XML 1.0 section 3).
        if (has_ns || value == "http://www.w3.org/XML/1998/namespace" ||
            value == "http://www.w3.org/2000/xmlns/") {
          return false;
        }
        has_ns = true;
        out.ns = std::move(value);
        continue;
      }
      std::string full = xml_prefix ? "xml:" + std::string(attr) : std::string(attr);
      for (const auto& a : out.attributes) {
        if (a.first == full) return false;  // expat's error to report
      }
      // A stanza has a few: room for four at once, not three growths.
      if (out.attributes.empty()) out.attributes.reserve(4);
      out.attributes.emplace_back(std::move(full), std::move(value));
    }
    if (!has_ns) out.ns.assign(scope);
    if (take('/')) return take('>');
    ++pos_;  // '>'
    for (;;) {
      if (!text(out.text)) return false;
      if (at_end()) return false;
      // At '<': an end tag, a child, or something else of XML's.
      if (pos_ + 1 >= in_.size()) return false;
      if (in_[pos_ + 1] == '/') {
        pos_ += 2;
        std::string_view end;
        if (!plain_name(end) || end != out.name) return false;
        blanks();
        return take('>');
      }
      Element& child = out.children.emplace_back();
      if (!element(child, out.ns, depth + 1)) return false;
    }
  }

 private:
  bool take(char c) {
    if (pos_ >= in_.size() || in_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool blanks() {
    const std::size_t from = pos_;
    skip_blanks();
    return pos_ > from;
  }
  static bool name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  static bool name_char(char c) {
    return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  }
  // ASCII names without a colon; names that start with "xml" in any case
  // are XML's own and left to expat.
  bool plain_name(std::string_view& name) {
    const std::size_t from = pos_;
    if (at_end() || !name_start(in_[pos_])) return false;
    while (pos_ < in_.size() && name_char(in_[pos_])) ++pos_;
    name = in_.substr(from, pos_ - from);
    if (pos_ < in_.size() && in_[pos_] == ':') return false;
    return !(name.size() >= 3 && (name[0] | 0x20) == 'x' && (name[1] | 0x20) == 'm' &&
             (name[2] | 0x20) == 'l');
  }
  // A plain name, "xmlns", or "xml:" and a plain name.
  bool attribute_name(std::string_view& name, bool& xml_prefix) {
    if (in_.substr(pos_, 4) == "xml:") {
      pos_ += 4;
      xml_prefix = true;
      return plain_name(name);
    }
    if (in_.substr(pos_, 5) == "xmlns" && (pos_ + 5 >= in_.size() || !name_char(in_[pos_ + 5]))) {
      if (pos_ + 5 < in_.size() && in_[pos_ + 5] == ':') return false;  // a prefix: expat's
      pos_ += 5;
      name = "xmlns";
      return true;
    }
    return plain_name(name);
  }
  // One character of content or of an attribute value, appended (with a
  // blank for \t and \n in an attribute, as attribute-value normalization
  // does); false for what the reader leaves to expat.
  bool character(std::string& out, bool in_attribute) {
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c >= 0x20 && c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++pos_;
      return true;
    }
    if (c == '\t' || c == '\n') {
      out.push_back(in_attribute ? ' ' : static_cast<char>(c));
      ++pos_;
      return true;
    }
    if (c < 0x80) return false;  // \r (line-end handling) and the other controls
    std::size_t end = pos_;
    const long cp = support::utf8::next_code_point(in_, end);
    if (cp < 0 || cp == 0xFFFE || cp == 0xFFFF) return false;  // not (valid) XML characters
    out.append(in_.substr(pos_, end - pos_));
    pos_ = end;
    return true;
  }
  // "&lt;" and the other four, or a character reference to an XML character.
  bool reference(std::string& out) {
    static constexpr std::pair<std::string_view, char> kPredefined[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& [ref, c] : kPredefined) {
      if (in_.substr(pos_, ref.size()) == ref) {
        out.push_back(c);
        pos_ += ref.size();
        return true;
      }
    }
    if (in_.substr(pos_, 2) != "&#") return false;
    std::size_t at = pos_ + 2;
    const bool hex = at < in_.size() && in_[at] == 'x';
    if (hex) ++at;
    long cp = 0;
    std::size_t digits = 0;
    for (; at < in_.size() && in_[at] != ';'; ++at, ++digits) {
      const char d = in_[at];
      int v;
      if (d >= '0' && d <= '9') {
        v = d - '0';
      } else if (hex && ((d | 0x20) >= 'a' && (d | 0x20) <= 'f')) {
        v = (d | 0x20) - 'a' + 10;
      } else {
        return false;
      }
      if (digits >= 8) return false;
      cp = cp * (hex ? 16 : 10) + v;
    }
    if (digits == 0 || at >= in_.size()) return false;
    const bool xml_char = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                          (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!xml_char) return false;
    support::utf8::append(out, static_cast<char32_t>(cp));
    pos_ = at + 1;
    return true;
  }
  // The run of printable ASCII from pos() on that needs no further look
  // (no '<', '&' or `stop`), appended at once.
  void append_run(std::string& out, char stop) {
    const std::size_t from = pos_;
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c < 0x20 || c > 0x7e || c == '<' || c == '&' || c == stop) break;
      ++pos_;
    }
    out.append(in_.data() + from, pos_ - from);
  }
  bool attribute_value(std::string& value) {
    if (at_end() || (in_[pos_] != '\'' && in_[pos_] != '"')) return false;
    const char quote = in_[pos_++];
    for (;;) {
      append_run(value, quote);
      if (at_end()) return false;
      const char c = in_[pos_];
      if (c == quote) {
        ++pos_;
        return true;
      }
      if (c == '<') return false;
      if (c == '&' ? !reference(value) : !character(value, true)) return false;
    }
  }
  // Character data up to the next '<' (or the end of the input).
  bool text(std::string& out) {
    for (;;) {
      append_run(out, ']');
      if (at_end() || in_[pos_] == '<') break;
      const char c = in_[pos_];
      if (c == ']' && in_.substr(pos_, 3) == "]]>") return false;  // not allowed in content
      if (c == '&' ? !reference(out) : !character(out, false)) return false;
    }
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  int max_depth_;
};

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
  XML_SetCdataSectionHandler(parser_, &StreamParser::on_cdata_start, &StreamParser::on_cdata_end);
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
    state_->in_cdata = false;
    state_->plain_declaration = true;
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
      !state_->in_cdata && boundary_ == fed_ && primer_ != nullptr) {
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
  default_ns_.clear();
  plain_ok_ = false;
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

std::uint64_t StreamParser::plain_stanzas_read() { return plain_read; }

// Whole stanzas of the plain form at the start of `bytes`, with the blanks
// between them (which expat, too, passes over at this level): read into
// events, and the bytes taken returned. It stops before anything else.
std::size_t StreamParser::read_plain_stanzas(std::string_view bytes) {
  PlainReader r(bytes, limits_.max_depth);
  for (;;) {
    r.skip_blanks();
    if (r.at_end()) return r.pos();  // blanks only: taken, as expat takes them
    const std::size_t start = r.pos();
    Element e;
    if (!r.element(e, default_ns_, 1) || r.pos() - start > limits_.max_element_bytes) {
      return start;  // from the '<' on, expat's
    }
    events_.push_back({StreamEvent::Kind::element, std::move(e)});
    ++plain_read;
  }
}

bool StreamParser::feed(std::string_view bytes) {
  if (failed()) return false;
  if (bytes.empty()) return true;
  if (parser_ == nullptr && plain_ok_ && limits_.plain_stanzas && depth_ == 1 && !closed_) {
    const std::size_t taken = read_plain_stanzas(bytes);
    fed_ += taken;
    boundary_ = fed_;
    bytes.remove_prefix(taken);
    if (bytes.empty()) return true;
  }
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
  plain_ok_ = utf8_compatible(st.prolog) && st.plain_declaration;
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
  std::string_view name = encoding != nullptr ? encoding : "UTF-8";
  s.state_->plain_declaration = std::string_view(version) == "1.0" && name.size() == 5 &&
                                std::equal(name.begin(), name.end(), "UTF-8", [](char a, char b) {
                                  return (a >= 'a' && a <= 'z' ? a - 32 : a) == b;
                                });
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
  if (prefix == nullptr) s.default_ns_ = uri != nullptr ? uri : "";
  std::string& decls = s.state_->ns_decls;
  decls += " xmlns";
  if (prefix != nullptr) decls.append(":").append(prefix);
  decls += "=\"";
  if (uri != nullptr) append_escaped_attr(decls, uri);
  decls += '"';
}

void StreamParser::on_cdata_start(void* p) { self_of(p)->state_->in_cdata = true; }

void StreamParser::on_cdata_end(void* p) { self_of(p)->state_->in_cdata = false; }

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
