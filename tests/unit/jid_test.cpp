// Account address parsing: what a display's address may and may not be.
#include <gtest/gtest.h>

#include <string_view>

#include "xmpp/jid.hpp"

namespace fleetsim::xmpp {
namespace {

struct JidCase {
  std::string_view text;
  bool ok;
  const char* local = "";
  const char* domain = "";
  const char* resource = "";
};

class JidParse : public ::testing::TestWithParam<JidCase> {};

TEST_P(JidParse, SplitsOrRefuses) {
  const JidCase& tc = GetParam();
  auto jid = parse_jid(tc.text);
  ASSERT_EQ(jid.has_value(), tc.ok) << tc.text;
  if (!jid) return;
  EXPECT_EQ(jid->local, tc.local);
  EXPECT_EQ(jid->domain, tc.domain);
  EXPECT_EQ(jid->resource, tc.resource);
  EXPECT_EQ(jid->full(), tc.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JidParse,
    ::testing::Values(JidCase{"display1@localhost", true, "display1", "localhost"},
                      JidCase{"d@10.0.0.1", true, "d", "10.0.0.1"},
                      JidCase{"d&x@host", true, "d&x", "host"},
                      JidCase{"d@host/r1", true, "d", "host", "r1"},
                      JidCase{"d@host/r/with@at", true, "d", "host", "r/with@at"},
                      JidCase{"", false}, JidCase{"host", false}, JidCase{"@host", false},
                      JidCase{"user@", false}, JidCase{"a@b@c", false}, JidCase{"d@host/", false},
                      JidCase{"us er@host", false}, JidCase{"us\ter@host", false},
                      JidCase{"us\"er@host", false}, JidCase{"us'er@host", false},
                      JidCase{"us:er@host", false}, JidCase{"us<er@host", false},
                      JidCase{"us>er@host", false}, JidCase{std::string_view("us\0er@host", 10), false},
                      JidCase{"us\ner@host", false}, JidCase{"us\x7f" "er@host", false},
                      JidCase{std::string_view("d@lo\0calhost", 12), false}, JidCase{"d@host\r", false}));

}  // namespace
}  // namespace fleetsim::xmpp
