// The command responder: command and response records, the response template and handleMessage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "xmpp/router.hpp"
#include "xmpp/stanza.hpp"

namespace fleetsim::services {

// Inbound body of a command message.
struct CommandParams {
  std::string Command;   // "message": the command text
  std::string PlayerID;  // "player_id": the player the command is addressed to
};
struct Command {
  CommandParams Params;  // "params"
  std::string UUID;      // "uuid"
  std::string Name;      // "name"
};
struct CommandMessage {
  std::int64_t APIVersion = 0;    // "api_version"
  std::string MessageID;          // "message_id"
  std::vector<Command> Commands;  // "commands"
};

// Outbound body; members are encoded in declaration order.
struct ResponseParams {
  std::string Message;       // "message"
  std::string ResponseCode;  // "response_code"
};
struct Response {
  ResponseParams Params;  // "params"
  std::string UUID;       // "uuid"
  std::string Name;       // "name"
};
struct CommandMessageResponse {
  std::int64_t APIVersion = 0;      // "api_version"
  std::string MessageID;            // "message_id"
  std::vector<Response> Responses;  // "responses"
  std::string PlayerID;             // "player_id"
};

// The built-in response every command is answered with, before its
// identifiers and player are filled in.
extern const std::string_view kResponseTemplate;

// A fresh record decoded from kResponseTemplate.
CommandMessageResponse responseFromTemplate();

// Decodes a message body leniently: a value of the wrong type is skipped and
// the rest kept; `error` holds the first problem (empty when none).
struct DecodedCommandMessage {
  CommandMessage message;
  std::string error;
};
DecodedCommandMessage decodeCommandMessage(std::string_view body);

// Compact JSON with members in declaration order. Strings escape '"', '\\'
// and control characters, write '<' '>' '&' U+2028 U+2029 U+FFFE U+FFFF as
// \u escapes, and replace each byte that is not valid UTF-8 by \ufffd.
std::string encodeResponse(const CommandMessageResponse& response);
void appendJsonString(std::string& out, std::string_view text);

// The record form used in the no-commands log line: "{1 m7 []}", "{0  []}".
std::string recordForm(const CommandMessage& message);

// Draws and waits the delay before a reply: bound in seconds, log prefix.
using ReplyDelay = std::function<asio::awaitable<void>(std::int64_t, std::string_view)>;

// Answers one received message stanza through `s`, the client of the display
// that received it, after the random reply delay. Registered on the router
// for "message"; one coroutine per stanza.
asio::awaitable<void> handleMessage(std::shared_ptr<xmpp::Sender> s, xmpp::Element p);

// handleMessage with the delay step supplied by the caller (tests drive the
// order in which delays end through it).
asio::awaitable<void> handleMessageAfter(std::shared_ptr<xmpp::Sender> s, xmpp::Element p,
                                         ReplyDelay delay);

}  // namespace fleetsim::services
