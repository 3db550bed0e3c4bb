// Fuzz target: a received message stanza through the responder up to the reply's bytes.
//
// An input that starts with '<' is the stanzas of a server's stream; any
// other input is the text of a message body (escaped into a stanza). Either
// way it is read by the stream parser, as on a real connection, and every
// message element goes through handleMessageAfter with no delay and a
// sender that records the bytes it would write.
//
// Checks: a body of the plain command form reads as the decoder reads it;
// a message with a body gets exactly one reply, one without none;
// the reply is well-formed XML (read back by the stream parser), a message
// in jabber:client addressed back to the sender, whose body is valid JSON
// with the response's members in order; its player_id is the first
// command's, or the template's when there are no commands.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "fuzz_check.hpp"
#include "services/xmppService/commands.hpp"
#include "support/logger.hpp"
#include "xmpp/router.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/stream_parser.hpp"

namespace {

using fleetsim::xmpp::Element;
using fleetsim::xmpp::StreamEvent;
using fleetsim::xmpp::StreamParser;

constexpr std::string_view kStreamHeader =
    "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "from='localhost' id='fz' version='1.0'>";

class RecordingSender : public fleetsim::xmpp::Sender {
 public:
  std::error_code send(const Element& stanza) override {
    sent.push_back(fleetsim::xmpp::to_xml(stanza));
    return {};
  }
  std::vector<std::string> sent;
};

void no_delay(std::int64_t, std::string_view, fleetsim::services::WaitingReply reply) {
  reply.send();
}

void check_reply(const Element& command, const std::string& bytes) {
  StreamParser reader;
  reader.feed(kStreamHeader);
  const bool ok = reader.feed(bytes);
  FUZZ_CHECK(ok, "reply is not well-formed XML (" + reader.error() + "): " + bytes);
  reader.pop_event();  // the header
  FUZZ_CHECK(reader.has_event(), "reply is not one whole element: " + bytes);
  const StreamEvent ev = reader.pop_event();
  FUZZ_CHECK(!reader.has_event(), "reply is more than one element: " + bytes);
  const Element& reply = ev.element;
  FUZZ_CHECK(reply.name == "message" && reply.ns == fleetsim::xmpp::kClientNamespace, bytes);
  FUZZ_CHECK(reply.attr("to") == command.attr("from"),
             "reply not addressed to the sender: " + bytes);
  FUZZ_CHECK(reply.children.size() == 1 && reply.children[0].name == "body", bytes);

  const std::string& body = reply.children[0].text;
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    FUZZ_CHECK(false, std::string("reply body is not JSON: ") + e.what() + ": " + body);
  }
  FUZZ_CHECK(j.is_object() && j.size() == 4, body);
  auto it = j.begin();
  FUZZ_CHECK(it.key() == "api_version" && it->is_number_integer(), body);
  ++it;
  FUZZ_CHECK(it.key() == "message_id" && it->is_string(), body);
  ++it;
  FUZZ_CHECK(it.key() == "responses" && it->is_array(), body);
  ++it;
  FUZZ_CHECK(it.key() == "player_id" && it->is_string(), body);

  const auto decoded = fleetsim::services::decodeCommandMessage(command.child_text("body"));
  const std::string expected_player = decoded.message.Commands.empty()
                                          ? std::string("3")
                                          : decoded.message.Commands.front().Params.PlayerID;
  FUZZ_CHECK(j["player_id"].get<std::string>() == expected_player,
             "player_id not the command's: " + body);
}

void respond(const Element& command) {
  // A body the responder reads by the plain form's scanner must be one the
  // decoder reads without a problem, to a command with the same player.
  const std::string_view text = command.child_text("body");
  if (const auto player = fleetsim::services::playerOfPlainCommand(text)) {
    const auto decoded = fleetsim::services::decodeCommandMessage(text);
    FUZZ_CHECK(decoded.error.empty() && !decoded.message.Commands.empty() &&
                   decoded.message.Commands.front().Params.PlayerID == *player,
               "a plain command read otherwise than the decoder reads it: " + std::string(text));
  }
  auto sender = std::make_shared<RecordingSender>();
  try {
    fleetsim::services::handleMessageAfter(sender, command, &no_delay);
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, std::string("handler threw: ") + e.what());
  }
  FUZZ_CHECK(sender->waiting_replies().load() == 0, "a reply kept its place after it was sent");
  // Answered: every message with a body, except errors (never answered, so
  // that two parties bouncing errors cannot loop).
  const bool answered = !command.child_text("body").empty() && command.attr("type") != "error";
  FUZZ_CHECK(sender->sent.size() == (answered ? 1u : 0u),
             "replies: " + std::to_string(sender->sent.size()));
  for (const auto& bytes : sender->sent) check_reply(command, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fleetsim::support::set_log_sink([](std::string_view) {});
  fleetsim::config::AppConfig.GeneralOptions.CommandReplyDelay = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string stream(kStreamHeader);
  if (!input.empty() && input[0] == '<') {
    stream += input;
  } else {
    stream += "<message from='control@localhost/ctl' to='display1@localhost' type='chat'><body>";
    fleetsim::xmpp::append_escaped_text(stream, input);
    stream += "</body></message>";
  }
  StreamParser parser;
  parser.feed(stream);
  while (parser.has_event()) {
    const StreamEvent ev = parser.pop_event();
    if (ev.kind == StreamEvent::Kind::element && ev.element.name == "message") respond(ev.element);
  }
  return 0;
}
