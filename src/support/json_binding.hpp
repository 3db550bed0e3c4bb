// JSON to records and back: field tables per record, strict and partial decoding, compact encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json_reader.hpp"
#include "support/json_text.hpp"

namespace fleetsim::support::json {

// How decoding reacts to a value of the wrong JSON type.
enum class Mode {
  Strict,   // the first error fails the whole decode; the result is left empty
  Partial,  // the value is skipped, the rest still decoded, the first error reported
};

// A JSON array of which only the first element is kept, and how many there
// were: for lists where only the first element matters, so that a long list
// costs no record per element. Every element is still decoded, so a value of
// the wrong type anywhere is reported as in a full list.
template <class T>
struct FirstOf {
  T first{};
  std::size_t count = 0;

  bool empty() const { return count == 0; }
  std::size_t size() const { return count; }
  const T& front() const { return first; }
  bool operator==(const FirstOf&) const = default;
};

// Whether a document key names a field: equal, or equal when letter case is
// ignored (Unicode simple case folding, so U+212A KELVIN SIGN matches "k" and
// U+017F LONG S matches "s").
bool key_equals_ignoring_case(std::string_view document_key, std::string_view field_key);

class Binder;

// One entry of a record's field table: the JSON key, how a value read for it
// is stored (`bind` returns false when decoding must stop), and how the field
// is written (nullptr for members that cannot be, such as FirstOf).
template <class Record>
struct Field {
  std::string_view key;
  bool (*bind)(Record& record, Reader::Event first, Binder& binder);
  void (*write)(const Record& record, std::string& out);
  bool writable;  // whether `write` is set (a constant where the pointer's value is not)
};

// A record type is bindable when `json_fields(const Record*)`, found by
// argument-dependent lookup, returns its field table (an array of Field).
// Decoding matches document keys against it; encoding writes the fields in
// its order.
template <class T>
concept BindableRecord = requires(const T* p) {
  json_fields(p);
};

// Writing: compact, no blank between tokens.
inline void append_value(std::string& out, const std::string& value) { append_string(out, value); }
inline void append_value(std::string& out, std::int64_t value) { append_integer(out, value); }
template <class T>
void append_value(std::string& out, const std::vector<T>& values);
template <BindableRecord R>
void append_value(std::string& out, const R& record);

template <class T>
void append_value(std::string& out, const std::vector<T>& values) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_value(out, values[i]);
  }
  out.push_back(']');
}

template <BindableRecord R>
void append_value(std::string& out, const R& record) {
  out.push_back('{');
  bool first = true;
  for (const auto& f : json_fields(static_cast<const R*>(nullptr))) {
    if (!first) out.push_back(',');
    first = false;
    append_string(out, f.key);
    out.push_back(':');
    f.write(record, out);
  }
  out.push_back('}');
}

template <BindableRecord R>
constexpr bool every_field_writable() {
  for (const auto& f : json_fields(static_cast<const R*>(nullptr))) {
    if (!f.writable) return false;
  }
  return true;
}

// The record as compact JSON, members in field-table order.
template <BindableRecord R>
std::string encode(const R& record) {
  static_assert(every_field_writable<R>(), "a field of this record cannot be written");
  std::string out;
  out.reserve(320);
  append_value(out, record);
  return out;
}

// Decoding state: the reader, the mode, the path of the value being decoded
// (for error texts) and the first error. Each bind is handed the first event
// of the value and reads the rest of it.
class Binder {
 public:
  using Event = Reader::Event;

  // Room for the path of any value of the records decoded here, so that
  // descending takes no allocation per level.
  Binder(Reader& reader, Mode mode) : reader_(reader), mode_(mode) { path_.reserve(8); }

  bool bind(std::string& out, Event first);
  bool bind(std::int64_t& out, Event first);

  template <BindableRecord R>
  bool bind(R& out, Event first) {
    if (first == Event::Null) return true;  // null leaves the field as it is
    if (first != Event::BeginObject) return wrong_type("an object", first);
    const auto& fields = json_fields(static_cast<const R*>(nullptr));
    for (;;) {
      const Event member = reader_.next();
      if (member == Event::EndObject) return true;
      if (member != Event::Key) return false;  // not well-formed
      const std::string& key = reader_.text();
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
      if (match == nullptr) {
        // Keys that name no field are ignored, whatever their value holds.
        if (!reader_.skip(reader_.next())) return false;
        continue;
      }
      path_.push_back(Segment{key, 0, false});
      const bool go_on = match->bind(out, reader_.next(), *this);
      path_.pop_back();
      if (!go_on) return false;
    }
  }

  // A later array replaces what an earlier duplicate key filled; a null
  // element becomes an empty record.
  template <class T>
  bool bind(std::vector<T>& out, Event first) {
    if (first == Event::Null) return true;
    if (first != Event::BeginArray) return wrong_type("an array", first);
    out.clear();
    return elements([&](std::size_t, Event e) { return bind(out.emplace_back(), e); });
  }

  // As a vector, but elements after the first are decoded into a scratch
  // record and dropped.
  template <class T>
  bool bind(FirstOf<T>& out, Event first) {
    if (first == Event::Null) return true;
    if (first != Event::BeginArray) return wrong_type("an array", first);
    out = FirstOf<T>{};
    return elements([&](std::size_t index, Event e) {
      ++out.count;
      if (index == 0) return bind(out.first, e);
      T scratch{};
      return bind(scratch, e);
    });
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

  // Calls `each(index, first event)` for every element of the array just begun.
  template <class Each>
  bool elements(Each each) {
    for (std::size_t index = 0;; ++index) {
      const Event e = reader_.next();
      if (e == Event::EndArray) return true;
      if (e == Event::Error) return false;
      path_.push_back(Segment{{}, index, true});
      const bool go_on = each(index, e);
      path_.pop_back();
      if (!go_on) return false;
    }
  }

  // Records the error, then skips the rest of the value when decoding goes on.
  bool wrong_type(std::string_view expected, Event found);
  std::string location() const;

  Reader& reader_;
  Mode mode_;
  std::vector<Segment> path_;
  std::string error_;
};

namespace detail {
template <class M>
struct member_pointer;
template <class R, class T>
struct member_pointer<T R::*> {
  using record = R;
  using type = T;
};
template <class T>
concept Writable = requires(std::string& out, const T& value) {
  append_value(out, value);
};
}  // namespace detail

// The field-table entry for data member `Member` under JSON key `key`:
//   constexpr std::array fields{json::field<&Entry::Name>("name"), ...};
template <auto Member>
constexpr Field<typename detail::member_pointer<decltype(Member)>::record> field(
    std::string_view key) {
  using R = typename detail::member_pointer<decltype(Member)>::record;
  using T = typename detail::member_pointer<decltype(Member)>::type;
  void (*write)(const R&, std::string&) = nullptr;
  if constexpr (detail::Writable<T>) {
    write = [](const R& record, std::string& out) { append_value(out, record.*Member); };
  }
  return {key,
          [](R& record, Reader::Event first, Binder& binder) -> bool {
            return binder.bind(record.*Member, first);
          },
          write, detail::Writable<T>};
}

// The outcome of a decode: the value, and the first error (empty on success).
template <class T>
struct Decoded {
  T value{};
  std::string error;
  bool ok() const { return error.empty(); }
};

// Decodes `text` into a fresh T (a bindable record or a vector of them).
// Text that is not well-formed JSON fills nothing in either mode, and its
// syntax error is the one reported even when a value of the wrong type came
// before it. A top-level null leaves the value empty.
template <class T>
Decoded<T> decode(std::string_view text, Mode mode) {
  Decoded<T> out;
  Reader reader(text);
  Binder binder(reader, mode);
  binder.bind(out.value, reader.next());
  // Whatever the binder did not read must still be well-formed.
  for (Reader::Event e = reader.next(); e != Reader::Event::End && e != Reader::Event::Error;
       e = reader.next()) {
  }
  if (!reader.error().empty()) {
    out.value = T{};
    out.error = reader.error();
  } else if (binder.failed()) {
    out.error = binder.error();
    if (mode == Mode::Strict) out.value = T{};  // nothing half-done
  }
  return out;
}

}  // namespace fleetsim::support::json
