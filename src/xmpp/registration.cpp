// Account creation and removal by in-band registration (XEP-0077) over a short-lived stream.
#include "xmpp/registration.hpp"

#include <array>
#include <utility>

#include <asio/steady_timer.hpp>

#include "xmpp/error.hpp"
#include "xmpp/session.hpp"
#include "xmpp/stream_parser.hpp"
#include "xmpp/transport.hpp"

namespace fleetsim::xmpp {

// Carries one account's registration, login check or removal over a connection of its own, from
// the TCP connect to the closing tag. The free functions build the request stanzas and sort error
// answers into outcomes; the stream class runs the steps in order as coroutines. Steps hand
// failures back as Error values, which become an AccountResult where the action is decided. One
// timer serves the connect, the exchange and the close in turn, and a few flags tell later steps
// whether time ran out, the stream broke or the server closed it.
std::string registration_fields_request(std::string_view id) {
  std::string out = "<iq type=\"get\" id=\"";
  append_escaped_attr(out, id);
  out += "\"><query xmlns=\"jabber:iq:register\"/></iq>";
  return out;
}

// Username and password go in as escaped text, so markup characters in them cannot alter the
// stanza. The returned string contains the password and must stay out of logs and result reasons.
std::string registration_request(std::string_view id, std::string_view username,
                                 std::string_view password) {
  std::string out = "<iq type=\"set\" id=\"";
  append_escaped_attr(out, id);
  out += "\"><query xmlns=\"jabber:iq:register\"><username>";
  append_escaped_text(out, username);
  out += "</username><password>";
  append_escaped_text(out, password);
  out += "</password></query></iq>";
  return out;
}

// Names no account: the server applies it to the one the stream is logged in as, which is why
// remove_account authenticates and binds first.
std::string removal_request(std::string_view id) {
  std::string out = "<iq type=\"set\" id=\"";
  append_escaped_attr(out, id);
  out += "\"><query xmlns=\"jabber:iq:register\"><remove/></query></iq>";
  return out;
}

// Name and namespace must both match. The answer does not decide whether registration is tried;
// register_account uses it to interpret a failure.
bool offers_registration(const Element& features) {
  for (const auto& c : features.children) {
    if (c.name == "register" && c.ns == kRegisterFeatureNamespace) return true;
  }
  return false;
}

namespace {

bool one_of(const std::string& condition, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (condition == n) return true;
  }
  return false;
}

// The server's text on one line: a form's several complaints come joined by line ends.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
  return out;
}

}  // namespace

// An answer without an error child counts as undefined-condition and ends as failed. For example,
// a removal answered with not-allowed and the text "No way" gives refused and "removal refused by
// the server (not-allowed: No way)".
AccountResult registration_error(const Element& iq_error, std::string_view request) {
  const Element* error = iq_error.child("error");
  const std::string condition = error != nullptr ? error_condition(*error) : "undefined-condition";
  std::string detail = condition;
  if (error != nullptr && !error->child_text("text").empty())
    detail += ": " + one_line(error->child_text("text"));
  const std::string what(request);
  // Applies whatever the request was, so callers for whom a conflict has no such meaning must
  // change the outcome themselves.
  if (condition == "conflict")
    return {AccountOutcome::exists, "the account exists already (" + detail + ")"};
  if (one_of(condition, {"not-allowed", "forbidden", "service-unavailable",
                         "feature-not-implemented", "registration-required"})) {
    return {AccountOutcome::refused, what + " refused by the server (" + detail + ")"};
  }
  if (one_of(condition, {"resource-constraint", "policy-violation"})) {
    return {AccountOutcome::throttled, what + " throttled by the server (" + detail + ")"};
  }
  return {AccountOutcome::failed, what + " failed (" + detail + ")"};
}

namespace {

const char* const kUnencryptedRefused =
    "server does not offer STARTTLS; refusing to send a password without encryption "
    "(set ALLOW_UNENCRYPTED_LOGIN=true to allow it)";

AccountResult failed(std::string reason) { return {AccountOutcome::failed, std::move(reason)}; }

// One account's connection. Straight-line coroutine code, as the displays'
// set-up is, but short-lived: nothing runs on after the action, so it needs
// no reader, writer or keepalive of its own.
class AccountStream : public std::enable_shared_from_this<AccountStream> {
 public:
  AccountStream(const asio::any_io_executor& executor, AccountSettings settings)
      : settings_(std::move(settings)), transport_(executor), deadline_(executor) {}

  // The object must be owned by a shared_ptr, or shared_from_this throws. The local copy keeps it
  // alive while the coroutine is suspended.
  asio::awaitable<AccountResult> run(AccountAction action) {
    auto self = shared_from_this();  // the deadline's handler holds the stream only weakly
    if (Error err = co_await connect_tcp()) co_return failed(err.text);
    // One deadline spans the whole exchange rather than each read, so a server that trickles data
    // cannot prolong it.
    arm(settings_.exchange_timeout);
    AccountResult result = co_await exchange(action);
    // The exchange deadline ends here because close arms the same timer with its own limit.
    disarm();
    co_await close();
    co_return result;
  }

 private:
  // Starts a new timed phase and forgets an earlier timeout. A handler already queued when its
  // timer is cancelled can still run without an error, so each carries its phase number:
  // connecting arms 1, disarming makes it 2, the exchange arms 3, and a late handler holding 1
  // does nothing.
  void arm(std::chrono::milliseconds after) {
    timed_out_ = false;
    const unsigned generation = ++generation_;
    deadline_.expires_after(after);
    deadline_.async_wait([weak = weak_from_this(), generation](std::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || generation != self->generation_) return;
      // Set before the cancel, so that the step it wakes can tell a timeout from another failure.
      self->timed_out_ = true;
      self->transport_.cancel();
    });
  }

  // Leaves timed_out_ as it was; only the next arm clears it.
  void disarm() {
    ++generation_;
    deadline_.cancel();
  }

  // Marks the stream broken, so close will not try to send a closing tag. The timeout is tested
  // first because a cancelled operation would otherwise be reported by its own, less telling
  // error.
  Error transport_error(const std::error_code& ec) {
    broken_ = true;
    if (timed_out_) return Error(errc::setup_timeout, "timed out waiting for the server");
    if (ec == asio::error::eof)
      return Error(errc::end_of_stream, "the server closed the connection");
    return Error(ec, ec.message());
  }

  asio::awaitable<Error> connect_tcp() {
    const std::string where = settings_.host + ":" + std::to_string(settings_.port);
    arm(settings_.connect_timeout);
    std::error_code ec = co_await transport_.connect(settings_.host, settings_.port);
    // A deadline that has fired wins over the connect's own result, even if that reports success.
    const bool timed_out = timed_out_;
    disarm();
    if (timed_out) co_return Error(errc::connect_timeout, "connect to " + where + " timed out");
    if (ec) co_return Error(ec, "connect to " + where + ": " + ec.message());
    co_return Error();
  }

  asio::awaitable<Error> write(std::string_view bytes) {
    // The deadline may fire while no operation is pending, when its cancel has nothing to stop, so
    // the flag is tested before starting another one.
    if (timed_out_) co_return Error(errc::setup_timeout, "timed out waiting for the server");
    if (std::error_code ec = co_await transport_.write(bytes)) co_return transport_error(ec);
    co_return Error();
  }

  asio::awaitable<Error> next_element(Element& out) {
    for (;;) {
      // Events already parsed are handed out before a parse failure is reported or more is read,
      // so complete elements ahead of malformed input still reach the caller.
      while (parser_.has_event()) {
        StreamEvent event = parser_.pop_event();
        if (event.kind == StreamEvent::Kind::stream_close) {
          server_closed_ = true;
          co_return Error(errc::end_of_stream, "the server closed the stream");
        }
        // Stream errors are turned into an Error here, so the protocol steps need not look for
        // them.
        if (event.kind == StreamEvent::Kind::element && is_stream_element(event.element, "error")) {
          co_return Error(errc::stream_error, "stream error: " + error_condition(event.element));
        }
        // The server's stream header also comes out this way, which open_stream relies on.
        out = std::move(event.element);
        co_return Error();
      }
      if (parser_.failed()) {
        broken_ = true;
        co_return Error(errc::xml_error, "malformed stream from the server: " + parser_.error());
      }
      if (timed_out_) co_return Error(errc::setup_timeout, "timed out waiting for the server");
      std::string_view plain;
      if (std::error_code ec = co_await transport_.read(plain)) co_return transport_error(ec);
      // A read can leave output waiting in the transport. It is sent before the next read, as the
      // server may be waiting for it.
      if (transport_.output_pending()) {
        if (std::error_code ec = co_await transport_.flush()) co_return transport_error(ec);
      }
      parser_.feed(plain);
    }
  }

  // RFC 6120 section 4.3.
  asio::awaitable<Error> open_stream(Element& features) {
    // Each stream is a new XML document, so parser state from the previous one must go. This runs
    // at the start, again after TLS, and once more after the login that precedes a removal.
    parser_.reset();
    if (Error err = co_await write(stream_header(settings_.host))) co_return err;
    Element header;
    if (Error err = co_await next_element(header)) co_return err;
    if (!is_stream_element(header, "stream")) {
      co_return Error(errc::unexpected_element,
                      "expected the server's stream header, got <" + header.name + ">");
    }
    if (Error err = co_await next_element(features)) co_return err;
    if (!is_stream_element(features, "features")) {
      co_return Error(errc::unexpected_element,
                      "expected stream features, got <" + features.name + ">");
    }
    co_return Error();
  }

  // RFC 6120 section 5.4.2, as for the displays: no fall-back once chosen.
  asio::awaitable<Error> secure(Element& features) {
    // Without STARTTLS the features stay as they are, and the exchange goes on in clear text only
    // if the settings allow it.
    if (!parse_features(features).starttls) {
      if (!settings_.allow_unencrypted)
        co_return Error(errc::unencrypted_refused, kUnencryptedRefused);
      co_return Error();
    }
    const std::string request = "<starttls xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>";
    if (Error err = co_await write(request)) co_return err;
    Element answer;
    if (Error err = co_await next_element(answer)) co_return err;
    if (answer.ns != kTlsNamespace || answer.name != "proceed") {
      co_return Error(errc::starttls_failed, "STARTTLS failed: refused by server");
    }
    std::shared_ptr<TlsContext> context =
        settings_.tls ? settings_.tls : TlsContext::system_default();
    if (!context) co_return Error(errc::tls_failed, "TLS: no client context available");
    if (Error err = co_await transport_.start_tls(*context, settings_.host)) {
      // After a failed handshake neither side can rely on the byte stream, so close skips the
      // closing tag.
      broken_ = true;
      if (timed_out_) co_return Error(errc::setup_timeout, "timed out waiting for the server");
      co_return err;
    }
    // Replaces the features read before encryption, so the mechanisms used later are those
    // announced inside TLS.
    co_return co_await open_stream(features);
  }

  // RFC 6120 section 6, PLAIN only, as for the displays.
  asio::awaitable<Error> authenticate(const Features& offered) {
    bool plain_listed = false;
    for (const auto& m : offered.mechanisms) plain_listed = plain_listed || m == "PLAIN";
    // Checked before the credentials are built, so no password is sent to a server that does not
    // list PLAIN.
    if (!plain_listed) {
      co_return Error(errc::no_matching_auth,
                      "no matching authentication ([PLAIN]) supported by server: " +
                          bracket_list(offered.mechanisms));
    }
    if (Error err = co_await write(
            auth_element(plain_credentials(settings_.username, settings_.password)))) {
      co_return err;
    }
    Element answer;
    if (Error err = co_await next_element(answer)) co_return err;
    // Success ends the old stream's use: a caller that wants to go on must open a new one, as
    // remove_account does. The login check needs nothing further.
    if (answer.ns == kSaslNamespace && answer.name == "success") co_return Error();
    if (answer.ns == kSaslNamespace && answer.name == "failure") {
      co_return Error(errc::auth_failure, "auth failure: " + error_condition(answer));
    }
    // PLAIN sends everything in its first message, so a challenge, for instance, is also a
    // failure.
    co_return Error(errc::auth_failure, "auth failure: unexpected <" + answer.name + ">");
  }

  // Sends an IQ and waits for the answer with its id.
  asio::awaitable<Error> request(const std::string& bytes, std::string_view id, Element& answer) {
    if (Error err = co_await write(bytes)) co_return err;
    // Other stanzas are dropped unanswered until the match arrives. The type is tested too, since
    // a server's own get or set could carry the same id. The exchange deadline bounds the wait.
    for (;;) {
      if (Error err = co_await next_element(answer)) co_return err;
      if (answer.name == "iq" && answer.ns == kClientNamespace && answer.attr("id") == id) {
        std::string_view type = answer.attr("type");
        if (type == "result" || type == "error") co_return Error();
      }
    }
  }

  asio::awaitable<AccountResult> exchange(AccountAction action) {
    Element features;
    if (Error err = co_await open_stream(features)) co_return failed(err.text);
    if (Error err = co_await secure(features)) co_return failed(err.text);
    // Parsed only after secure, which may have replaced the features.
    const Features offered = parse_features(features);
    switch (action) {
      case AccountAction::register_account:
        co_return co_await register_account(offers_registration(features), offered);
      case AccountAction::log_in:
        if (Error err = co_await authenticate(offered)) co_return failed(err.text);
        co_return AccountResult{AccountOutcome::done, {}};
      case AccountAction::remove_account: co_return co_await remove_account(offered);
    }
    co_return failed("unknown action");
  }

  // XEP-0077 section 3.1: the fields first, then the registration. An
  // account that exists already is tried with the password on the same
  // stream, which is still unauthenticated.
  asio::awaitable<AccountResult> register_account(bool advertised, const Features& offered) {
    Element answer;
    // Only the answer's type is examined; the fields it lists do not change the registration sent
    // next.
    if (Error err = co_await request(registration_fields_request("reg1"), "reg1", answer)) {
      // A server without registration may end the stream instead of
      // answering (ejabberd without mod_register: not-authorized).
      if (!advertised && (err.code == make_error_code(errc::stream_error) ||
                          err.code == make_error_code(errc::end_of_stream))) {
        co_return AccountResult{
            AccountOutcome::refused,
            "the server does not offer in-band registration (" + err.text + ")"};
      }
      co_return failed(err.text);
    }
    if (answer.attr("type") == "error") {
      AccountResult result = registration_error(answer, "registration");
      // When registration was not advertised, an error here is taken as refusal, even a conflict.
      // Throttling is kept apart because it is a temporary answer.
      if (!advertised && result.outcome != AccountOutcome::throttled) {
        const Element* error = answer.child("error");
        result = {AccountOutcome::refused,
                  "the server does not offer in-band registration (" +
                      (error ? error_condition(*error) : "undefined-condition") + ")"};
      } else if (result.outcome == AccountOutcome::exists) {
        result.outcome =
            AccountOutcome::failed;  // a conflict before any name was given means nothing
      }
      co_return result;
    }
    if (Error err = co_await request(
            registration_request("reg2", settings_.username, settings_.password), "reg2", answer)) {
      co_return failed(err.text);
    }
    if (answer.attr("type") == "result") co_return AccountResult{AccountOutcome::done, {}};
    AccountResult result = registration_error(answer, "registration");
    if (result.outcome != AccountOutcome::exists) co_return result;
    // The mechanisms from the start of the stream still hold, because the registration attempt did
    // not authenticate it. The login decides whether the existing account counts as exists or
    // failed.
    if (Error err = co_await authenticate(offered)) {
      co_return failed("exists already, and the password does not log in (" + err.text + ")");
    }
    co_return AccountResult{AccountOutcome::exists, {}};
  }

  // XEP-0077 section 3.2: logged in and bound, the account asks for its own removal.
  asio::awaitable<AccountResult> remove_account(const Features& offered) {
    if (Error err = co_await authenticate(offered)) co_return failed(err.text);
    Element features;
    if (Error err = co_await open_stream(features)) co_return failed(err.text);
    // Binding is looked for in the features of the stream opened after login, not in those passed
    // in.
    if (!parse_features(features).bind)
      co_return failed("bind failure: resource binding not offered");
    Element answer;
    if (Error err = co_await request(bind_request("b1"), "b1", answer)) co_return failed(err.text);
    if (answer.attr("type") == "error") {
      const Element* error = answer.child("error");
      co_return failed("bind failure: " +
                       (error ? error_condition(*error) : std::string("undefined-condition")));
    }
    if (Error err = co_await request(removal_request("rm1"), "rm1", answer))
      co_return failed(err.text);
    if (answer.attr("type") == "result") co_return AccountResult{AccountOutcome::done, {}};
    AccountResult result = registration_error(answer, "removal");
    // For a caller, exists means an account whose password logs in, which a conflict during
    // removal does not show.
    if (result.outcome == AccountOutcome::exists) result.outcome = AccountOutcome::failed;
    co_return result;
  }

  // RFC 6120 section 4.4: our closing tag and a short wait for the server's.
  asio::awaitable<void> close() {
    if (!transport_.is_open()) co_return;
    // The closing tag is sent only on an intact stream that was opened. If the server closed
    // first, the tag still goes out but the wait is skipped.
    if (!broken_ && parser_.stream_open()) {
      arm(settings_.close_timeout);
      // A write error, the short deadline or a parse failure also ends the wait; none of them
      // changes the result already obtained.
      std::error_code ec = co_await transport_.write(kStreamClose);
      while (!ec && !timed_out_ && !server_closed_ && !parser_.failed()) {
        while (parser_.has_event()) {
          server_closed_ =
              server_closed_ || parser_.pop_event().kind == StreamEvent::Kind::stream_close;
        }
        if (server_closed_) break;
        std::string_view plain;
        ec = co_await transport_.read(plain);
        if (!ec) parser_.feed(plain);
      }
      disarm();
    }
    // Also reached when the polite closing was skipped or cut short.
    transport_.close();
  }

  AccountSettings settings_;
  Transport transport_;
  StreamParser parser_;
  asio::steady_timer deadline_;
  // Raised by both arm and disarm, which makes handlers from earlier phases stale.
  unsigned generation_ = 0;
  bool timed_out_ = false;
  bool broken_ = false;  // nothing more can be written on the stream
  bool server_closed_ = false;
};

}  // namespace

asio::awaitable<AccountResult> run_account_action(asio::any_io_executor executor,
                                                  AccountSettings settings, AccountAction action) {
  // Shared ownership is required by run and by the timer's weak reference. Executor and settings
  // are taken by value, so they outlive the caller's arguments if the coroutine starts later.
  auto stream = std::make_shared<AccountStream>(executor, std::move(settings));
  co_return co_await stream->run(action);
}

}  // namespace fleetsim::xmpp
