// The command responder: command and response records, the response template and handleMessage.
#include "services/xmppService/commands.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <utility>

#include "config/config.hpp"
#include "services/xmppService/fleetStats.hpp"
#include "support/json_binding.hpp"
#include "support/logger.hpp"
#include "support/random.hpp"
#include "support/uuid.hpp"

namespace fleetsim::services {

namespace json = support::json;

constexpr auto json_fields(const CommandParams*) {
  return std::array{json::field<&CommandParams::Command>("message"),
                    json::field<&CommandParams::PlayerID>("player_id")};
}
constexpr auto json_fields(const Command*) {
  return std::array{json::field<&Command::Params>("params"), json::field<&Command::UUID>("uuid"),
                    json::field<&Command::Name>("name")};
}
constexpr auto json_fields(const CommandMessage*) {
  return std::array{json::field<&CommandMessage::APIVersion>("api_version"),
                    json::field<&CommandMessage::MessageID>("message_id"),
                    json::field<&CommandMessage::Commands>("commands")};
}
constexpr auto json_fields(const ResponseParams*) {
  return std::array{json::field<&ResponseParams::Message>("message"),
                    json::field<&ResponseParams::ResponseCode>("response_code")};
}
constexpr auto json_fields(const Response*) {
  return std::array{json::field<&Response::Params>("params"), json::field<&Response::UUID>("uuid"),
                    json::field<&Response::Name>("name")};
}
constexpr auto json_fields(const CommandMessageResponse*) {
  return std::array{json::field<&CommandMessageResponse::APIVersion>("api_version"),
                    json::field<&CommandMessageResponse::MessageID>("message_id"),
                    json::field<&CommandMessageResponse::Responses>("responses"),
                    json::field<&CommandMessageResponse::PlayerID>("player_id")};
}

const std::string_view kResponseTemplate = R"({
  "api_version": 1,
  "message_id": "766318f3-d1d3-4359-bf2d-e69d508733f4-1632410186320",
  "responses": [
    {
      "params": {
        "message": "Unsupported command. Type help for the list of supported commands",
        "response_code": "SUCCESS"
      },
      "uuid": "5a041416-4184-4529-a7d3-7bfdd9fc1739",
      "name": "demo_command"
    }
  ],
  "player_id": "3"
})";

CommandMessageResponse responseFromTemplate() {
  // Decoded once; every message gets a fresh copy of the record, so nothing
  // one handler sets reaches another.
  static const CommandMessageResponse decoded_template = [] {
    auto decoded = json::decode<CommandMessageResponse>(kResponseTemplate, json::Mode::Strict);
    // The template is ours and fixed: failing to read it is a bug.
    if (!decoded.ok()) throw std::logic_error("response template: " + decoded.error);
    return std::move(decoded.value);
  }();
  return decoded_template;
}

DecodedCommandMessage decodeCommandMessage(std::string_view body) {
  auto decoded = json::decode<CommandMessage>(body, json::Mode::Partial);
  return {std::move(decoded.value), std::move(decoded.error)};
}

std::string encodeResponse(const CommandMessageResponse& response) { return json::encode(response); }

std::string recordForm(const CommandMessage& message) {
  std::string out = "{";
  out += std::to_string(message.APIVersion);
  out += ' ';
  out += message.MessageID;
  out += " [";
  if (!message.Commands.empty()) {
    const Command& c = message.Commands.front();
    out += "{{" + c.Params.Command + " " + c.Params.PlayerID + "} " + c.UUID + " " + c.Name + "}";
    if (message.Commands.size() > 1) out += " ...";
  }
  out += "]}";
  return out;
}

namespace {

// What a reply keeps while it waits out its delay: its recipient, its body
// and its place among the display's waiting replies; nothing of the stanza.
class WaitingReply {
 public:
  WaitingReply(xmpp::Sender& sender, std::string from, std::string reply_body)
      : sender_(&sender), from_(std::move(from)), reply_body_(std::move(reply_body)) {}
  WaitingReply(WaitingReply&& other) noexcept
      : sender_(std::exchange(other.sender_, nullptr)),
        from_(std::move(other.from_)),
        reply_body_(std::move(other.reply_body_)) {}
  WaitingReply& operator=(WaitingReply&&) = delete;
  ~WaitingReply() {
    if (sender_ != nullptr) sender_->waiting_replies().fetch_sub(1, std::memory_order_relaxed);
  }

  const std::string& from() const { return from_; }
  std::string& reply_body() { return reply_body_; }

 private:
  xmpp::Sender* sender_;  // its counter holds this reply
  std::string from_;
  std::string reply_body_;
};

// Everything of a message up to the delay, with its log lines: the reply to
// send afterwards, or nothing when the message is not answered.
std::optional<WaitingReply> prepareReply(xmpp::Sender& s, const xmpp::Element& p) {
  const std::string_view display = p.attr("to");
  const std::string_view body = p.child_text("body");
  auto line = [&](std::string_view text, std::string_view value = {}) {
    std::string out;
    out.reserve(display.size() + text.size() + value.size() + 2);
    out += '<';
    out += display;
    out += '>';
    out += text;
    out += value;
    support::log(out);
  };
  if (body.empty()) {
    line(" received empty message, and will not respond");
    return std::nullopt;
  }
  if (p.attr("type") == "error") {
    line(" received following message: ", body);
    return std::nullopt;
  }
  if (s.waiting_replies().fetch_add(1, std::memory_order_relaxed) >= kMaxWaitingReplies) {
    s.waiting_replies().fetch_sub(1, std::memory_order_relaxed);
    line(" too many replies waiting (" + std::to_string(kMaxWaitingReplies) + "), dropping command");
    return std::nullopt;
  }
  // The counter now holds this reply; `waiting` gives it back on every path.
  WaitingReply waiting(s, std::string(p.attr("from")), {});

  CommandMessageResponse response = responseFromTemplate();
  DecodedCommandMessage decoded = decodeCommandMessage(body);
  if (!decoded.error.empty()) {
    // "Meassage" is spelled as the real players' logs spell it; log parsers match it.
    line(" unable to unmarshal Command Meassage: ", body);
  }
  const CommandMessage& command = decoded.message;
  if (!command.Commands.empty()) {
    std::string messageIDUUID = support::new_uuid_v4();
    std::string commandMessageUUID = support::new_uuid_v4();
    response.MessageID = std::move(messageIDUUID);
    if (!response.Responses.empty()) response.Responses.front().UUID = std::move(commandMessageUUID);
    response.PlayerID = command.Commands.front().Params.PlayerID;
  } else {
    line(" There are no commands inside command message : ", recordForm(command));
  }
  waiting.reply_body() = encodeResponse(response);
  line(" received following message: ", body);
  return waiting;
}

// Sends the reply: a message stanza to the command's sender with the
// response as its body, and nothing else (no type, id, from or xml:lang).
// Built here rather than in the handler, so the stanza is no part of the
// handler's frame.
std::error_code sendReply(xmpp::Sender& s, WaitingReply& pending) {
  xmpp::Element reply("message", std::string(xmpp::kClientNamespace));
  if (!pending.from().empty()) reply.set_attr("to", pending.from());
  reply.add_child(xmpp::Element("body")).text = std::move(pending.reply_body());
  return s.send(reply);
}

}  // namespace

// Not a coroutine of its own: it hands over handleMessageAfter's, so that a
// waiting reply costs one handler frame, not two.
asio::awaitable<void> handleMessage(std::shared_ptr<xmpp::Sender> s, xmpp::Element p) {
  return handleMessageAfter(std::move(s), std::move(p), &support::random_delay);
}

asio::awaitable<void> handleMessageAfter(std::shared_ptr<xmpp::Sender> s, xmpp::Element p,
                                         ReplyDelay delay) {
  std::optional<WaitingReply> pending = prepareReply(*s, p);
  p = xmpp::Element();  // the stanza is not kept while the reply waits
  if (!pending) co_return;

  co_await delay(config::AppConfig.GeneralOptions.CommandReplyDelay, "Waiting FOR: ");

  countFleet(FleetCounter::replyAttempts);
  if (std::error_code ec = sendReply(*s, *pending)) {
    countFleet(FleetCounter::replyErrors);
    // The two double blanks (before "to" and before "message") are those of
    // the real players' log line, which log parsers match: keep them.
    support::log("Error sending  to " + pending->from() + "  message " + ec.message());
  }
}

}  // namespace fleetsim::services
