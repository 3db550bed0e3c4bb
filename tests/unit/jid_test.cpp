// Account address parsing: what a display's address may and may not be.
#include <gtest/gtest.h>

#include <string_view>

#include "support/case_print.hpp"
#include "xmpp/jid.hpp"

namespace fleetsim::xmpp {
namespace {

// Runs parse_jid over a table of addresses and checks the three parts it returns, or that it
// refuses. A row with ok set names the expected parts, and a part left out is expected to be
// empty; refused rows need no parts. The text is a string_view so that a row can hold a NUL byte.
struct JidCase {
  const char* name;
  std::string_view text;
  bool ok;
  const char* local = "";
  const char* domain = "";
  const char* resource = "";
};

// Kept in the namespace of JidCase so that GoogleTest finds it by argument-dependent lookup.
void PrintTo(const JidCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name, c.text);
}

class JidParse : public ::testing::TestWithParam<JidCase> {};

TEST_P(JidParse, SplitsOrRefuses) {
  const JidCase& tc = GetParam();
  auto jid = parse_jid(tc.text);
  ASSERT_EQ(jid.has_value(), tc.ok) << tc.text;
  // Refused rows end here, since there is no value to look into.
  if (!jid) return;
  EXPECT_EQ(jid->local, tc.local);
  EXPECT_EQ(jid->domain, tc.domain);
  EXPECT_EQ(jid->resource, tc.resource);
  // Putting the parts together again must give the input unchanged, so nothing is normalized or
  // lost.
  EXPECT_EQ(jid->full(), tc.text);
}

// The NUL rows pass their length, 10 and 12, because a plain literal would end at the NUL and test
// "us" or "d@lo" instead. The resource starts at the first slash, so later slashes and at signs
// belong to it.
INSTANTIATE_TEST_SUITE_P(
    Cases, JidParse,
    ::testing::Values(JidCase{"plain", "display1@localhost", true, "display1", "localhost"},
                      JidCase{"address_domain", "d@10.0.0.1", true, "d", "10.0.0.1"},
                      JidCase{"ampersand_in_local", "d&x@host", true, "d&x", "host"},
                      JidCase{"with_resource", "d@host/r1", true, "d", "host", "r1"},
                      JidCase{"resource_with_slash_and_at", "d@host/r/with@at", true, "d", "host",
                              "r/with@at"},
                      JidCase{"empty", "", false}, JidCase{"no_at", "host", false},
                      JidCase{"empty_local", "@host", false},
                      JidCase{"empty_domain", "user@", false}, JidCase{"two_ats", "a@b@c", false},
                      JidCase{"empty_resource", "d@host/", false},
                      JidCase{"blank_in_local", "us er@host", false},
                      JidCase{"tab_in_local", "us\ter@host", false},
                      JidCase{"double_quote_in_local", "us\"er@host", false},
                      JidCase{"single_quote_in_local", "us'er@host", false},
                      JidCase{"colon_in_local", "us:er@host", false},
                      JidCase{"less_than_in_local", "us<er@host", false},
                      JidCase{"greater_than_in_local", "us>er@host", false},
                      JidCase{"nul_in_local", std::string_view("us\0er@host", 10), false},
                      JidCase{"line_feed_in_local", "us\ner@host", false},
                      JidCase{"del_in_local", "us\177er@host", false},
                      JidCase{"nul_in_domain", std::string_view("d@lo\0calhost", 12), false},
                      JidCase{"carriage_return_in_domain", "d@host\r", false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace fleetsim::xmpp
