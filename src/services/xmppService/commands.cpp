// The command responder: command and response records, the response template and handleMessage.
#include "services/xmppService/commands.hpp"

#include <array>
#include <stdexcept>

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

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its
// first byte starts none (overlong forms, surrogates and code points beyond
// U+10FFFF are invalid, as RFC 3629 section 3 says).
std::size_t utf8_sequence_length(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  const unsigned char b = at(0);
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) return cont(1) ? 2 : 0;
  if (b == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if (b == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (b >= 0xe1 && b <= 0xef) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xf1 && b <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void appendInteger(std::string& out, std::int64_t value) { out += std::to_string(value); }

void appendKey(std::string& out, std::string_view key) {
  out.push_back('"');
  out += key;
  out += "\":";
}

void appendResponse(std::string& out, const Response& r) {
  out += '{';
  appendKey(out, "params");
  out += '{';
  appendKey(out, "message");
  appendJsonString(out, r.Params.Message);
  out += ',';
  appendKey(out, "response_code");
  appendJsonString(out, r.Params.ResponseCode);
  out += "},";
  appendKey(out, "uuid");
  appendJsonString(out, r.UUID);
  out += ',';
  appendKey(out, "name");
  appendJsonString(out, r.Name);
  out += '}';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // '<', '>' and '&' are escaped too, so the text can sit inside
          // HTML or XML unharmed.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(text.substr(i));
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source (E2 80 A8 / E2 80 A9).
    if (len == 3 && c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
    } else if (len == 3 && c == 0xef && static_cast<unsigned char>(text[i + 1]) == 0xbf &&
               (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xbe) {
      // U+FFFE and U+FFFF (EF BF BE / EF BF BF) are valid UTF-8 but not XML
      // characters (XML 1.0 section 2.2), not even as character references:
      // written raw into a stanza they make the stream not well-formed and
      // the server ends the session (RFC 6120 section 4.9.3.13).
      out += static_cast<unsigned char>(text[i + 2]) == 0xbe ? "\\ufffe" : "\\uffff";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

std::string encodeResponse(const CommandMessageResponse& response) {
  std::string out;
  out.reserve(320);
  out += '{';
  appendKey(out, "api_version");
  appendInteger(out, response.APIVersion);
  out += ',';
  appendKey(out, "message_id");
  appendJsonString(out, response.MessageID);
  out += ',';
  appendKey(out, "responses");
  out += '[';
  for (std::size_t i = 0; i < response.Responses.size(); ++i) {
    if (i > 0) out += ',';
    appendResponse(out, response.Responses[i]);
  }
  out += "],";
  appendKey(out, "player_id");
  appendJsonString(out, response.PlayerID);
  out += '}';
  return out;
}

std::string recordForm(const CommandMessage& message) {
  std::string out = "{" + std::to_string(message.APIVersion) + " " + message.MessageID + " [";
  for (std::size_t i = 0; i < message.Commands.size(); ++i) {
    const Command& c = message.Commands[i];
    if (i > 0) out += ' ';
    out += "{{" + c.Params.Command + " " + c.Params.PlayerID + "} " + c.UUID + " " + c.Name + "}";
  }
  out += "]}";
  return out;
}

asio::awaitable<void> handleMessage(std::shared_ptr<xmpp::Sender> s, xmpp::Element p) {
  co_await handleMessageAfter(std::move(s), std::move(p), &support::random_delay);
}

asio::awaitable<void> handleMessageAfter(std::shared_ptr<xmpp::Sender> s, xmpp::Element p,
                                         ReplyDelay delay) {
  CommandMessageResponse response = responseFromTemplate();
  const std::string display(p.attr("to"));
  const std::string body(p.child_text("body"));
  if (body.empty()) {
    support::log("<" + display + "> received empty message, and will not respond");
    co_return;
  }

  DecodedCommandMessage decoded = decodeCommandMessage(body);
  if (!decoded.error.empty()) {
    support::log("<" + display + "> unable to unmarshal Command Meassage: " + body);
  }
  const CommandMessage& command = decoded.message;
  if (!command.Commands.empty()) {
    std::string messageIDUUID = support::new_uuid_v4();
    std::string commandMessageUUID = support::new_uuid_v4();
    response.MessageID = std::move(messageIDUUID);
    if (!response.Responses.empty()) response.Responses.front().UUID = std::move(commandMessageUUID);
    response.PlayerID = command.Commands.front().Params.PlayerID;
  } else {
    support::log("<" + display + "> There are no commands inside command message : " +
                 recordForm(command));
  }
  const std::string reply_body = encodeResponse(response);
  support::log("<" + display + "> received following message: " + body);

  co_await delay(config::AppConfig.GeneralOptions.CommandReplyDelay, "Waiting FOR: ");

  const std::string from(p.attr("from"));
  xmpp::Element reply("message", std::string(xmpp::kClientNamespace));
  if (!from.empty()) reply.set_attr("to", from);
  reply.add_child(xmpp::Element("body")).text = reply_body;
  countFleet(FleetCounter::replyAttempts);
  if (std::error_code ec = s->send(reply)) {
    countFleet(FleetCounter::replyErrors);
    support::log("Error sending  to " + from + "  message " + ec.message());
  }
}

}  // namespace fleetsim::services
