// Tests of the command responder: the JSON encoder, the template and handleMessage end to end.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>

#include "config/config.hpp"
#include "services/xmppService/commands.hpp"
#include "support/case_print.hpp"
#include "support/logger.hpp"
#include "xmpp/stanza.hpp"

namespace svc = fleetsim::services;
namespace xmpp = fleetsim::xmpp;
namespace support = fleetsim::support;

namespace {

const std::string kTemplateMessage =
    "Unsupported command. Type help for the list of supported commands";
const std::string kTemplateReply =
    R"({"api_version":1,"message_id":"766318f3-d1d3-4359-bf2d-e69d508733f4-1632410186320","responses":[{"params":{"message":")" +
    kTemplateMessage +
    R"(","response_code":"SUCCESS"},"uuid":"5a041416-4184-4529-a7d3-7bfdd9fc1739","name":"demo_command"}],"player_id":"3"})";

// The answer to a message with commands: {MID} and {UUID} stand for the two
// fresh identifiers, {PID} for the player identifier as encoded.
std::string freshReply(const std::string& player) {
  return R"({"api_version":1,"message_id":"{MID}","responses":[{"params":{"message":")" +
         kTemplateMessage +
         R"(","response_code":"SUCCESS"},"uuid":"{UUID}","name":"demo_command"}],"player_id":")" +
         player + R"("})";
}

TEST(JsonString, Escapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"\"\\/", R"("\"\\/")"},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},  // é € 😀 kept
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c\xE2\x80\xAA",
       "\"a\\u2028b\\u2029c\xE2\x80\xAA\""},
      {"\xFF", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong, three bytes
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // truncated at the end
      {"\xE2\x82z", R"("\ufffd\ufffdz")"},
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},  // U+10FFFF is valid
  };
  for (const auto& c : cases) {
    std::string out;
    svc::appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << "input bytes: " << testing::PrintToString(c.in);
  }
}

TEST(ResponseRecord, TemplateEncodesCompactInMemberOrder) {
  const svc::CommandMessageResponse r = svc::responseFromTemplate();
  EXPECT_EQ(svc::encodeResponse(r), kTemplateReply);
}

// The reply's body written from the template's pieces is the encoding of the
// template record with the three values set, whatever the values hold.
TEST(ResponseRecord, TemplateResponseIsTheRecordsEncoding) {
  const struct {
    std::string messageID, responseUUID, playerID;
  } cases[] = {
      {"766318f3-d1d3-4359-bf2d-e69d508733f4", "5a041416-4184-4529-a7d3-7bfdd9fc1739", "p4242"},
      {"", "", ""},
      {"\x01", "\x02", "\x03"},  // the markers the pieces are cut at
      {"a\"b\\c", "<&>", "line\nend\ttab\x7f"},
      {"\xE2\x80\xA8", "\xFF\xC0\xAF", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {std::string(5000, 'm'), "u", std::string(3, '\0')},
  };
  for (const auto& c : cases) {
    svc::CommandMessageResponse r = svc::responseFromTemplate();
    r.MessageID = c.messageID;
    r.Responses.front().UUID = c.responseUUID;
    r.PlayerID = c.playerID;
    EXPECT_EQ(svc::encodeTemplateResponse(c.messageID, c.responseUUID, c.playerID),
              svc::encodeResponse(r))
        << testing::PrintToString(c.playerID);
  }
}

TEST(ResponseRecord, EncodesEveryResponseAndNegativeNumbers) {
  svc::CommandMessageResponse r;
  r.APIVersion = -9223372036854775807 - 1;
  r.Responses = {svc::Response{{"a", "b"}, "u1", "n1"}, svc::Response{{"c", "d"}, "u2", "n2"}};
  EXPECT_EQ(
      svc::encodeResponse(r),
      R"({"api_version":-9223372036854775808,"message_id":"","responses":[)"
      R"({"params":{"message":"a","response_code":"b"},"uuid":"u1","name":"n1"},)"
      R"({"params":{"message":"c","response_code":"d"},"uuid":"u2","name":"n2"}],"player_id":""})");
  r.Responses.clear();
  EXPECT_EQ(
      svc::encodeResponse(r),
      R"({"api_version":-9223372036854775808,"message_id":"","responses":[],"player_id":""})");
}

// What the responder reads without the decoder must be what the decoder
// reads: no problem, at least one command, the same player. Checked on the
// forms control sides send and on every one-byte change of one of them.
void expectPlainAgreesWithDecoder(const std::string& body) {
  const std::optional<std::string_view> player = svc::playerOfPlainCommand(body);
  if (!player) return;
  const svc::DecodedCommandMessage decoded = svc::decodeCommandMessage(body);
  EXPECT_EQ(decoded.error, "") << body;
  ASSERT_FALSE(decoded.message.Commands.empty()) << body;
  EXPECT_EQ(decoded.message.Commands.front().Params.PlayerID, *player) << body;
}

TEST(CommandMessageRecord, PlainFormIsReadAsTheDecoderReadsIt) {
  const std::string loadgen =
      R"({"api_version":1,"message_id":"bench-4242","commands":[{"params":{"message":"status",)"
      R"("player_id":"p4242"},"uuid":"bench-uuid-4242","name":"status"}]})";
  const std::string pretty =
      "{\n  \"api_version\": -0,\r\n\t\"message_id\" : \"\",\n  \"commands\": [ {\"params\": "
      "{\"message\": \"\", \"player_id\": \"\"}, \"uuid\": \"u\", \"name\": \"n\"} ]\n}\n";
  const std::string big_version = R"({"api_version":999999999999999999,"message_id":"m",)"
                                  R"("commands":[{"params":{"message":"m","player_id":"P 7"},)"
                                  R"("uuid":"u","name":"n"}]})";
  const struct {
    std::string body;
    std::optional<std::string> player;  // nothing: left to the decoder
  } cases[] = {
      {loadgen, "p4242"},
      {pretty, ""},
      {big_version, "P 7"},
      // Left to the decoder: another order, more commands, escapes,
      // non-ASCII, numbers of other forms, anything after the object.
      {R"({"message_id":"m","api_version":1,"commands":[{"params":{"message":"m","player_id":"p"},"uuid":"u","name":"n"}]})",
       {}},
      {R"({"api_version":1,"message_id":"m","commands":[{"params":{"message":"m","player_id":"p"},"uuid":"u","name":"n"},{"params":{"message":"m","player_id":"q"},"uuid":"u","name":"n"}]})",
       {}},
      {R"({"api_version":1,"message_id":"m","commands":[{"params":{"message":"m","player_id":"p\u0041"},"uuid":"u","name":"n"}]})",
       {}},
      {"{\"api_version\":1,\"message_id\":\"m\",\"commands\":[{\"params\":{\"message\":\"m\","
       "\"player_id\":\"caf\xC3\xA9\"},\"uuid\":\"u\",\"name\":\"n\"}]}",
       {}},
      {R"({"api_version":1.0,"message_id":"m","commands":[{"params":{"message":"m","player_id":"p"},"uuid":"u","name":"n"}]})",
       {}},
      {R"({"api_version":01,"message_id":"m","commands":[{"params":{"message":"m","player_id":"p"},"uuid":"u","name":"n"}]})",
       {}},
      {R"({"api_version":1234567890123456789,"message_id":"m","commands":[{"params":{"message":"m","player_id":"p"},"uuid":"u","name":"n"}]})",
       {}},
      {R"({"api_version":1,"message_id":"m","commands":[{"params":{"message":"m","player_id":"p"},"uuid":"u","name":"n"}]} x)",
       {}},
      {R"({"api_version":1,"message_id":"m","commands":[]})", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> player = svc::playerOfPlainCommand(c.body);
    EXPECT_EQ(player.has_value(), c.player.has_value()) << c.body;
    if (player && c.player) {
      EXPECT_EQ(*player, *c.player) << c.body;
    }
    expectPlainAgreesWithDecoder(c.body);
  }
  // Every byte of the load generator's command dropped, doubled or replaced
  // by each byte of a set that covers the grammar's edges.
  const std::string replacements = std::string(
      "\"\\{}[]:,.-+eE0 1\t\n\x7f\x80\x01"
      "a",
      22);
  for (std::size_t i = 0; i < loadgen.size(); ++i) {
    std::string dropped = loadgen;
    dropped.erase(i, 1);
    expectPlainAgreesWithDecoder(dropped);
    std::string doubled = loadgen;
    doubled.insert(i, 1, loadgen[i]);
    expectPlainAgreesWithDecoder(doubled);
    for (char r : replacements) {
      std::string changed = loadgen;
      changed[i] = r;
      expectPlainAgreesWithDecoder(changed);
    }
  }
}

TEST(CommandMessageRecord, RecordForm) {
  svc::CommandMessage m;
  EXPECT_EQ(svc::recordForm(m), "{0  []}");
  m.APIVersion = 1;
  m.MessageID = "m7";
  EXPECT_EQ(svc::recordForm(m), "{1 m7 []}");
  // Only the first command is kept; more of them show as "...".
  m.Commands.first = svc::Command{{"reboot", "p1"}, "u1", "n1"};
  m.Commands.count = 1;
  EXPECT_EQ(svc::recordForm(m), "{1 m7 [{{reboot p1} u1 n1}]}");
  m.Commands.count = 2;
  EXPECT_EQ(svc::recordForm(m), "{1 m7 [{{reboot p1} u1 n1} ...]}");
}

// Records every stanza it is asked to send, as XML text.
class RecordingSender : public xmpp::Sender {
 public:
  std::error_code send(const xmpp::Element& stanza) override {
    sent.push_back(xmpp::to_xml(stanza));
    return fail_with;
  }
  std::vector<std::string> sent;
  std::error_code fail_with;
};

xmpp::Element messageStanza(const char* from, const char* to, const std::string& body,
                            const char* type = nullptr, bool with_body = true) {
  xmpp::Element m("message", std::string(xmpp::kClientNamespace));
  if (from) m.set_attr("from", from);
  if (to) m.set_attr("to", to);
  if (type) m.set_attr("type", type);
  m.set_attr("id", "c1");
  if (with_body) m.add_child(xmpp::Element("body")).text = body;
  return m;
}

// Captures the log lines without their time stamp and line end.
class Responder : public testing::Test {
 protected:
  void SetUp() override {
    saved_delay_ = fleetsim::config::AppConfig.GeneralOptions.CommandReplyDelay;
    fleetsim::config::AppConfig.GeneralOptions.CommandReplyDelay = 1;  // every delay is 0 s
    support::set_log_sink([this](std::string_view line) {
      const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
      std::string text(line);
      EXPECT_TRUE(std::regex_search(text, stamp)) << text;
      ASSERT_EQ(text.back(), '\n');
      lines.push_back(text.substr(20, text.size() - 21));
    });
  }
  void TearDown() override {
    support::set_log_sink({});
    fleetsim::config::AppConfig.GeneralOptions.CommandReplyDelay = saved_delay_;
  }

  void run(const xmpp::Element& stanza) {
    asio::io_context io;
    svc::handleMessage(io.get_executor(), sender, stanza);
    io.run();
  }

  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::vector<std::string> lines;
  std::int64_t saved_delay_ = 0;
};

struct MessageCase {
  const char* name;
  const char* from;  // nullptr: no attribute
  const char* to;
  const char* type;
  std::string body;
  std::vector<std::string> log;  // "<D>" stands for "<" + to + ">"
  std::string reply;             // empty: no reply
};

void PrintTo(const MessageCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name, c.body);
}

const char* kFrom = "control@xmpp.example/ctl";
const char* kTo = "display1@xmpp.example/fleetsim";

const std::string kReplyTo = std::string("<message to=\"") + kFrom + "\"><body>";
const std::string kReplyEnd = "</body></message>";

std::vector<MessageCase> messageCases() {
  const std::string two =
      R"({"api_version":1,"message_id":"m1","commands":[)"
      R"({"params":{"message":"status","player_id":"p1"},"uuid":"c1","name":"get"},)"
      R"({"params":{"message":"reboot","player_id":"p2"},"uuid":"c2","name":"do"}]})";
  const std::string angle = "{\"commands\":[{\"params\":{\"player_id\":\"<a&b>\xE2\x80\xA8\"}}]}";
  return {
      {"plain_text",
       kFrom,
       kTo,
       "chat",
       "hello",
       {"<D> unable to unmarshal Command Meassage: hello",
        "<D> There are no commands inside command message : {0  []}",
        "<D> received following message: hello", "Waiting FOR: 0"},
       kReplyTo + kTemplateReply + kReplyEnd},
      {"empty_commands",
       kFrom,
       kTo,
       nullptr,
       R"({"api_version":1,"message_id":"m7","commands":[]})",
       {"<D> There are no commands inside command message : {1 m7 []}",
        R"(<D> received following message: {"api_version":1,"message_id":"m7","commands":[]})",
        "Waiting FOR: 0"},
       kReplyTo + kTemplateReply + kReplyEnd},
      {"two_commands_first_player",
       kFrom,
       kTo,
       "chat",
       two,
       {"<D> received following message: " + two, "Waiting FOR: 0"},
       kReplyTo + freshReply("p1") + kReplyEnd},
      {"command_without_params",
       kFrom,
       kTo,
       "normal",
       R"({"commands":[{"uuid":"c1","name":"get"}]})",
       {R"(<D> received following message: {"commands":[{"uuid":"c1","name":"get"}]})",
        "Waiting FOR: 0"},
       kReplyTo + freshReply("") + kReplyEnd},
      {"wrong_typed_version_beside_good_commands",
       kFrom,
       kTo,
       "chat",
       R"({"api_version":"1","commands":[{"params":{"player_id":"p9"}}]})",
       {R"(<D> unable to unmarshal Command Meassage: {"api_version":"1","commands":[{"params":{"player_id":"p9"}}]})",
        R"(<D> received following message: {"api_version":"1","commands":[{"params":{"player_id":"p9"}}]})",
        "Waiting FOR: 0"},
       kReplyTo + freshReply("p9") + kReplyEnd},
      {"player_id_escaped",
       kFrom,
       kTo,
       "chat",
       angle,
       {"<D> received following message: " + angle, "Waiting FOR: 0"},
       kReplyTo + freshReply(R"(\u003ca\u0026b\u003e\u2028)") + kReplyEnd},
      {"keys_ignore_case",
       kFrom,
       kTo,
       "chat",
       R"({"COMMANDS":[{"Params":{"Player_ID":"p3"}}]})",
       {R"(<D> received following message: {"COMMANDS":[{"Params":{"Player_ID":"p3"}}]})",
        "Waiting FOR: 0"},
       kReplyTo + freshReply("p3") + kReplyEnd},
      // An error is logged as received and never answered, so that two
      // parties that bounce errors back cannot loop; no delay is drawn.
      {"type_error_not_answered",
       kFrom,
       kTo,
       "error",
       R"({"commands":[{"params":{"player_id":"p4"}}]})",
       {R"(<D> received following message: {"commands":[{"params":{"player_id":"p4"}}]})"},
       ""},
      {"type_error_not_json_not_answered",
       kFrom,
       kTo,
       "error",
       "bounced: hello",
       {"<D> received following message: bounced: hello"},
       ""},
      {"type_error_empty_body",
       kFrom,
       kTo,
       "error",
       "",
       {"<D> received empty message, and will not respond"},
       ""},
      // Only the exact type is an error (attribute values are case-sensitive).
      {"type_ERROR_answered",
       kFrom,
       kTo,
       "ERROR",
       R"({"commands":[{"params":{"player_id":"p5"}}]})",
       {R"(<D> received following message: {"commands":[{"params":{"player_id":"p5"}}]})",
        "Waiting FOR: 0"},
       kReplyTo + freshReply("p5") + kReplyEnd},
      // Valid JSON that a stricter reader refused once, answered with the
      // template's values: an escaped lone surrogate is U+FFFD, and a number
      // beyond a double under a key nobody reads is skipped.
      {"lone_surrogate_player_id",
       kFrom,
       kTo,
       "chat",
       R"({"commands":[{"params":{"player_id":"\ud800"}}]})",
       {R"(<D> received following message: {"commands":[{"params":{"player_id":"\ud800"}}]})",
        "Waiting FOR: 0"},
       kReplyTo + freshReply("\xEF\xBF\xBD") + kReplyEnd},
      {"lone_surrogates_around_a_pair",
       kFrom,
       kTo,
       "chat",
       R"({"commands":[{"params":{"player_id":"\udc00a\ud83d\ude00\ud800\u0041\ud800"}}]})",
       {R"(<D> received following message: {"commands":[{"params":{"player_id":"\udc00a\ud83d\ude00\ud800\u0041\ud800"}}]})",
        "Waiting FOR: 0"},
       kReplyTo +
           freshReply("\xEF\xBF\xBD"
                      "a\xF0\x9F\x98\x80\xEF\xBF\xBD"
                      "A\xEF\xBF\xBD") +
           kReplyEnd},
      {"huge_number_under_unknown_key",
       kFrom,
       kTo,
       "chat",
       R"({"x":1e400,"commands":[{"params":{"player_id":"H"}}]})",
       {R"(<D> received following message: {"x":1e400,"commands":[{"params":{"player_id":"H"}}]})",
        "Waiting FOR: 0"},
       kReplyTo + freshReply("H") + kReplyEnd},
      // Under a known integer key it is the wrong kind of number: reported,
      // and the rest still read.
      {"huge_number_as_api_version",
       kFrom,
       kTo,
       "chat",
       R"({"api_version":-1e400,"commands":[{"params":{"player_id":"H"}}]})",
       {R"(<D> unable to unmarshal Command Meassage: {"api_version":-1e400,"commands":[{"params":{"player_id":"H"}}]})",
        R"(<D> received following message: {"api_version":-1e400,"commands":[{"params":{"player_id":"H"}}]})",
        "Waiting FOR: 0"},
       kReplyTo + freshReply("H") + kReplyEnd},
      // A wrong-typed value in a later command is still found, though only
      // the first command is kept.
      {"wrong_type_in_second_command",
       kFrom,
       kTo,
       "chat",
       R"({"commands":[{"params":{"player_id":"p6"}},{"params":[]}]})",
       {R"(<D> unable to unmarshal Command Meassage: {"commands":[{"params":{"player_id":"p6"}},{"params":[]}]})",
        R"(<D> received following message: {"commands":[{"params":{"player_id":"p6"}},{"params":[]}]})",
        "Waiting FOR: 0"},
       kReplyTo + freshReply("p6") + kReplyEnd},
      {"empty_body",
       kFrom,
       kTo,
       "chat",
       "",
       {"<D> received empty message, and will not respond"},
       ""},
      {"no_from_gives_no_to",
       nullptr,
       kTo,
       "chat",
       "x",
       {"<D> unable to unmarshal Command Meassage: x",
        "<D> There are no commands inside command message : {0  []}",
        "<D> received following message: x", "Waiting FOR: 0"},
       "<message><body>" + kTemplateReply + kReplyEnd},
      {"no_to_attribute",
       kFrom,
       nullptr,
       "chat",
       "[]",
       {"<> unable to unmarshal Command Meassage: []",
        "<> There are no commands inside command message : {0  []}",
        "<> received following message: []", "Waiting FOR: 0"},
       kReplyTo + kTemplateReply + kReplyEnd},
      {"from_escaped_in_attribute",
       "a&b\"c@x/<r>",
       kTo,
       "chat",
       R"({"commands":[{}]})",
       {R"(<D> received following message: {"commands":[{}]})", "Waiting FOR: 0"},
       R"(<message to="a&amp;b&quot;c@x/&lt;r&gt;"><body>)" + freshReply("") + kReplyEnd},
  };
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

class MessageCases : public Responder, public testing::WithParamInterface<MessageCase> {};

// Identifiers seen across all cases: each must be fresh.
std::set<std::string>& seenIdentifiers() {
  static std::set<std::string> seen;
  return seen;
}

TEST_P(MessageCases, LogsAndReply) {
  const MessageCase& c = GetParam();
  run(messageStanza(c.from, c.to, c.body, c.type, true));

  std::vector<std::string> expected_log;
  for (const auto& l : c.log)
    expected_log.push_back(replaceAll(l, "<D>", std::string("<") + (c.to ? c.to : "") + ">"));
  EXPECT_EQ(lines, expected_log);

  if (c.reply.empty()) {
    EXPECT_TRUE(sender->sent.empty());
    return;
  }
  ASSERT_EQ(sender->sent.size(), 1u);
  const std::string& got = sender->sent[0];
  // The expected bytes with the fresh identifiers as capture groups.
  std::string pattern;
  for (char ch : c.reply) {
    if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos) pattern += '\\';
    pattern += ch;
  }
  const std::string uuid = "([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})";
  const bool fresh = c.reply.find("{MID}") != std::string::npos;
  pattern = replaceAll(replaceAll(pattern, "\\{MID\\}", uuid), "\\{UUID\\}", uuid);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got, m, std::regex(pattern)))
      << "got:  " << got << "\nwant: " << c.reply;
  if (fresh) {
    ASSERT_EQ(m.size(), 3u);
    EXPECT_NE(m[1].str(), m[2].str());
    EXPECT_TRUE(seenIdentifiers().insert(m[1].str()).second) << m[1];
    EXPECT_TRUE(seenIdentifiers().insert(m[2].str()).second) << m[2];
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, MessageCases, testing::ValuesIn(messageCases()),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(Responder, MessageWithoutBodyElementIsNotAnswered) {
  run(messageStanza(kFrom, kTo, "", "chat", false));
  EXPECT_EQ(lines, std::vector<std::string>{std::string("<") + kTo +
                                            "> received empty message, and will not respond"});
  EXPECT_TRUE(sender->sent.empty());
}

TEST_F(Responder, SendFailureIsLoggedAndDropped) {
  sender->fail_with = std::make_error_code(std::errc::not_connected);
  run(messageStanza(kFrom, kTo, "x", "chat"));
  ASSERT_EQ(sender->sent.size(), 1u);  // one attempt, no retry
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            std::string("Error sending  to ") + kFrom + "  message " + sender->fail_with.message());
}

TEST_F(Responder, IdentifiersAndTemplateAreFreshForEveryMessage) {
  // Messages with commands change the record; the next one without must
  // still see the template's own values, and no identifier repeats.
  run(messageStanza(kFrom, kTo, R"({"commands":[{"params":{"player_id":"p1"}}]})", "chat"));
  run(messageStanza(kFrom, kTo, R"({"commands":[{"params":{"player_id":"p1"}}]})", "chat"));
  run(messageStanza(kFrom, kTo, "{}", "chat"));
  ASSERT_EQ(sender->sent.size(), 3u);
  EXPECT_EQ(sender->sent[2], kReplyTo + kTemplateReply + kReplyEnd);
  const std::regex id(R"re("(message_id|uuid)":"([^"]*)")re");
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    for (std::sregex_iterator it(sender->sent[i].begin(), sender->sent[i].end(), id), end;
         it != end; ++it) {
      EXPECT_TRUE(ids.insert((*it)[2].str()).second) << (*it)[2];
    }
  }
  EXPECT_EQ(ids.size(), 4u);
}

// Delays that end when the test says so: each reply is held, in the order
// the handlers reach their delay, until the test sends it.
struct Gates {
  std::vector<svc::WaitingReply> held;

  svc::ReplyDelay delay() {
    return [this](std::int64_t bound, std::string_view prefix, svc::WaitingReply reply) {
      support::log(std::string(prefix) + "bound " + std::to_string(bound));
      held.push_back(std::move(reply));
    };
  }
};

TEST_F(Responder, AnswersLeaveInTheOrderTheirDelaysEnd) {
  fleetsim::config::AppConfig.GeneralOptions.CommandReplyDelay = 10;
  Gates gates;
  const svc::ReplyDelay delay = gates.delay();
  const int n = 4;
  for (int i = 0; i < n; ++i) {
    const std::string body =
        R"({"commands":[{"params":{"player_id":"p)" + std::to_string(i) + R"("}}]})";
    svc::handleMessageAfter(sender, messageStanza(kFrom, kTo, body, "chat"), delay);
  }
  // Every message has been received and logged while none is answered yet.
  ASSERT_EQ(gates.held.size(), static_cast<std::size_t>(n));
  EXPECT_TRUE(sender->sent.empty());
  EXPECT_EQ(sender->waiting_replies().load(), static_cast<std::uint32_t>(n));
  int received = 0;
  for (const auto& l : lines)
    received += l.find("> received following message: ") != std::string::npos;
  EXPECT_EQ(received, n);
  EXPECT_EQ(lines.back(), "Waiting FOR: bound 10");

  const int release_order[] = {2, 0, 3, 1};
  std::vector<std::string> players;
  for (int which : release_order) {
    gates.held[static_cast<std::size_t>(which)].send();
    ASSERT_EQ(sender->sent.size(), players.size() + 1);
    const std::string& last = sender->sent.back();
    const auto at = last.find(R"("player_id":")");
    ASSERT_NE(at, std::string::npos);
    players.push_back(last.substr(at + 13, 2));
  }
  EXPECT_EQ(players, (std::vector<std::string>{"p2", "p0", "p3", "p1"}));
  // Each sent reply has given its place back; sending one again sends nothing.
  EXPECT_EQ(sender->waiting_replies().load(), 0u);
  gates.held[0].send();
  EXPECT_EQ(sender->sent.size(), static_cast<std::size_t>(n));
}

// Replies waiting in the event loop's own queue leave in the order their
// delays end, whatever the order they arrived in; each failed send (the
// display's session is gone) is logged in that order too, none dropped
// silently.
TEST_F(Responder, QueuedRepliesLeaveInDueOrderAndFailuresAreLogged) {
  fleetsim::config::AppConfig.GeneralOptions.CommandReplyDelay = 10;
  sender->fail_with = std::make_error_code(std::errc::not_connected);
  asio::io_context io;
  // Due times already past, so that the loop serves them at once; two are
  // due at the same instant and leave in the order they arrived.
  const auto base = svc::ReplyQueue::Clock::now() - std::chrono::hours(1);
  const int due_seconds[] = {3, 1, 2, 1, 0};
  std::size_t next = 0;
  const svc::ReplyDelay delay = [&](std::int64_t, std::string_view, svc::WaitingReply reply) {
    svc::ReplyQueue::of(io.get_executor())
        .push(base + std::chrono::seconds(due_seconds[next++]), std::move(reply));
  };
  const std::string recipients[] = {"c0@x/r", "c1@x/r", "c2@x/r", "c3@x/r", "c4@x/r"};
  for (const auto& r : recipients) {
    svc::handleMessageAfter(sender, messageStanza(r.c_str(), kTo, "{}", "chat"), delay);
  }
  EXPECT_EQ(sender->waiting_replies().load(), 5u);
  lines.clear();
  EXPECT_TRUE(sender->sent.empty());
  io.run();

  const std::vector<std::string> order = {"c4@x/r", "c1@x/r", "c3@x/r", "c2@x/r", "c0@x/r"};
  std::vector<std::string> expected_lines, expected_sent;
  for (const auto& r : order) {
    expected_lines.push_back("Error sending  to " + r + "  message " + sender->fail_with.message());
    std::string reply = "<message to=\"" + r + "\"><body>";
    reply += kTemplateReply;
    reply += kReplyEnd;
    expected_sent.push_back(std::move(reply));
  }
  EXPECT_EQ(lines, expected_lines);
  EXPECT_EQ(sender->sent, expected_sent);
  EXPECT_EQ(sender->waiting_replies().load(), 0u);
  EXPECT_EQ(sender.use_count(), 1);  // the queue holds no display after sending
}

// The handler's own delay step: a delay of 0 is answered at once, a longer
// one waits in the loop's queue; the replies leave in the order of their
// delays, those of equal delays in the order they arrived.
TEST_F(Responder, DrawnDelaysWaitInTheLoopsQueue) {
  fleetsim::config::AppConfig.GeneralOptions.CommandReplyDelay = 2;  // 0 or 1 s
  asio::io_context io;
  const int n = 12;
  std::vector<std::string> at_once, later;
  for (int i = 0; i < n; ++i) {
    const std::string player = "p" + std::to_string(10 + i);
    svc::handleMessage(
        io.get_executor(), sender,
        messageStanza(kFrom, kTo, R"({"commands":[{"params":{"player_id":")" + player + R"("}}]})",
                      "chat"));
    ASSERT_TRUE(lines.back() == "Waiting FOR: 0" || lines.back() == "Waiting FOR: 1000000000")
        << lines.back();
    (lines.back() == "Waiting FOR: 0" ? at_once : later).push_back(player);
  }
  auto players = [&] {
    std::vector<std::string> out;
    for (const auto& sent : sender->sent)
      out.push_back(sent.substr(sent.find(R"("player_id":")") + 13, 3));
    return out;
  };
  EXPECT_EQ(players(), at_once);  // before the loop has run at all
  EXPECT_EQ(sender->waiting_replies().load(), later.size());
  io.run();  // returns once the last waiting reply has left
  std::vector<std::string> all = at_once;
  all.insert(all.end(), later.begin(), later.end());
  EXPECT_EQ(players(), all);
  EXPECT_EQ(sender->waiting_replies().load(), 0u);
}

// A flood of commands at one display: past the limit each command is
// dropped with one line, the display's other replies and those of other
// displays go on, and each answered reply gives its place back.
TEST(WaitingReplies, LimitPerDisplay) {
  std::vector<std::string> lines;
  support::set_log_sink([&lines](std::string_view line) { lines.emplace_back(line.substr(20)); });
  const auto saved_delay = fleetsim::config::AppConfig.GeneralOptions.CommandReplyDelay;
  fleetsim::config::AppConfig.GeneralOptions.CommandReplyDelay = 10;

  Gates gates;
  const svc::ReplyDelay delay = gates.delay();
  auto flooded = std::make_shared<RecordingSender>();
  auto other = std::make_shared<RecordingSender>();
  const std::string body = R"({"commands":[{"params":{"player_id":"p"}}]})";
  auto spawn = [&](const std::shared_ptr<RecordingSender>& s, const char* type = "chat") {
    svc::handleMessageAfter(s, messageStanza(kFrom, kTo, body, type), delay);
  };
  const std::uint32_t limit = svc::kMaxWaitingReplies;
  for (std::uint32_t i = 0; i < limit + 2; ++i) spawn(flooded);
  spawn(other);
  spawn(flooded, "error");  // not answered, so it needs no place and logs no drop

  EXPECT_EQ(gates.held.size(), limit + 1u);
  EXPECT_EQ(flooded->waiting_replies().load(), limit);
  EXPECT_EQ(other->waiting_replies().load(), 1u);
  const std::string dropped =
      std::string("<") + kTo + "> too many replies waiting (10000), dropping command\n";
  std::size_t drops = 0;
  std::size_t received = 0;
  for (const auto& l : lines) {
    drops += l == dropped;
    received += l.find("> received following message: ") != std::string::npos;
  }
  EXPECT_EQ(drops, 2u);
  EXPECT_EQ(received, limit + 2u);  // the error message is logged as received too

  // One reply leaves: its place is free again for the next command.
  gates.held.front().send();
  EXPECT_EQ(flooded->sent.size(), 1u);
  EXPECT_EQ(flooded->waiting_replies().load(), limit - 1);
  spawn(flooded);
  EXPECT_EQ(flooded->waiting_replies().load(), limit);
  EXPECT_EQ(gates.held.size(), limit + 2u);

  for (auto& r : gates.held) r.send();
  EXPECT_EQ(flooded->sent.size(), static_cast<std::size_t>(limit) + 1);
  EXPECT_EQ(other->sent.size(), 1u);
  EXPECT_EQ(flooded->waiting_replies().load(), 0u);
  EXPECT_EQ(other->waiting_replies().load(), 0u);

  support::set_log_sink({});
  fleetsim::config::AppConfig.GeneralOptions.CommandReplyDelay = saved_delay;
}

// A reply dropped with its event loop (the process stopping, a test ending)
// gives its place back too, and lets go of its display.
TEST(WaitingReplies, PlaceGivenBackWhenTheWaitIsAbandoned) {
  support::set_log_sink([](std::string_view) {});
  auto sender = std::make_shared<RecordingSender>();
  {
    asio::io_context io;
    const svc::ReplyDelay delay = [&io](std::int64_t, std::string_view, svc::WaitingReply reply) {
      svc::ReplyQueue::of(io.get_executor())
          .push(svc::ReplyQueue::Clock::now() + std::chrono::hours(1), std::move(reply));
    };
    svc::handleMessageAfter(sender, messageStanza(kFrom, kTo, "{}", "chat"), delay);
    io.poll();
    EXPECT_EQ(sender->waiting_replies().load(), 1u);
    EXPECT_EQ(sender.use_count(), 2);
  }  // the reply goes with the io_context
  EXPECT_EQ(sender->waiting_replies().load(), 0u);
  EXPECT_EQ(sender.use_count(), 1);
  EXPECT_TRUE(sender->sent.empty());
  support::set_log_sink({});
}

}  // namespace
