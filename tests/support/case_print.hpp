// How a parameterised test's case reads in gtest's output: its name and the start of its input.
#pragma once

#include <ostream>
#include <string_view>

namespace fleetsim::testing {

// Writes `name` and, when `input` is not empty, ": " and the input as a C
// string literal (quotes, backslashes, control and non-ASCII bytes escaped),
// cut after 60 bytes with the full length noted, so that a megabyte case
// does not flood a failure report. A case type's PrintTo calls it.
void print_case(std::ostream* os, std::string_view name, std::string_view input = {});

}  // namespace fleetsim::testing
