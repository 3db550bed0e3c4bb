// Tests of the JSON binding layer: reading rules, strict and partial modes, error texts.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/case_print.hpp"
#include "support/json_binding.hpp"

namespace json = fleetsim::support::json;

namespace bindtest {

// Decodes small JSON documents into test records and compares a rendered form of the record and
// the exact error text. The json_fields overloads tie members to keys, and render turns a record
// into one short string, so that a table row can state its whole outcome. One table of documents
// runs in both modes: the error is the same in each, but partial mode keeps what was well typed
// while strict mode returns an empty record. Further tests cover top-level lists, keys that differ
// only in case, hostile input and the key comparison by itself.
struct Inner {
  std::string Name;
  std::int64_t Count = 0;
};
// Holds one member of each kind the tables exercise: an integer, a string, a nested record and a
// list of records. Version starts at 0, so an untouched record renders predictably.
struct Outer {
  std::int64_t Version = 0;
  std::string Id;
  Inner Child;
  std::vector<Inner> Items;
};
// Two keys that differ only in letter case: the exact match must win.
struct Cased {
  // Named for the case of its key, "key", not for what it holds; Upper belongs to "KEY".
  std::string Lower;
  std::string Upper;
};

// The parameter has no name and is never read; its type alone picks the overload. Being in the
// record's namespace lets argument-dependent lookup find it.
constexpr auto json_fields(const Inner*) {
  return std::array{json::field<&Inner::Name>("name"), json::field<&Inner::Count>("count")};
}
constexpr auto json_fields(const Outer*) {
  return std::array{json::field<&Outer::Version>("version"), json::field<&Outer::Id>("id"),
                    json::field<&Outer::Child>("child"), json::field<&Outer::Items>("items")};
}
// The order matters: a key such as "Key" matches neither field exactly and goes to the first one
// listed, here Lower.
constexpr auto json_fields(const Cased*) {
  return std::array{json::field<&Cased::Lower>("key"), json::field<&Cased::Upper>("KEY")};
}

// An empty name still leaves its space, so a default record renders as "{ 0}".
std::string render(const Inner& i) { return "{" + i.Name + " " + std::to_string(i.Count) + "}"; }
// Fields are separated by single spaces and not quoted, so an empty Id shows up as two spaces in a
// row. The expected strings in the tables depend on that exact spacing.
std::string render(const Outer& o) {
  std::string out = "{" + std::to_string(o.Version) + " " + o.Id + " " + render(o.Child) + " [";
  // Puts the space before each item but the first, so an empty list is "[]" and two items are "[{a
  // 0} {b 0}]".
  for (std::size_t k = 0; k < o.Items.size(); ++k) out += (k ? " " : "") + render(o.Items[k]);
  return out + "]}";
}
// Renders a top-level list in the same form as the list inside Outer.
std::string render(const std::vector<Inner>& v) {
  std::string out = "[";
  for (std::size_t k = 0; k < v.size(); ++k) out += (k ? " " : "") + render(v[k]);
  return out + "]";
}

}  // namespace bindtest

namespace {

using bindtest::Outer;

// What render gives for a default Outer; the two spaces stand around the empty Id.
constexpr const char* kEmpty = "{0  { 0} []}";

// One document, what the partial mode fills and the first error (empty when
// none). The strict mode must give the same when there is no error, and an
// empty record with the same error otherwise.
struct Case {
  // Also becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits and underscores.
  const char* name;
  const char* text;
  const char* filled;
  // Compared as a whole, so a changed wording in the binding layer, or in the parser messages it
  // passes on, fails here.
  const char* error;
};

void PrintTo(const Case& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name, c.text);
}

// For repeated keys the later scalar or list replaces the earlier one, but objects merge: child
// {"name":"a","count":1} followed by {"count":5} gives {a 5}. A null changes nothing. Keys fold
// the long s to s, while values keep their bytes, as the Kelvin sign in a name shows. The dotless
// i literal is split because the "d" after it would be read as another hex digit. Columns count
// from 1: the truncated text has 21 characters, so its end is reported at column 22.
const Case kCases[] = {
    {"all_fields",
     R"({"version":1,"id":"a","child":{"name":"n","count":2},"items":[{"name":"i","count":3}]})",
     "{1 a {n 2} [{i 3}]}", ""},
    {"keys_ignore_case", R"({"VERSION":2,"Id":"b","cHiLd":{"NAME":"n","Count":4}})",
     "{2 b {n 4} []}", ""},
    {"kelvin_and_long_s_fold",
     "{\"ITEM\xC5\xBF\":[{\"name\":\"s\"}],\"child\":{\"COUNT\":1,\"name\":\"\xE2\x84\xAA\"}}",
     "{0  {\xE2\x84\xAA 1} [{s 0}]}", ""},
    {"dotless_i_does_not_fold",
     "{\"\xC4\xB1"
     "d\":\"x\"}",
     "{0  { 0} []}", ""},
    {"unknown_keys_ignored", R"({"extra":{"deep":[1,"x",{"y":null}],"id":"not me"},"id":"c"})",
     "{0 c { 0} []}", ""},
    {"null_leaves_empty", R"({"version":null,"id":null,"child":null,"items":null})", "{0  { 0} []}",
     ""},
    {"empty_object", "{}", "{0  { 0} []}", ""},
    {"top_level_null", "null", "{0  { 0} []}", ""},
    {"later_duplicate_wins", R"({"id":"first","ID":"second","version":1,"version":2})",
     "{2 second { 0} []}", ""},
    {"later_null_keeps_earlier", R"({"id":"kept","id":null})", "{0 kept { 0} []}", ""},
    {"later_array_replaces", R"({"items":[{"name":"a"},{"name":"b"}],"items":[{"name":"c"}]})",
     "{0  { 0} [{c 0}]}", ""},
    {"later_object_merges_into_record", R"({"child":{"name":"a","count":1},"child":{"count":5}})",
     "{0  {a 5} []}", ""},
    {"null_element_is_empty_record", R"({"items":[null,{"name":"x"}]})", "{0  { 0} [{ 0} {x 0}]}",
     ""},
    {"int64_extremes", R"({"version":9223372036854775807,"child":{"count":-9223372036854775808}})",
     "{9223372036854775807  { -9223372036854775808} []}", ""},
    {"minus_zero", R"({"version":-0})", "{0  { 0} []}", ""},
    {"string_escapes", R"({"id":"a\"b\\c\u00e9\ud83d\ude00"})",
     "{0 a\"b\\c\xC3\xA9\xF0\x9F\x98\x80 { 0} []}", ""},

    {"integer_as_string", R"({"version":"1","id":"keep"})", "{0 keep { 0} []}",
     R"(key "version": expected an integer, found a string)"},
    {"string_as_number", R"({"id":5,"version":7})", "{7  { 0} []}",
     R"(key "id": expected a string, found a number)"},
    {"string_as_boolean", R"({"id":true})", kEmpty,
     R"(key "id": expected a string, found a boolean)"},
    {"first_error_reported", R"({"version":"x","id":3,"child":{"name":"k"}})", "{0  {k 0} []}",
     R"(key "version": expected an integer, found a string)"},
    {"nested_path", R"({"items":[{"name":"ok"},{"count":true}],"id":"z"})",
     "{0 z { 0} [{ok 0} { 0}]}", R"(key "items[1].count": expected an integer, found a boolean)"},
    {"path_uses_document_key", R"({"CHILD":{"Count":"3"}})", kEmpty,
     R"(key "CHILD.Count": expected an integer, found a string)"},
    {"record_as_array", R"({"child":[],"id":"q"})", "{0 q { 0} []}",
     R"(key "child": expected an object, found an array)"},
    {"list_as_object", R"({"items":{},"version":3})", "{3  { 0} []}",
     R"(key "items": expected an array, found an object)"},
    {"element_not_object", R"({"items":[5,{"name":"b"}]})", "{0  { 0} [{ 0} {b 0}]}",
     R"(key "items[0]": expected an object, found a number)"},
    {"fraction", R"({"version":1.0,"id":"f"})", "{0 f { 0} []}",
     R"(key "version": 1.0 is not an integer (written with a fraction or an exponent))"},
    {"exponent", R"({"version":1e2})", kEmpty,
     R"(key "version": 1e2 is not an integer (written with a fraction or an exponent))"},
    {"above_int64", R"({"version":9223372036854775808})", kEmpty,
     R"(key "version": 9223372036854775808 is outside the signed 64-bit integer range)"},
    {"below_int64", R"({"version":-9223372036854775809})", kEmpty,
     R"(key "version": -9223372036854775809 is outside the signed 64-bit integer range)"},
    {"beyond_uint64", R"({"version":123456789012345678901234567890})", kEmpty,
     R"(key "version": 123456789012345678901234567890 is outside the signed 64-bit integer range)"},
    {"top_level_wrong_type", R"([{"id":"a"}])", kEmpty,
     "top level: expected an object, found an array"},

    // Text that is not well-formed JSON fills nothing, even before the fault.
    {"truncated", R"({"id":"a","version":1)", kEmpty,
     "invalid JSON at line 1, column 22: syntax error while parsing object - unexpected end of "
     "input; "
     "expected '}'"},
    {"trailing_comma", R"({"id":"a",})", kEmpty,
     "invalid JSON at line 1, column 11: syntax error while parsing object key - unexpected '}'; "
     "expected string literal"},
    {"second_value", R"({"id":"a"} {})", kEmpty,
     "invalid JSON at line 1, column 12: syntax error while parsing value - unexpected '{'; "
     "expected end of input"},
    {"line_and_column", "{\n  \"id\": \"a\",\n  \"version\": x\n}", kEmpty,
     "invalid JSON at line 3, column 14: syntax error while parsing value - invalid literal"},
    {"plain_text", "hello", kEmpty,
     "invalid JSON at line 1, column 1: syntax error while parsing value - invalid literal"},
    {"empty_text", "", kEmpty,
     "invalid JSON at line 1, column 1: syntax error while parsing value - unexpected end of "
     "input; "
     "expected '[', '{', or a literal"},
};

// Both tests below use this fixture, so each document runs once in partial and once in strict
// mode.
class DecodeRecord : public testing::TestWithParam<Case> {};

// A wrong type costs only the member it was meant for: in {"version":"1","id":"keep"} the version
// stays 0 and the id is still filled.
TEST_P(DecodeRecord, PartialFillsWhatIsWellTyped) {
  const Case& c = GetParam();
  auto d = json::decode<Outer>(c.text, json::Mode::Partial);
  EXPECT_EQ(bindtest::render(d.value), c.filled);
  EXPECT_EQ(d.error, c.error);
}

// The same document with "version":"1" must now lose its good id as well, since one error empties
// the whole record.
TEST_P(DecodeRecord, StrictIsAllOrNothing) {
  const Case& c = GetParam();
  auto d = json::decode<Outer>(c.text, json::Mode::Strict);
  // The row's filled text holds for strict mode only if no error is expected; otherwise the record
  // must equal a default one.
  EXPECT_EQ(bindtest::render(d.value), std::string(c.error).empty() ? c.filled : kEmpty);
  EXPECT_EQ(d.error, c.error);
}

// Names each run after its row, so that a failure or a test filter refers to the document and not
// to an index.
INSTANTIATE_TEST_SUITE_P(Documents, DecodeRecord, testing::ValuesIn(kCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A top-level list: null gives an empty list, entries are named by index.
struct ListCase {
  const char* name;
  const char* text;
  const char* filled;  // strict mode
  const char* error;
};

// A separate overload, as ListCase is a type of its own; it prints the row's name and text when a
// test fails.
void PrintTo(const ListCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name, c.text);
}

class DecodeList : public testing::TestWithParam<ListCase> {};

// Strictness covers the list as a whole: for [{"name":"a"},5] the good first entry is dropped too
// and the result is "[]".
TEST_P(DecodeList, Strict) {
  const ListCase& c = GetParam();
  auto d = json::decode<std::vector<bindtest::Inner>>(c.text, json::Mode::Strict);
  EXPECT_EQ(bindtest::render(d.value), c.filled);
  EXPECT_EQ(d.error, c.error);
}

// Entries count from 0, so the second one is "entry 1". At top level the index stands before the
// key, unlike the path form "items[1].count" used for a list inside a record.
INSTANTIATE_TEST_SUITE_P(
    Documents, DecodeList,
    testing::Values(ListCase{"null", "null", "[]", ""}, ListCase{"empty", "[]", "[]", ""},
                    ListCase{"two_records", R"([{"name":"a"},{"count":2}])", "[{a 0} { 2}]", ""},
                    ListCase{"entry_not_an_object", R"([{"name":"a"},5])", "[]",
                             "entry 1: expected an object, found a number"},
                    ListCase{"wrong_type_in_entry", R"([{"name":"a"},{"count":"2"}])", "[]",
                             R"(entry 1, key "count": expected an integer, found a string)"},
                    ListCase{"top_level_object", R"({"name":"a"})", "[]",
                             "top level: expected an array, found an object"},
                    ListCase{"top_level_string", R"("text")", "[]",
                             "top level: expected an array, found a string"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// In the last row "KEY" sets Upper to u and "key" sets Lower to l, each by exact match. "kEy"
// matches neither exactly, so it goes to Lower, the first field that folds, and replaces l with m.
TEST(DecodeCase, ExactKeyWinsOverCaseInsensitiveOne) {
  const struct {
    const char* text;
    const char* lower;
    const char* upper;
  } cases[] = {
      {R"({"KEY":"u"})", "", "u"},
      {R"({"key":"l"})", "l", ""},
      {R"({"Key":"x"})", "x", ""},  // no exact match: the first field that folds
      {R"({"KEY":"u","key":"l","kEy":"m"})", "m", "u"},
  };
  // Decoding is strict, so the empty error also shows that keys differing only in case are not
  // rejected as duplicates.
  for (const auto& c : cases) {
    auto d = json::decode<bindtest::Cased>(c.text, json::Mode::Strict);
    EXPECT_EQ(d.error, "") << c.text;
    EXPECT_EQ(d.value.Lower, c.lower) << c.text;
    EXPECT_EQ(d.value.Upper, c.upper) << c.text;
  }
}

TEST(DecodeErrors, SyntaxErrorsQuoteNoInput) {
  // A raw control character inside a password must not reach the log.
  auto d = json::decode<Outer>("{\"id\":\"s3cret\x01rest\"}", json::Mode::Strict);
  // rfind from position 0 tests for a prefix; the wording after it is left open. The control
  // character is the 14th: {"id":" takes seven columns and s3cret the next six.
  EXPECT_EQ(d.error.rfind("invalid JSON at line 1, column 14: ", 0), 0u) << d.error;
  EXPECT_EQ(d.error.find("s3cret"), std::string::npos) << d.error;
}

TEST(DecodeErrors, DeepNestingIsHandledWithoutRecursion) {
  // Unknown keys may hold anything; a deep value must neither crash the
  // parser nor the document's destruction.
  const std::size_t depth = 200000;
  // The id comes after the deep value, so reading it proves that the parser skipped all 200000
  // levels and found its place again.
  std::string text =
      "{\"extra\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"id\":\"ok\"}";
  // A recursive parser or destructor would use a stack frame per level here and could run out of
  // stack.
  auto d = json::decode<Outer>(text, json::Mode::Strict);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.value.Id, "ok");
}

TEST(KeyFolding, Table) {
  const struct {
    // Some of these literals are split after a hex escape, because a following "e" or "d" would be
    // taken as part of it.
    const char* document_key;
    const char* field_key;
    bool equal;
  } cases[] = {
      {"player_id", "player_id", true},
      {"PLAYER_ID", "player_id", true},
      {"Player_Id", "player_id", true},
      {"player_i", "player_id", false},
      {"player_idx", "player_id", false},
      {"player-id", "player_id", false},
      {"", "", true},
      {"\xE2\x84\xAA"
       "ey",
       "key", true},
      {"u\xC5\xBF"
       "er",
       "user", true},
      {"\xC4\xB0"
       "d",
       "id", false},
      {"\xC3\xA9", "e", false},
  };
  for (const auto& c : cases) {
    // The key from the document goes first and the field's own key second; the non-ASCII rows have
    // their special letter only on the document's side.
    EXPECT_EQ(json::key_equals_ignoring_case(c.document_key, c.field_key), c.equal)
        << c.document_key << " vs " << c.field_key;
  }
}

}  // namespace
