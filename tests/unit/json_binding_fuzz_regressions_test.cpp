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

struct Case {
  const char* name;
  const char* text;
  const char* error;
};

void PrintTo(const Case& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name, c.text);
}

// A number too large for a double ends the parse with nlohmann's
// out_of_range error, whose text has no place and carried the exception tag:
// "invalid JSON[json.exception.out_of_range.406] number overflow parsing '3E333'".
const Case kCases[] = {
    {"bare_number", "3E333", "invalid JSON at line 1, column 5: number overflow parsing '3E333'"},
    {"negative", "[-1e400]", "invalid JSON at line 1, column 7: number overflow parsing '-1e400'"},
    {"in_an_ignored_key_on_line_3",
     "[\n  {\"username\": \"d1\",\n   \"extra\": 1e999}\n]",
     "invalid JSON at line 3, column 17: number overflow parsing '1e999'"},
    {"in_a_field", R"([{"port": 2E+400}])", "invalid JSON at line 1, column 16: number overflow parsing '2E+400'"},
};

class NumberOverflow : public testing::TestWithParam<Case> {};

TEST_P(NumberOverflow, SaysWhereAndFillsNothingInEitherMode) {
  const Case& c = GetParam();
  for (json::Mode mode : {json::Mode::Strict, json::Mode::Partial}) {
    auto d = json::decode<std::vector<fuzzregress::Entry>>(c.text, mode);
    EXPECT_EQ(d.error, c.error);
    EXPECT_TRUE(d.value.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NumberOverflow, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NumberOverflow, LargestFiniteDoubleStillParses) {
  // The boundary: 1.7976931348623157e308 is finite and reaches the binder.
  auto d = json::decode<std::vector<fuzzregress::Entry>>(R"([{"port": 1.7976931348623157e308}])",
                                                         json::Mode::Strict);
  EXPECT_EQ(d.error,
            R"(entry 0, key "port": 1.7976931348623157e308 is not an integer (written with a fraction or an exponent))");
}

}  // namespace
