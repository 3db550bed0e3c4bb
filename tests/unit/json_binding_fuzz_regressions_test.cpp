// Inputs the fuzzer found that the JSON binding layer once reported badly, and what it says now.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/case_print.hpp"
#include "support/json_binding.hpp"

namespace json = fleetsim::support::json;

namespace fuzzregress {

struct Entry {
  std::string Name;
  std::int64_t Port = 0;
};
constexpr auto json_fields(const Entry*) {
  return std::array{json::field<&Entry::Name>("username"), json::field<&Entry::Port>("port")};
}

}  // namespace fuzzregress

namespace {

std::string render(const std::vector<fuzzregress::Entry>& entries) {
  std::string out;
  for (const auto& e : entries) out += "{" + e.Name + " " + std::to_string(e.Port) + "}";
  return out;
}

struct Case {
  const char* name;
  const char* text;
  const char* error;    // the same in both modes
  const char* partial;  // what the partial mode fills
};

void PrintTo(const Case& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name, c.text);
}

// A number too large for a double once ended the parse with nlohmann's
// out_of_range error ("number overflow parsing '3E333'"), although the JSON
// grammar puts no bound on numbers. Now it is a number like any other: under
// a key nobody reads it is skipped, under an integer field it is the wrong
// kind of number, and where an object belongs it is the wrong type.
const Case kCases[] = {
    {"bare_number", "3E333", "top level: expected an array, found a number", ""},
    {"negative", "[-1e400]", "entry 0: expected an object, found a number", "{ 0}"},
    {"in_an_ignored_key_on_line_3", "[\n  {\"username\": \"d1\",\n   \"extra\": 1e999}\n]", "",
     "{d1 0}"},
    {"in_a_field", R"([{"port": 2E+400, "username": "d2"}])",
     R"(entry 0, key "port": 2E+400 is not an integer (written with a fraction or an exponent))",
     "{d2 0}"},
};

class NumberOverflow : public testing::TestWithParam<Case> {};

TEST_P(NumberOverflow, IsReadAsAnyOtherNumber) {
  const Case& c = GetParam();
  auto strict = json::decode<std::vector<fuzzregress::Entry>>(c.text, json::Mode::Strict);
  auto partial = json::decode<std::vector<fuzzregress::Entry>>(c.text, json::Mode::Partial);
  EXPECT_EQ(strict.error, c.error);
  EXPECT_EQ(partial.error, c.error);
  EXPECT_EQ(render(strict.value), std::string(c.error).empty() ? c.partial : "");
  EXPECT_EQ(render(partial.value), c.partial);
}

INSTANTIATE_TEST_SUITE_P(Cases, NumberOverflow, testing::ValuesIn(kCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(NumberOverflow, WholeNumberBeyondAnyDouble) {
  // 400 digits: beyond 64 bits and beyond a double, still a whole number.
  const std::string digits = "1" + std::string(399, '0');
  auto d = json::decode<std::vector<fuzzregress::Entry>>(
      R"([{"port": )" + digits + R"(}, {"extra": -)" + digits + "}]", json::Mode::Partial);
  EXPECT_EQ(d.error,
            R"(entry 0, key "port": )" + digits + " is outside the signed 64-bit integer range");
  EXPECT_EQ(render(d.value), "{ 0}{ 0}");
}

TEST(NumberOverflow, LargestFiniteDoubleStillParses) {
  // The boundary: 1.7976931348623157e308 is finite and reaches the binder.
  auto d = json::decode<std::vector<fuzzregress::Entry>>(R"([{"port": 1.7976931348623157e308}])",
                                                         json::Mode::Strict);
  EXPECT_EQ(
      d.error,
      R"(entry 0, key "port": 1.7976931348623157e308 is not an integer (written with a fraction or an exponent))");
}

}  // namespace
