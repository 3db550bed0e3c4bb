// Lenient JSON-to-record binding: the flat document builder and the scalar rules.
#include "support/json_binding.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace fleetsim::support::json {
namespace {

// Builds the flat document from nlohmann's SAX events, which arrive in
// document order and keep duplicate keys (its DOM would drop them).
class DocumentBuilder {
 public:
  DocumentBuilder(Document& doc, std::string_view text) : doc_(doc), text_(text) {}

  bool null() { return add(Node{}); }
  bool boolean(bool value) {
    Node n;
    n.kind = Kind::Boolean;
    n.boolean = value;
    return add(std::move(n));
  }
  bool number_integer(std::int64_t value) {
    Node n;
    n.kind = Kind::Integer;
    n.integer = value;
    return add(std::move(n));
  }
  bool number_unsigned(std::uint64_t value) {
    Node n;
    if (value > static_cast<std::uint64_t>(INT64_MAX)) {
      n.kind = Kind::OutOfRange;
      n.text = std::to_string(value);
    } else {
      n.kind = Kind::Integer;
      n.integer = static_cast<std::int64_t>(value);
    }
    return add(std::move(n));
  }
  bool number_float(double, const std::string& raw) {
    // nlohmann hands whole numbers beyond 64 bits over as floats too.
    Node n;
    n.kind = raw.find_first_of(".eE") == std::string::npos ? Kind::OutOfRange : Kind::Fraction;
    n.text = raw;
    return add(std::move(n));
  }
  bool string(std::string& value) {
    Node n;
    n.kind = Kind::String;
    n.text = std::move(value);
    return add(std::move(n));
  }
  bool binary(nlohmann::json::binary_t&) { return false; }  // not produced by JSON text
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool key(std::string& name) {
    pending_key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
    // A syntax error's text carries its line and column; the others (a
    // number too large for a double: "1e400") carry none, so the place is
    // worked out from the byte position here.
    error_ = dynamic_cast<const nlohmann::json::parse_error*>(&ex) != nullptr
                 ? describe(ex.what())
                 : "invalid JSON" + place(position) + ": " + reason(ex.what());
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Open {
    std::uint32_t node;
    std::uint32_t last_child;
  };

  // nlohmann's text reads "[json.exception.parse_error.101] parse error at
  // line L, column C: syntax error while parsing value - invalid literal;
  // last read: '...'". We keep the position and the reason and drop the
  // "last read" excerpt: it can quote a password from the credentials file.
  static std::string describe(std::string_view what) {
    std::string_view rest = what;
    if (auto at = rest.find("parse error"); at != std::string_view::npos) {
      rest.remove_prefix(at + std::string_view("parse error").size());
    }
    if (auto last = rest.find("; last read:"); last != std::string_view::npos) {
      rest = rest.substr(0, last);
    }
    return "invalid JSON" + std::string(rest);
  }

  // " at line L, column C" of byte `position`, counted as nlohmann counts.
  std::string place(std::size_t position) const {
    const std::string_view before = text_.substr(0, std::min(position, text_.size()));
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (before[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return " at line " + std::to_string(line) + ", column " + std::to_string(before.size() - line_start);
  }

  // The exception's text without its "[json.exception.kind.N] " tag.
  static std::string reason(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
  }

  bool add(Node n) {
    const auto index = static_cast<std::uint32_t>(doc_.nodes.size());
    if (!open_.empty()) {
      Open& parent = open_.back();
      if (doc_.nodes[parent.node].kind == Kind::Object) n.key = std::move(pending_key_);
      if (parent.last_child == kNoNode) {
        doc_.nodes[parent.node].first_child = index;
      } else {
        doc_.nodes[parent.last_child].next_sibling = index;
      }
      parent.last_child = index;
    }
    doc_.nodes.push_back(std::move(n));
    return true;
  }

  bool open(Kind kind) {
    Node n;
    n.kind = kind;
    add(std::move(n));
    open_.push_back(Open{static_cast<std::uint32_t>(doc_.nodes.size() - 1), kNoNode});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Document& doc_;
  std::string_view text_;
  std::vector<Open> open_;
  std::string pending_key_;
  std::string error_;
};

// The next code point of `s` from `i`, or -1 for a byte that starts no valid
// sequence (document keys come from nlohmann, which checks UTF-8, so this
// only guards the field keys of our own tables).
long next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return -1;
  }
  long cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += static_cast<std::size_t>(len);
  return cp;
}

// Simple case folding, enough to compare against field keys, which are ASCII:
// the only code points outside ASCII that fold onto ASCII letters are
// U+212A KELVIN SIGN (k) and U+017F LATIN SMALL LETTER LONG S (s).
long fold(long cp) {
  if (cp >= 'A' && cp <= 'Z') return cp - 'A' + 'a';
  if (cp == 0x212a) return 'k';
  if (cp == 0x017f) return 's';
  return cp;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "a boolean";
    case Kind::Integer:
    case Kind::OutOfRange:
    case Kind::Fraction: return "a number";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

}  // namespace

std::string parse(std::string_view text, Document& doc) {
  doc.nodes.clear();
  DocumentBuilder builder(doc, text);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  if (ok) return {};
  doc.nodes.clear();
  return builder.error().empty() ? std::string("invalid JSON") : builder.error();
}

bool key_equals_ignoring_case(std::string_view document_key, std::string_view field_key) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < document_key.size() && j < field_key.size()) {
    const long a = next_code_point(document_key, i);
    const long b = next_code_point(field_key, j);
    if (a < 0 || b < 0 || fold(a) != fold(b)) return false;
  }
  return i == document_key.size() && j == field_key.size();
}

bool Binder::bind(std::string& out, std::uint32_t node) {
  const Node& n = doc_.nodes[node];
  if (n.kind == Kind::Null) return true;
  if (n.kind != Kind::String) return wrong_type("a string", n);
  out = n.text;
  return true;
}

bool Binder::bind(std::int64_t& out, std::uint32_t node) {
  const Node& n = doc_.nodes[node];
  switch (n.kind) {
    case Kind::Null: return true;
    case Kind::Integer: out = n.integer; return true;
    case Kind::OutOfRange: return fail(n.text + " is outside the signed 64-bit integer range");
    case Kind::Fraction:
      return fail(n.text + " is not an integer (written with a fraction or an exponent)");
    default: return wrong_type("an integer", n);
  }
}

bool Binder::fail(std::string_view what) {
  if (error_.empty()) {
    error_ = location();
    error_ += what;
  }
  return mode_ == Mode::Partial;
}

bool Binder::wrong_type(std::string_view expected, const Node& found) {
  std::string what = "expected ";
  what += expected;
  what += ", found ";
  what += kind_name(found.kind);
  return fail(what);
}

// "entry 2, key "port": " for the value of key port in element 2 of a
// top-level array; "key "commands[0].params": " inside a top-level object;
// "top level: " for the document itself. Indexes count from 0.
std::string Binder::location() const {
  if (path_.empty()) return "top level: ";
  std::string out;
  std::size_t i = 0;
  if (path_[0].is_index) {
    out = "entry " + std::to_string(path_[0].index);
    i = 1;
  }
  if (i < path_.size()) {
    if (!out.empty()) out += ", ";
    out += "key \"";
    for (std::size_t k = i; k < path_.size(); ++k) {
      if (path_[k].is_index) {
        out += "[" + std::to_string(path_[k].index) + "]";
      } else {
        if (k > i) out += ".";
        out += path_[k].key;
      }
    }
    out += "\"";
  }
  out += ": ";
  return out;
}

}  // namespace fleetsim::support::json
