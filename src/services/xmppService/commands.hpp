// The command responder: command and response records, the response template and handleMessage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "support/json_binding.hpp"
#include "support/json_text.hpp"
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
// Only the first command changes the answer, so only it is kept, with the
// number of commands: a body of many commands costs no record per command.
struct CommandMessage {
  std::int64_t APIVersion = 0;                     // "api_version"
  std::string MessageID;                           // "message_id"
  support::json::FirstOf<Command> Commands;        // "commands"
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
// the rest kept; `error` holds the first problem (empty when none). Any valid
// JSON is read: a value under a key that names no field is skipped whatever
// it holds, and an escaped lone surrogate decodes to U+FFFD.
struct DecodedCommandMessage {
  CommandMessage message;
  std::string error;
};
DecodedCommandMessage decodeCommandMessage(std::string_view body);

// Compact JSON with members in declaration order, written from the same
// field tables the decoder reads with; strings as support::json::append_string
// writes them.
std::string encodeResponse(const CommandMessageResponse& response);
inline void appendJsonString(std::string& out, std::string_view text) { support::json::append_string(out, text); }

// The record form used in the no-commands log line: "{1 m7 []}", "{0  []}".
// Of a list of commands only the first is kept; a longer one shows as
// "[{{message player} uuid name} ...]".
std::string recordForm(const CommandMessage& message);

// Replies one display may hold waiting out their delay. Far above what a
// control side sends a display within one delay, and about 20 MiB at about
// 2 KiB each, it keeps a flood of commands at one display from taking the
// memory of the whole fleet; a command beyond it is logged and not answered.
inline constexpr std::uint32_t kMaxWaitingReplies = 10000;

// Draws and waits the delay before a reply: bound in seconds, log prefix.
using ReplyDelay = std::function<asio::awaitable<void>(std::int64_t, std::string_view)>;

// Answers one received message stanza through `s`, the client of the display
// that received it, after the random reply delay. Registered on the router
// for "message"; one coroutine per stanza. While it waits it keeps only the
// recipient and the reply's body, not the stanza. A message of type "error"
// is logged and not answered: answering it could loop between two parties
// that answer everything (RFC 6120 section 8.3.1 forbids answering an error
// stanza with one for the same reason).
asio::awaitable<void> handleMessage(std::shared_ptr<xmpp::Sender> s, xmpp::Element p);

// handleMessage with the delay step supplied by the caller (tests drive the
// order in which delays end through it).
asio::awaitable<void> handleMessageAfter(std::shared_ptr<xmpp::Sender> s, xmpp::Element p,
                                         ReplyDelay delay);

}  // namespace fleetsim::services
