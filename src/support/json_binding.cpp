// JSON to records and back: key folding, the scalar rules and the error texts.
#include "support/json_binding.hpp"

#include "support/utf8.hpp"

namespace fleetsim::support::json {
namespace {

// Simple case folding, enough to compare against field keys, which are ASCII:
// the only code points outside ASCII that fold onto ASCII letters are
// U+212A KELVIN SIGN (k) and U+017F LATIN SMALL LETTER LONG S (s).
long fold(long cp) {
  if (cp >= 'A' && cp <= 'Z') return cp - 'A' + 'a';
  if (cp == 0x212a) return 'k';
  if (cp == 0x017f) return 's';
  return cp;
}

std::string_view kind_name(Reader::Event event) {
  using Event = Reader::Event;
  switch (event) {
    case Event::Null: return "null";
    case Event::Boolean: return "a boolean";
    case Event::Number: return "a number";
    case Event::String: return "a string";
    case Event::BeginArray: return "an array";
    case Event::BeginObject: return "an object";
    default: return "a value";
  }
}

}  // namespace

bool key_equals_ignoring_case(std::string_view document_key, std::string_view field_key) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < document_key.size() && j < field_key.size()) {
    const long a = utf8::next_code_point(document_key, i);
    const long b = utf8::next_code_point(field_key, j);
    if (a < 0 || b < 0 || fold(a) != fold(b)) return false;
  }
  return i == document_key.size() && j == field_key.size();
}

bool Binder::bind(std::string& out, Event first) {
  if (first == Event::Null) return true;
  if (first != Event::String) return wrong_type("a string", first);
  out = reader_.text();
  return true;
}

bool Binder::bind(std::int64_t& out, Event first) {
  if (first == Event::Null) return true;
  if (first != Event::Number) return wrong_type("an integer", first);
  switch (reader_.number()) {
    case Reader::Number::Integer: out = reader_.integer(); return true;
    case Reader::Number::OutOfRange:
      return fail(reader_.text() + " is outside the signed 64-bit integer range");
    case Reader::Number::Fraction:
      return fail(reader_.text() + " is not an integer (written with a fraction or an exponent)");
  }
  return fail("unreadable number");
}

bool Binder::fail(std::string_view what) {
  if (error_.empty()) {
    error_ = location();
    error_ += what;
  }
  return mode_ == Mode::Partial;
}

bool Binder::wrong_type(std::string_view expected, Event found) {
  if (found == Event::Error || found == Event::End) return false;  // the reader has the error
  std::string what = "expected ";
  what += expected;
  what += ", found ";
  what += kind_name(found);
  if (!fail(what)) return false;
  return reader_.skip(found);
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
        out += '[';
        out += std::to_string(path_[k].index);
        out += ']';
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
