// The command responder: command and response records, the response template and handleMessage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "support/delay_queue.hpp"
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
  std::int64_t APIVersion = 0;               // "api_version"
  std::string MessageID;                     // "message_id"
  support::json::FirstOf<Command> Commands;  // "commands"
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

// The first command's player identifier when `body` is a command message of
// the plain form control sides send: the members api_version (an integer),
// message_id and commands, in that order, and one command of params
// (message, player_id), uuid and name, in that order; every string of
// printable ASCII without escapes; JSON whitespace anywhere between tokens.
// decodeCommandMessage reads such a body without a problem, to one command
// with this player. Nothing for any other body, which that decoder reads.
std::optional<std::string_view> playerOfPlainCommand(std::string_view body);

// Compact JSON with members in declaration order, written from the same
// field tables the decoder reads with; strings as support::json::append_string
// writes them.
std::string encodeResponse(const CommandMessageResponse& response);
// encodeResponse of responseFromTemplate() with its message identifier, its
// response's identifier and its player identifier set to these, written
// from the template's encoding cut once around those three values: what
// every reply sends, without a copy of the record or a walk of its fields.
std::string encodeTemplateResponse(std::string_view messageID, std::string_view responseUUID,
                                   std::string_view playerID);
inline void appendJsonString(std::string& out, std::string_view text) {
  support::json::append_string(out, text);
}

// The record form used in the no-commands log line: "{1 m7 []}", "{0  []}".
// Of a list of commands only the first is kept; a longer one shows as
// "[{{message player} uuid name} ...]".
std::string recordForm(const CommandMessage& message);

// Replies one display may hold waiting out their delay. Far above what a
// control side sends a display within one delay, and about 5 MiB at a few
// hundred bytes each, it keeps a flood of commands at one display from
// taking the memory of the whole fleet; a command beyond it is logged and not
// answered.
inline constexpr std::uint32_t kMaxWaitingReplies = 10000;

// A reply waiting out its delay: the display it leaves from, its recipient
// and its body, nothing of the received stanza. Until it is sent or dropped
// it holds one of its display's places among the waiting replies
// (Sender::waiting_replies); a moved-from record holds nothing.
class WaitingReply {
 public:
  // Takes one of the display's places for a reply to `recipient` (the
  // command's "from"; empty: none); nothing when all kMaxWaitingReplies are
  // taken.
  static std::optional<WaitingReply> reserve(std::shared_ptr<xmpp::Sender> display,
                                             std::string_view recipient);

  WaitingReply(WaitingReply&& other) noexcept;
  WaitingReply& operator=(WaitingReply&& other) noexcept;
  ~WaitingReply();

  void set_body(std::string body) { body_ = std::move(body); }
  const std::string& recipient() const { return recipient_; }
  const std::string& body() const { return body_; }

  // Sends the reply through its display, logs a failure (there is no retry)
  // and gives the place back; the record is empty afterwards.
  void send();
  // send(), for the delay queue: an exception (a bug, or memory running out)
  // is logged and kept to this reply.
  void operator()() noexcept;

 private:
  WaitingReply(std::shared_ptr<xmpp::Sender> display, std::string recipient);
  void release() noexcept;

  std::shared_ptr<xmpp::Sender> display_;  // empty: holds no place
  std::string recipient_;
  std::string body_;
};

// The replies waiting out their delay on one event loop
// (ReplyQueue::of(loop)), all served by the queue's timers on that loop.
using ReplyQueue = support::DelayQueue<WaitingReply>;

// The delay step before a reply: draws the delay from `bound` seconds, logs
// it after `log_prefix`, holds `reply` until the delay ends and then calls
// its send(). handleMessage's step draws from the process-wide generator and
// queues the reply on the display's loop (a delay of 0 sends it at once).
using ReplyDelay =
    std::function<void(std::int64_t bound, std::string_view log_prefix, WaitingReply reply)>;

// Answers one received message stanza through `s`, the client of the display
// that received it, after the random reply delay. Registered on the router
// for "message"; runs on `loop`, the display's event loop, and returns once
// the reply waits in that loop's ReplyQueue (so several messages of a display
// wait at once, and their replies leave in the order their delays end). A
// message of type "error" is logged and not answered: answering it could loop
// between two parties that answer everything (RFC 6120 section 8.3.1 forbids
// answering an error stanza with one for the same reason).
void handleMessage(const asio::any_io_executor& loop, std::shared_ptr<xmpp::Sender> s,
                   const xmpp::Element& p);

// handleMessage with the delay step supplied by the caller (tests drive the
// order in which delays end through it).
void handleMessageAfter(std::shared_ptr<xmpp::Sender> s, const xmpp::Element& p,
                        const ReplyDelay& delay);

}  // namespace fleetsim::services
