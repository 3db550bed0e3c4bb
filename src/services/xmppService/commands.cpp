// The command responder: command and response records, the response template and handleMessage.
#include "services/xmppService/commands.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <iterator>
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

namespace {

// A cursor over a plain command message; every step returns false at the
// first byte that is not of the plain form.
class PlainCommand {
 public:
  explicit PlainCommand(std::string_view text) : text_(text) {}

  bool token(char c) {
    skip_space();
    if (at_ == text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  // "key": with the key's exact bytes.
  bool key(std::string_view name) {
    std::string_view k;
    return string(k) && k == name && token(':');
  }
  bool string(std::string_view& out) {
    if (!token('"')) return false;
    const std::size_t from = at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        out = text_.substr(from, at_ - from);
        ++at_;
        return true;
      }
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++at_;
    }
    return false;
  }
  // An integer as JSON writes it, of at most 18 digits (always in range).
  bool integer() {
    skip_space();
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    const std::size_t from = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    const std::size_t digits = at_ - from;
    if (digits == 0 || digits > 18 || (digits > 1 && text_[from] == '0')) return false;
    // A fraction or an exponent makes it no integer.
    return at_ == text_.size() || (text_[at_] != '.' && text_[at_] != 'e' && text_[at_] != 'E');
  }
  bool at_end() {
    skip_space();
    return at_ == text_.size();
  }

 private:
  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::string_view> playerOfPlainCommand(std::string_view body) {
  PlainCommand p(body);
  std::string_view value;
  std::string_view player;
  const bool plain = p.token('{') && p.key("api_version") && p.integer() && p.token(',') &&
                     p.key("message_id") && p.string(value) && p.token(',') && p.key("commands") &&
                     p.token('[') && p.token('{') && p.key("params") && p.token('{') &&
                     p.key("message") && p.string(value) && p.token(',') && p.key("player_id") &&
                     p.string(player) && p.token('}') && p.token(',') && p.key("uuid") &&
                     p.string(value) && p.token(',') && p.key("name") && p.string(value) &&
                     p.token('}') && p.token(']') && p.token('}') && p.at_end();
  if (!plain) return std::nullopt;
  return player;
}

std::string encodeResponse(const CommandMessageResponse& response) {
  return json::encode(response);
}

namespace {

// The template's encoding in four pieces around the three values a reply
// fills in, found by encoding the template with a marker in each: a control
// character, written as a \u escape that nothing else in the text contains.
struct ResponsePieces {
  std::string text[4];
  int value[3];  // which value fills each gap: 0 message id, 1 response uuid, 2 player
};

const ResponsePieces& responsePieces() {
  static const ResponsePieces pieces = [] {
    CommandMessageResponse marked = responseFromTemplate();
    const std::string markers[3] = {"\x01", "\x02", "\x03"};
    marked.MessageID = markers[0];
    marked.Responses.front().UUID = markers[1];
    marked.PlayerID = markers[2];
    const std::string encoded = encodeResponse(marked);
    struct Gap {
      std::size_t at;
      std::size_t size;
      int value;
    } gaps[3];
    for (int v = 0; v < 3; ++v) {
      std::string quoted;
      appendJsonString(quoted, markers[v]);
      const std::size_t at = encoded.find(quoted);
      // The template is ours and fixed: a marker not found once is a bug.
      if (at == std::string::npos || encoded.find(quoted, at + 1) != std::string::npos) {
        throw std::logic_error("response template: a filled-in value is not where it was put");
      }
      gaps[v] = Gap{at, quoted.size(), v};
    }
    std::sort(std::begin(gaps), std::end(gaps),
              [](const Gap& a, const Gap& b) { return a.at < b.at; });
    ResponsePieces p;
    std::size_t from = 0;
    for (int i = 0; i < 3; ++i) {
      p.text[i] = encoded.substr(from, gaps[i].at - from);
      p.value[i] = gaps[i].value;
      from = gaps[i].at + gaps[i].size;
    }
    p.text[3] = encoded.substr(from);
    return p;
  }();
  return pieces;
}

}  // namespace

std::string encodeTemplateResponse(std::string_view messageID, std::string_view responseUUID,
                                   std::string_view playerID) {
  const ResponsePieces& p = responsePieces();
  const std::string_view values[3] = {messageID, responseUUID, playerID};
  std::string out;
  out.reserve(p.text[0].size() + p.text[1].size() + p.text[2].size() + p.text[3].size() +
              messageID.size() + responseUUID.size() + playerID.size() + 6);
  for (int i = 0; i < 3; ++i) {
    out += p.text[i];
    appendJsonString(out, values[p.value[i]]);
  }
  out += p.text[3];
  return out;
}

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

WaitingReply::WaitingReply(std::shared_ptr<xmpp::Sender> display, std::string recipient)
    : display_(std::move(display)), recipient_(std::move(recipient)) {}

std::optional<WaitingReply> WaitingReply::reserve(std::shared_ptr<xmpp::Sender> display,
                                                  std::string_view recipient) {
  if (display->waiting_replies().fetch_add(1, std::memory_order_relaxed) >= kMaxWaitingReplies) {
    display->waiting_replies().fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return WaitingReply(std::move(display), std::string(recipient));
}

WaitingReply::WaitingReply(WaitingReply&& other) noexcept
    : display_(std::move(other.display_)),
      recipient_(std::move(other.recipient_)),
      body_(std::move(other.body_)) {}

WaitingReply& WaitingReply::operator=(WaitingReply&& other) noexcept {
  if (this != &other) {
    release();
    display_ = std::move(other.display_);
    recipient_ = std::move(other.recipient_);
    body_ = std::move(other.body_);
  }
  return *this;
}

WaitingReply::~WaitingReply() { release(); }

void WaitingReply::release() noexcept {
  if (display_ == nullptr) return;
  display_->waiting_replies().fetch_sub(1, std::memory_order_relaxed);
  display_.reset();
}

// The reply is a message stanza to the command's sender with the response
// as its body, and nothing else (no type, id, from or xml:lang).
void WaitingReply::send() {
  if (display_ == nullptr) return;
  xmpp::Element reply("message", std::string(xmpp::kClientNamespace));
  if (!recipient_.empty()) reply.set_attr("to", recipient_);
  reply.add_child(xmpp::Element("body")).text = std::move(body_);
  countFleet(FleetCounter::replyAttempts);
  if (std::error_code ec = display_->send(reply)) {
    countFleet(FleetCounter::replyErrors);
    // The two double blanks (before "to" and before "message") are those of
    // the real players' log line, which log parsers match: keep them.
    support::log("Error sending  to " + recipient_ + "  message " + ec.message());
  }
  release();
}

void WaitingReply::operator()() noexcept {
  try {
    send();
  } catch (const std::exception& ex) {
    // As the router reports a handler that throws before its delay.
    support::log(std::string("stanza handler failed: ") + ex.what());
  }
  release();
}

namespace {

// Everything of a message up to the delay, with its log lines: the reply to
// send afterwards, or nothing when the message is not answered.
std::optional<WaitingReply> prepareReply(std::shared_ptr<xmpp::Sender> s, const xmpp::Element& p) {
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
  // From here the reply holds one of the display's places; it gives it back
  // on every path.
  std::optional<WaitingReply> waiting = WaitingReply::reserve(std::move(s), p.attr("from"));
  if (!waiting) {
    line(" too many replies waiting (" + std::to_string(kMaxWaitingReplies) +
         "), dropping command");
    return std::nullopt;
  }

  // The plain form, as control sides send it, is read without the decoder
  // and its record: the same answer, with far less code after a wake-up.
  std::optional<std::string_view> player = playerOfPlainCommand(body);
  DecodedCommandMessage decoded;
  if (!player) {
    decoded = decodeCommandMessage(body);
    if (!decoded.error.empty()) {
      // "Meassage" is spelled as the real players' logs spell it; log parsers match it.
      line(" unable to unmarshal Command Meassage: ", body);
    }
    if (!decoded.message.Commands.empty())
      player = decoded.message.Commands.front().Params.PlayerID;
  }
  if (player) {
    // Drawn in this order: the message's identifier, then the response's.
    const std::string messageIDUUID = support::new_uuid_v4();
    const std::string commandMessageUUID = support::new_uuid_v4();
    waiting->set_body(encodeTemplateResponse(messageIDUUID, commandMessageUUID, *player));
  } else {
    line(" There are no commands inside command message : ", recordForm(decoded.message));
    waiting->set_body(encodeResponse(responseFromTemplate()));
  }
  line(" received following message: ", body);
  return waiting;
}

template <class Delay>
void respond(std::shared_ptr<xmpp::Sender> s, const xmpp::Element& p, const Delay& delay) {
  std::optional<WaitingReply> pending = prepareReply(std::move(s), p);
  if (!pending) return;
  delay(config::AppConfig.GeneralOptions.CommandReplyDelay, "Waiting FOR: ", std::move(*pending));
}

// Saturates instead of overflowing the clock: a delay near the largest
// setting added to the clock's time since boot passes what it can hold.
ReplyQueue::Clock::time_point dueAfter(std::int64_t seconds) {
  using Clock = ReplyQueue::Clock;
  const Clock::time_point now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (seconds >= room) return Clock::time_point::max();
  return now + std::chrono::seconds(seconds);
}

}  // namespace

void handleMessage(const asio::any_io_executor& loop, std::shared_ptr<xmpp::Sender> s,
                   const xmpp::Element& p) {
  respond(std::move(s), p,
          [&loop](std::int64_t bound, std::string_view log_prefix, WaitingReply reply) {
            const std::int64_t seconds = support::draw_delay(bound, log_prefix);
            if (seconds == 0) {
              reply.send();
              return;
            }
            ReplyQueue::of(loop).push(dueAfter(seconds), std::move(reply));
          });
}

void handleMessageAfter(std::shared_ptr<xmpp::Sender> s, const xmpp::Element& p,
                        const ReplyDelay& delay) {
  respond(std::move(s), p, delay);
}

}  // namespace fleetsim::services
