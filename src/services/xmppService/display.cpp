// One display across its sessions: the wait before each login attempt, the attempts, and the sender
// that follows the live session.
#include "services/xmppService/display.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "services/xmppService/fleetStats.hpp"
#include "services/xmppService/xmppService.hpp"
#include "support/logger.hpp"
#include "support/random.hpp"

namespace fleetsim::services {
namespace {

std::int64_t steadyNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

asio::awaitable<void> sleepUntil(std::chrono::steady_clock::time_point at) {
  if (at <= std::chrono::steady_clock::now()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Calls the first-attempt callback exactly once, also when the lifecycle
// ends by an exception before the first attempt did.
class FirstDone {
 public:
  explicit FirstDone(std::function<void(bool)> done) : done_(std::move(done)) {}
  ~FirstDone() { (*this)(false); }
  FirstDone(const FirstDone&) = delete;
  FirstDone& operator=(const FirstDone&) = delete;
  void operator()(bool keep) {
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    done(keep);
  }

 private:
  std::function<void(bool)> done_;
};

}  // namespace

void connectFailed(const std::string& text) {
  // The players' wording, "Exiting..." included although only this display
  // gives up; the notice has no line end: the next output follows on the same line.
  support::write_stdout("Failed to connect to server. Exiting... XMPP connection failed: " + text);
}

bool validPort(std::int64_t port) { return port >= 1 && port <= 65535; }

// "DELAYING FOR" in capitals, as the players log it: log parsers match the text.
asio::awaitable<void> waitFirstAttempt(const FirstAttempt& first) {
  if (!first.paced) {
    co_await support::random_delay(first.randomBoundSeconds, "DELAYING FOR: ");
    co_return;
  }
  support::log("DELAYING FOR: " + std::to_string(first.offsetNs));
  co_await sleepUntil(first.at);
}

Display::Display(asio::any_io_executor loop, xmpp::ClientSettings settings, std::int64_t port,
                 std::shared_ptr<const xmpp::Router> router, ReconnectPolicy policy)
    : loop_(std::move(loop)),
      settings_(std::move(settings)),
      port_(port),
      router_(std::move(router)),
      policy_(std::move(policy)),
      wake_(loop_) {}

asio::awaitable<void> Display::run(FirstAttempt first, std::function<void(bool)> firstDone) {
  auto self = shared_from_this();
  FirstDone first_done(std::move(firstDone));
  co_await waitFirstAttempt(first);
  for (;;) {
    const Outcome outcome = co_await attempt();
    countFleet(FleetCounter::connecting, -1);
    first_done(outcome != Outcome::permanent);
    if (outcome == Outcome::permanent) co_return;
    if (closing_) {
      if (outcome == Outcome::up) live_->close();
      co_return;
    }
    if (outcome == Outcome::up) {
      const std::chrono::nanoseconds up = co_await untilSessionEnds();
      if (closing_) co_return;
      if (classifyFailure(end_reason_) == FailureClass::permanent) {
        support::log("<" + jid() + "> not reconnecting: " + end_reason_.message());
        co_return;
      }
      failures_ = failuresAfterSession(failures_, up);
    } else {
      failures_ = failuresAfterAttempt(failures_);
    }
    if (!co_await waitBeforeNext()) co_return;
  }
}

void Display::close() {
  asio::post(loop_, [self = shared_from_this()] {
    self->closing_ = true;
    self->wake_.cancel();  // out of a back-off at once
    if (self->live_) self->live_->close();
  });
}

// One login attempt, through the same steps, log lines and notices as the
// first attempt of a display that does not reconnect.
asio::awaitable<Display::Outcome> Display::attempt() {
  const unsigned number = ++attempts_;
  xmpp::ClientSettings settings = settings_;
  settings.reply_sender = weak_from_this();
  xmpp::Error err;
  auto client = xmpp::Client::create(
      loop_, std::move(settings), router_,
      [weak = weak_from_this(), number, jid = settings_.jid](const xmpp::Error& e) {
        errorHandler(e);
        reportLost(jid, e.message());
        if (auto self = weak.lock()) self->sessionEnded(number, e);
      },
      err);
  if (!client) {
    support::log("Unable to initialise client for " + settings_.jid);
    reportLoginFailure(jid(), LoginStep::create, err.message());
    support::log("<" + jid() + "> not reconnecting: " + err.message());
    co_return Outcome::permanent;
  }
  if (!validPort(port_)) {
    const std::string why =
        "invalid port " + std::to_string(port_) + " (must be between 1 and 65535)";
    connectFailed(why);
    reportLoginFailure(jid(), LoginStep::create, why);
    support::log("<" + jid() + "> not reconnecting: " + why);
    co_return Outcome::permanent;
  }
  session_over_ = false;
  end_reason_ = xmpp::Error();
  const auto began = std::chrono::steady_clock::now();
  err = co_await client->connect();
  if (err) {
    connectFailed(err.message());
    reportLoginFailure(jid(), failedStep(err, client->setup_step()), err.message());
    if (classifyFailure(err) == FailureClass::permanent) {
      support::log("<" + jid() + "> not reconnecting: " + err.message());
      co_return Outcome::permanent;
    }
    co_return Outcome::transient;
  }
  up_since_ = std::chrono::steady_clock::now();
  reportOnline(up_since_ - began);
  live_ = std::move(client);
  co_return Outcome::up;
}

void Display::sessionEnded(unsigned attempt, const xmpp::Error& err) {
  if (attempt != attempts_ || session_over_) return;  // an earlier session's late report
  session_over_ = true;
  end_reason_ = err;
  wake_.cancel();
}

asio::awaitable<std::chrono::nanoseconds> Display::untilSessionEnds() {
  while (!session_over_ && !closing_) {
    wake_.expires_at(std::chrono::steady_clock::time_point::max());
    std::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::chrono::steady_clock::now() - up_since_;
}

// The back-off drawn from the failures so far, then, with a login rate, the
// next free slot: taken only once the back-off is over, so that one display's
// long draw does not hold back the slots of those that come back sooner.
asio::awaitable<bool> Display::waitBeforeNext() {
  const std::int64_t backoff = drawBackoffNs(failures_, policy_.maxDelaySeconds);
  support::log("<" + jid() + "> reconnecting in " + std::to_string(backoff) + " (attempt " +
               std::to_string(attempts_ + 1) + ")");
  countFleet(FleetCounter::reconnects);
  countFleet(FleetCounter::connecting);  // waiting for the attempt, then in it
  // Always through the timer, even for a wait of 0: the ended session's
  // closing write and socket close run on this loop first.
  {
    wake_.expires_after(std::chrono::nanoseconds(backoff));
    std::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (closing_) {
    countFleet(FleetCounter::connecting, -1);
    co_return false;
  }
  if (!policy_.slots) co_return true;
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t slot = policy_.slots->take(steadyNs(now));
  const std::int64_t wait = slot - steadyNs(now);
  if (wait <= 0) co_return true;
  // Not a "DELAYING FOR:" line: those stay one per first attempt and one
  // per presence stanza, as log readers count them.
  support::log("<" + jid() + "> waiting " + std::to_string(wait) + " more for a login slot");
  co_await sleepUntil(now + std::chrono::nanoseconds(wait));
  co_return true;
}

bool Display::onLoop() const {
  const auto* io = loop_.target<asio::io_context::executor_type>();
  return io != nullptr && io->running_in_this_thread();
}

std::error_code Display::sendHere(const xmpp::Element& stanza) {
  if (!live_) return xmpp::make_error_code(xmpp::errc::not_connected);
  return live_->send(stanza);
}

std::error_code Display::send(const xmpp::Element& stanza) {
  if (onLoop()) return sendHere(stanza);
  asio::post(loop_, [self = shared_from_this(), stanza] { self->sendHere(stanza); });
  return {};
}

}  // namespace fleetsim::services
