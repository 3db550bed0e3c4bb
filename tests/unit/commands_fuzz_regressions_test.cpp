// Inputs the fuzzer found that made the command responder write a reply the server would refuse.
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "services/xmppService/commands.hpp"
#include "support/logger.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/stream_parser.hpp"

namespace {

namespace svc = fleetsim::services;
namespace xmpp = fleetsim::xmpp;

std::string json_string(std::string_view text) {
  std::string out;
  svc::appendJsonString(out, text);
  return out;
}

// U+FFFE and U+FFFF are valid UTF-8 but no XML character: written raw, a
// reply carrying them ended the display's session with not-well-formed.
// Their neighbours are XML characters and stay as they are.
TEST(JsonStringForXml, NonCharactersOutsideXmlAreEscaped) {
  const struct {
    const char* text;
    const char* json;
    const char* decoded;  // what a JSON reader makes of it again
  } cases[] = {
      {"\xef\xbf\xbe", R"("\ufffe")", "\xef\xbf\xbe"},
      {"\xef\xbf\xbf", R"("\uffff")", "\xef\xbf\xbf"},
      {"a\xef\xbf\xbf"
       "b\xef\xbf\xbe",
       R"("a\uffffb\ufffe")",
       "a\xef\xbf\xbf"
       "b\xef\xbf\xbe"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\xef\xbf\xbd"},              // U+FFFD: an XML character
      {"\xef\xbf\xbc", "\"\xef\xbf\xbc\"", "\xef\xbf\xbc"},              // U+FFFC
      {"\xef\xb7\x90", "\"\xef\xb7\x90\"", "\xef\xb7\x90"},              // U+FDD0, allowed in XML
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"\xef\xbf", R"("\ufffd\ufffd")", "\xef\xbf\xbd\xef\xbf\xbd"},     // cut short: not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_string(c.text), c.json) << c.text;
    EXPECT_EQ(nlohmann::json::parse(json_string(c.text)).get<std::string>(), c.decoded) << c.text;
  }
}

class RecordingSender : public xmpp::Sender {
 public:
  std::error_code send(const xmpp::Element& stanza) override {
    sent.push_back(xmpp::to_xml(stanza));
    return {};
  }
  std::vector<std::string> sent;
};

void no_delay(std::int64_t, std::string_view, svc::WaitingReply reply) { reply.send(); }

// The fuzzer's input: a command whose player_id holds \uffff, answered
// through the whole responder; the reply must read back as XML whose body is
// the JSON with the same player_id.
TEST(ResponderFuzzRegressions, PlayerIdWithUffffGivesAWellFormedReply) {
  fleetsim::support::set_log_sink([](std::string_view) {});
  fleetsim::config::AppConfig.GeneralOptions.CommandReplyDelay = 1;
  const std::string body =
      R"({"commands":[{"params":{"player_id":"\uffffff0fffmp;%gt;\u0498&qbbb\"<"}}]})";
  xmpp::Element stanza("message", std::string(xmpp::kClientNamespace));
  stanza.set_attr("from", "control@localhost/ctl").set_attr("to", "display1@localhost");
  stanza.add_child(xmpp::Element("body")).text = body;

  auto sender = std::make_shared<RecordingSender>();
  EXPECT_NO_THROW(svc::handleMessageAfter(sender, stanza, &no_delay));
  fleetsim::support::set_log_sink({});
  ASSERT_EQ(sender->sent.size(), 1u);

  xmpp::StreamParser reader;
  ASSERT_TRUE(
      reader.feed("<stream:stream xmlns='jabber:client' "
                  "xmlns:stream='http://etherx.jabber.org/streams'>"));
  ASSERT_TRUE(reader.feed(sender->sent[0])) << reader.error() << ": " << sender->sent[0];
  reader.pop_event();  // the header
  ASSERT_TRUE(reader.has_event());
  const xmpp::StreamEvent reply = reader.pop_event();
  const auto json = nlohmann::json::parse(std::string(reply.element.child_text("body")));
  EXPECT_EQ(json["player_id"],
            "\xef\xbf\xbf"
            "ff0fffmp;%gt;\xd2\x98&qbbb\"<");
  EXPECT_NE(sender->sent[0].find(R"(\uffffff0fffmp)"), std::string::npos) << sender->sent[0];
}

}  // namespace
