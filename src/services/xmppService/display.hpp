// One display across its sessions: the wait before each login attempt, the attempts, and the sender
// that follows the live session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "services/xmppService/reconnect.hpp"
#include "xmpp/client.hpp"
#include "xmpp/error.hpp"
#include "xmpp/router.hpp"
#include "xmpp/stanza.hpp"

namespace fleetsim::services {

// The wait before a display's first login attempt: with a login rate, its
// slot (`at`, `offsetNs` after the start of the fleet); without, a random
// delay bound by `randomBoundSeconds`. Either way logged as "DELAYING FOR: NS".
struct FirstAttempt {
  bool paced = false;
  std::chrono::steady_clock::time_point at{};
  std::int64_t offsetNs = 0;
  std::int64_t randomBoundSeconds = 1;
};

asio::awaitable<void> waitFirstAttempt(const FirstAttempt& first);

// The standard-output notice of a failed login attempt (no line end).
void connectFailed(const std::string& text);

// A port that TCP can dial.
bool validPort(std::int64_t port);

// What a display does when an attempt fails or a session ends.
struct ReconnectPolicy {
  std::int64_t maxDelaySeconds = 60;
  // With a login rate: the process's slots, which every attempt after the
  // first takes. Null without one.
  std::shared_ptr<LoginSlots> slots;
};

// A display that logs in again after a transient failure or a lost session.
// It has at most one session at a time: the next attempt starts only once the
// previous session has ended. Presence and replies are sent through it and
// reach whichever client is live. Everything of it runs on its own event loop.
class Display : public xmpp::Sender, public std::enable_shared_from_this<Display> {
 public:
  Display(asio::any_io_executor loop, xmpp::ClientSettings settings, std::int64_t port,
          std::shared_ptr<const xmpp::Router> router, ReconnectPolicy policy);

  // The first attempt after `first`, then, as long as no failure is
  // permanent, every later one. `firstDone` is called once, on the display's
  // loop, when the first attempt has ended: true unless it failed for good
  // (the display may be online later, so it belongs in the registry).
  asio::awaitable<void> run(FirstAttempt first, std::function<void(bool)> firstDone);

  // Sends through the client of the live session, or of the last one when
  // the display is between sessions (its "connection closed"); "not
  // connected" before the first login. On the display's loop, where presence
  // tasks and handlers run, the result is the client's own; from another
  // thread the stanza is handed to the loop and a failure there is not
  // reported.
  std::error_code send(const xmpp::Element& stanza) override;

  // Any thread: ends the live session cleanly (the closing tag, no error
  // report) and makes no attempt after it, for a run that is ending.
  void close();

  const asio::any_io_executor& executor() const { return loop_; }
  const std::string& jid() const { return settings_.jid; }

 private:
  enum class Outcome { up, transient, permanent };

  asio::awaitable<Outcome> attempt();
  asio::awaitable<std::chrono::nanoseconds> untilSessionEnds();
  asio::awaitable<bool> waitBeforeNext();  // false: the display was closed meanwhile
  void sessionEnded(unsigned attempt, const xmpp::Error& err);
  std::error_code sendHere(const xmpp::Element& stanza);
  bool onLoop() const;

  asio::any_io_executor loop_;
  xmpp::ClientSettings settings_;
  std::int64_t port_;
  std::shared_ptr<const xmpp::Router> router_;
  ReconnectPolicy policy_;
  std::shared_ptr<xmpp::Client> live_;  // the current or last client; only on the loop
  asio::steady_timer wake_;             // woken when the live session ends
  bool session_over_ = false;
  bool closing_ = false;  // close() was called: no further attempt
  xmpp::Error end_reason_;
  std::chrono::steady_clock::time_point up_since_{};
  unsigned attempts_ = 0;  // login attempts made, the first included
  unsigned failures_ = 0;  // consecutive ones that gave no stable session
};

}  // namespace fleetsim::services
