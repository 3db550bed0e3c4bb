// Lenient JSON-to-record binding: field tables per record, strict and partial decoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace fleetsim::support::json {

// How decoding reacts to a value of the wrong JSON type.
enum class Mode {
  Strict,   // the first error fails the whole decode; the result is left empty
  Partial,  // the value is skipped, the rest still decoded, the first error reported
};

// A parsed document, kept flat (one vector of nodes linked by index) so that
// neither building nor destroying it recurses, however deep the input nests.
// Members keep document order and duplicate keys.
enum class Kind : std::uint8_t {
  Null,
  Boolean,
  Integer,     // a whole number within the signed 64-bit range
  OutOfRange,  // a whole number outside it; `text` holds it as written
  Fraction,    // a number with fraction or exponent; `text` holds it as written
  String,
  Array,
  Object,
};

inline constexpr std::uint32_t kNoNode = 0xffffffffu;

struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::string key;   // the member's name when the parent is an object
  std::string text;  // a string's value, or a number as written
  std::uint32_t first_child = kNoNode;
  std::uint32_t next_sibling = kNoNode;
};

struct Document {
  std::vector<Node> nodes;  // nodes[0] is the root
};

// Parses `text` as one JSON value with nothing but white space around it.
// Returns an empty string on success, otherwise "invalid JSON at line L,
// column C: what was wrong".
std::string parse(std::string_view text, Document& doc);

// Whether a document key names a field: equal, or equal when letter case is
// ignored (Unicode simple case folding, so U+212A KELVIN SIGN matches "k" and
// U+017F LONG S matches "s").
bool key_equals_ignoring_case(std::string_view document_key, std::string_view field_key);

class Binder;

// One entry of a record's field table: the JSON key and how its value is
// stored. `bind` returns false when decoding must stop.
template <class Record>
struct Field {
  std::string_view key;
  bool (*bind)(Record& record, std::uint32_t node, Binder& binder);
};

// A record type is bindable when `json_fields(const Record*)`, found by
// argument-dependent lookup, returns its field table (an array of Field).
template <class T>
concept BindableRecord = requires(const T* p) { json_fields(p); };

namespace detail {
template <class M>
struct member_pointer;
template <class R, class T>
struct member_pointer<T R::*> {
  using record = R;
  using type = T;
};
}  // namespace detail

// Decoding state: the document, the mode, the path of the value being
// decoded (for error texts) and the first error.
class Binder {
 public:
  Binder(const Document& doc, Mode mode) : doc_(doc), mode_(mode) {}

  bool bind(std::string& out, std::uint32_t node);
  bool bind(std::int64_t& out, std::uint32_t node);

  template <BindableRecord R>
  bool bind(R& out, std::uint32_t node) {
    const Node& n = doc_.nodes[node];
    if (n.kind == Kind::Null) return true;  // null leaves the field as it is
    if (n.kind != Kind::Object) return wrong_type("an object", n);
    const auto& fields = json_fields(static_cast<const R*>(nullptr));
    for (std::uint32_t m = n.first_child; m != kNoNode; m = doc_.nodes[m].next_sibling) {
      const std::string& key = doc_.nodes[m].key;
      const Field<R>* match = nullptr;
      for (const auto& f : fields) {
        if (f.key == key) {
          match = &f;
          break;
        }
      }
      if (match == nullptr) {
        for (const auto& f : fields) {
          if (key_equals_ignoring_case(key, f.key)) {
            match = &f;
            break;
          }
        }
      }
      if (match == nullptr) continue;  // keys that name no field are ignored
      path_.push_back(Segment{key, 0, false});
      const bool go_on = match->bind(out, m, *this);
      path_.pop_back();
      if (!go_on) return false;
    }
    return true;
  }

  // A later array replaces what an earlier duplicate key filled; a null
  // element becomes an empty record.
  template <class T>
  bool bind(std::vector<T>& out, std::uint32_t node) {
    const Node& n = doc_.nodes[node];
    if (n.kind == Kind::Null) return true;
    if (n.kind != Kind::Array) return wrong_type("an array", n);
    out.clear();
    std::size_t index = 0;
    for (std::uint32_t e = n.first_child; e != kNoNode; e = doc_.nodes[e].next_sibling, ++index) {
      path_.push_back(Segment{{}, index, true});
      const bool go_on = bind(out.emplace_back(), e);
      path_.pop_back();
      if (!go_on) return false;
    }
    return true;
  }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // Records the first error at the current path; true when decoding goes on.
  bool fail(std::string_view what);

 private:
  struct Segment {
    std::string key;
    std::size_t index;
    bool is_index;
  };
  bool wrong_type(std::string_view expected, const Node& found);
  std::string location() const;

  const Document& doc_;
  Mode mode_;
  std::vector<Segment> path_;
  std::string error_;
};

// The field-table entry for data member `Member` under JSON key `key`:
//   constexpr std::array fields{json::field<&Entry::Name>("name"), ...};
template <auto Member>
constexpr Field<typename detail::member_pointer<decltype(Member)>::record> field(
    std::string_view key) {
  using R = typename detail::member_pointer<decltype(Member)>::record;
  return {key, [](R& record, std::uint32_t node, Binder& binder) -> bool {
            return binder.bind(record.*Member, node);
          }};
}

// The outcome of a decode: the value, and the first error (empty on success).
template <class T>
struct Decoded {
  T value{};
  std::string error;
  bool ok() const { return error.empty(); }
};

// Decodes `text` into a fresh T (a bindable record or a vector of them).
// Text that is not well-formed JSON fills nothing in either mode. A top-level
// null leaves the value empty.
template <class T>
Decoded<T> decode(std::string_view text, Mode mode) {
  Decoded<T> out;
  Document doc;
  out.error = parse(text, doc);
  if (!out.ok()) return out;
  Binder binder(doc, mode);
  binder.bind(out.value, 0);
  if (binder.failed()) {
    out.error = binder.error();
    if (mode == Mode::Strict) out.value = T{};  // nothing half-done
  }
  return out;
}

}  // namespace fleetsim::support::json
