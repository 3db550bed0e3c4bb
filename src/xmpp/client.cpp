// One display's XMPP client connection: session set-up, sending, reception, keepalive.
#include "xmpp/client.hpp"

#include <optional>
#include <string_view>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace fleetsim::xmpp {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

const char* const kUnencryptedRefused =
    "server does not offer STARTTLS; refusing to log in without encryption "
    "(set ALLOW_UNENCRYPTED_LOGIN=true to allow it)";

Error setup_timed_out() { return Error(errc::setup_timeout, "session set-up timed out"); }

// Every failure to read the next element is worded "NextStart <reason>":
// the real players' read errors begin so, and the log parsers written for
// them match the prefix. Keep it as it is.
Error read_failure(std::error_code code, std::string_view reason) {
  return Error(code, "NextStart " + std::string(reason));
}
Error read_failure(errc code, std::string_view reason) {
  return read_failure(make_error_code(code), reason);
}

// What ends the stream from the server's side, the same during set-up and
// once the session is up: its closing tag, or a stream error (RFC 6120
// section 4.9). Nothing for any other event.
std::optional<Error> stream_end(const StreamEvent& event) {
  if (event.kind == StreamEvent::Kind::stream_close) {
    return read_failure(errc::end_of_stream, "stream closed by server");
  }
  if (event.kind == StreamEvent::Kind::element && is_stream_element(event.element, "error")) {
    return Error(errc::stream_error, "stream error: " + error_condition(event.element));
  }
  return std::nullopt;
}

// Whether the calling thread runs `executor`'s event loop now.
bool runs_here(const asio::any_io_executor& executor) {
  const auto* loop = executor.target<asio::io_context::executor_type>();
  return loop != nullptr && loop->running_in_this_thread();
}

// Failures that leave the stream unusable: nothing more can be written on it.
bool stream_is_broken(const std::error_code& ec) {
  if (ec.category() != error_category()) return true;
  switch (static_cast<errc>(ec.value())) {
    case errc::tls_failed:
    case errc::xml_error:
    case errc::end_of_stream: return true;
    default: return false;
  }
}

}  // namespace

std::shared_ptr<Client> Client::create(asio::any_io_executor executor, ClientSettings settings,
                                       std::shared_ptr<const Router> router, ErrorCallback on_error,
                                       Error& err) {
  std::optional<Jid> jid = parse_jid(settings.jid);
  if (!jid || !jid->resource.empty()) {
    err = Error(errc::invalid_jid, "invalid account address \"" + settings.jid + "\"");
    return nullptr;
  }
  if (settings.password.empty()) {
    err = Error(errc::empty_password, "empty password for " + settings.jid);
    return nullptr;
  }
  err = Error();
  return std::make_shared<Client>(Token{}, std::move(executor), std::move(settings),
                                  std::move(*jid), std::move(router), std::move(on_error));
}

Client::Client(Token, asio::any_io_executor executor, ClientSettings settings, Jid jid,
               std::shared_ptr<const Router> router, ErrorCallback on_error)
    : reply_sender_(std::move(settings.reply_sender)),
      keepalive_interval_(settings.keepalive_interval),
      accept_subscriptions_(settings.accept_subscriptions),
      router_(std::move(router)),
      on_error_(std::move(on_error)),
      traffic_(std::move(settings.traffic_sink)),
      transport_(executor),
      wake_(executor) {
  setup_ = std::make_unique<Setup>(executor, std::move(settings), std::move(jid));
}

Client::~Client() = default;

Jid Client::bound_jid() const { return parse_jid(bound_).value_or(Jid{}); }

// --- session set-up ------------------------------------------------------

void Client::arm_deadline(std::chrono::milliseconds after) {
  setup_->deadline_passed = false;
  unsigned generation = ++setup_->deadline_generation;
  setup_->deadline.expires_after(after);
  // The timer holds the client only weakly; the set-up coroutine holds it.
  // A wait that had already completed when the set-up ended finds no set-up.
  setup_->deadline.async_wait([weak = weak_from_this(), generation](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || !self->setup_ || generation != self->setup_->deadline_generation) return;
    self->setup_->deadline_passed = true;
    self->transport_.cancel();
  });
}

void Client::disarm_deadline() {
  ++setup_->deadline_generation;
  setup_->deadline.cancel();
}

Error Client::transport_error(const std::error_code& ec) const {
  if (setup_ && setup_->deadline_passed) return setup_timed_out();
  if (ec == asio::error::eof) return read_failure(errc::end_of_stream, "unexpected EOF");
  if (ec == make_error_code(errc::tls_failed)) return read_failure(ec, "TLS record error");
  return read_failure(ec, ec.message());
}

asio::awaitable<Error> Client::connect() {
  auto self = shared_from_this();
  State expected = State::idle;
  if (!state_.compare_exchange_strong(expected, State::setting_up)) {
    co_return Error(errc::not_connected, "connect called twice");
  }
  Error err = co_await connect_tcp();
  if (err) {
    state_ = State::closed;
    setup_.reset();
    co_return err;
  }
  arm_deadline(setup_->settings.setup_timeout);
  err = co_await set_up();
  disarm_deadline();
  if (err) {
    co_await close_after_failure(err);
    state_ = State::closed;
    setup_.reset();
    co_return err;
  }
  // The deadline may have fired after the last step had already completed;
  // it goes with the set-up, so a later failure of the session cannot read
  // as a timeout.
  setup_.reset();
  state_ = State::open;
  asio::post(executor(), [self] {
    self->start_reader();
    self->start_writer();
  });
  co_return Error();
}

asio::awaitable<Error> Client::connect_tcp() {
  const ClientSettings& settings = setup_->settings;
  const std::string where = settings.host + ":" + std::to_string(settings.port);
  arm_deadline(settings.connect_timeout);
  std::error_code ec = co_await transport_.connect(settings.host, settings.port);
  const bool timed_out = setup_->deadline_passed;
  disarm_deadline();
  setup_->deadline_passed = false;
  if (timed_out) {
    transport_.close();
    co_return Error(errc::connect_timeout, "connect to " + where + " timed out");
  }
  if (ec) {
    transport_.close();
    co_return Error(ec, "connect to " + where + ": " + ec.message());
  }
  co_return Error();
}

asio::awaitable<Error> Client::set_up() {
  Element features;
  step_ = SetupStep::tls;
  if (Error err = co_await open_stream(features)) co_return err;
  Features offered = parse_features(features);
  if (offered.starttls) {
    if (Error err = co_await start_tls()) co_return err;
    if (Error err = co_await open_stream(features)) co_return err;
    offered = parse_features(features);
  } else if (!setup_->settings.allow_unencrypted) {
    co_return Error(errc::unencrypted_refused, kUnencryptedRefused);
  }
  step_ = SetupStep::auth;
  if (Error err = co_await authenticate(offered)) co_return err;
  step_ = SetupStep::bind;
  if (Error err = co_await open_stream(features)) co_return err;
  if (Error err = co_await bind_and_start_session(parse_features(features))) co_return err;
  step_ = SetupStep::session;
  co_return co_await write_setup("<presence/>", "<presence/>");
}

asio::awaitable<Error> Client::write_setup(std::string_view bytes, std::string_view logged) {
  if (setup_->deadline_passed) co_return setup_timed_out();
  traffic_.sent(logged);
  if (std::error_code ec = co_await transport_.write(bytes)) co_return transport_error(ec);
  co_return Error();
}

// The next top-level element; a stream error or the end of the stream
// during set-up ends the attempt.
asio::awaitable<Error> Client::next_element(Element& out) {
  for (;;) {
    while (parser_.has_event()) {
      StreamEvent event = parser_.pop_event();
      if (std::optional<Error> end = stream_end(event)) co_return std::move(*end);
      out = std::move(event.element);
      co_return Error();
    }
    if (parser_.failed()) co_return read_failure(errc::xml_error, parser_.error());
    if (setup_->deadline_passed) co_return setup_timed_out();
    std::string_view plain;
    if (std::error_code ec = co_await transport_.read(plain)) co_return transport_error(ec);
    if (transport_.output_pending()) {
      if (std::error_code ec = co_await transport_.flush()) co_return transport_error(ec);
    }
    traffic_.received(plain);
    parser_.feed(plain);
  }
}

// RFC 6120 section 4.3: our header, the server's header, its features.
asio::awaitable<Error> Client::open_stream(Element& features) {
  parser_.reset();
  const std::string& domain = setup_->settings.domain;
  if (Error err = co_await write_setup(stream_header(domain), stream_header(domain))) {
    co_return err;
  }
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

// RFC 6120 section 5.4.2: no fall-back to clear text once STARTTLS is chosen.
asio::awaitable<Error> Client::start_tls() {
  const std::string request = "<starttls xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>";
  if (Error err = co_await write_setup(request, request)) co_return err;
  Element answer;
  if (Error err = co_await next_element(answer)) co_return err;
  if (answer.ns != kTlsNamespace || answer.name != "proceed") {
    if (answer.ns == kTlsNamespace && answer.name == "failure") {
      co_return Error(errc::starttls_failed, "STARTTLS failed: refused by server");
    }
    co_return Error(errc::unexpected_element, "STARTTLS failed: unexpected <" + answer.name + ">");
  }
  const ClientSettings& settings = setup_->settings;
  std::shared_ptr<TlsContext> context = settings.tls ? settings.tls : TlsContext::system_default();
  if (!context) co_return Error(errc::tls_failed, "TLS: no client context available");
  Error err = co_await transport_.start_tls(*context, settings.host);
  if (err && setup_->deadline_passed) co_return setup_timed_out();
  co_return err;
}

// RFC 6120 section 6: PLAIN only, and only when the server lists it.
asio::awaitable<Error> Client::authenticate(const Features& features) {
  bool plain_listed = false;
  for (const auto& m : features.mechanisms) plain_listed = plain_listed || m == "PLAIN";
  if (!plain_listed) {
    co_return Error(errc::no_matching_auth,
                    "no matching authentication ([PLAIN]) supported by server: " +
                        bracket_list(features.mechanisms));
  }
  if (Error err = co_await write_setup(
          auth_element(plain_credentials(setup_->jid.local, setup_->settings.password)),
          auth_element(kAuthMask))) {
    co_return err;
  }
  Element answer;
  if (Error err = co_await next_element(answer)) co_return err;
  if (answer.ns == kSaslNamespace && answer.name == "success") co_return Error();
  if (answer.ns == kSaslNamespace && answer.name == "failure") {
    co_return Error(errc::auth_failure, "auth failure: " + error_condition(answer));
  }
  co_return Error(errc::auth_failure, "auth failure: unexpected <" + answer.name + ">");
}

// RFC 6120 section 7 (the server picks the resource) and RFC 3921 section 3.
asio::awaitable<Error> Client::bind_and_start_session(const Features& features) {
  if (!features.bind)
    co_return Error(errc::bind_failure, "bind failure: resource binding not offered");
  auto await_reply = [this](const std::string& id, Element& reply) -> asio::awaitable<Error> {
    for (;;) {
      if (Error err = co_await next_element(reply)) co_return err;
      if (reply.name == "iq" && reply.ns == kClientNamespace && reply.attr("id") == id) {
        std::string_view type = reply.attr("type");
        if (type == "result" || type == "error") co_return Error();
      }
      // Anything else before the answer is not ours to handle yet.
    }
  };
  const std::string bind_id = iq_id(next_iq_++);
  const std::string bind = bind_request(bind_id);
  if (Error err = co_await write_setup(bind, bind)) co_return err;
  Element reply;
  if (Error err = co_await await_reply(bind_id, reply)) co_return err;
  if (reply.attr("type") == "error") {
    const Element* error = reply.child("error");
    co_return Error(
        errc::bind_failure,
        "bind failure: " + (error ? error_condition(*error) : std::string("undefined-condition")));
  }
  const Element* bound = reply.child("bind");
  if (bound != nullptr) {
    if (auto jid = parse_jid(bound->child_text("jid"))) bound_ = jid->full();
  }
  if (!features.session) co_return Error();
  step_ = SetupStep::session;
  const std::string session_id = iq_id(next_iq_++);
  const std::string session = session_request(session_id);
  if (Error err = co_await write_setup(session, session)) co_return err;
  // Any answer will do: servers that list the session as optional may refuse it.
  co_return co_await await_reply(session_id, reply);
}

// RFC 6120 section 4.4: our closing tag, a bounded wait for the server's, then the socket.
asio::awaitable<void> Client::close_after_failure(const Error& why) {
  if (!transport_.is_open()) co_return;
  if (!stream_is_broken(why.code) || why.code == make_error_code(errc::setup_timeout)) {
    arm_deadline(setup_->settings.close_timeout);
    std::string close(kStreamClose);
    traffic_.sent(close);
    std::error_code ec = co_await transport_.write(close);
    while (!ec && !setup_->deadline_passed && parser_.stream_open() && !parser_.failed()) {
      bool server_closed = false;
      while (parser_.has_event()) {
        server_closed =
            server_closed || parser_.pop_event().kind == StreamEvent::Kind::stream_close;
      }
      if (server_closed) break;
      std::string_view plain;
      ec = co_await transport_.read(plain);
      if (ec) break;
      traffic_.received(plain);
      parser_.feed(plain);
    }
    disarm_deadline();
  }
  transport_.close();
}

// --- connected ---------------------------------------------------------

std::error_code Client::send(const Element& stanza) { return send_raw(to_xml(stanza)); }

std::error_code Client::send_raw(std::string xml) {
  switch (state_.load()) {
    case State::idle:
    case State::setting_up: return make_error_code(errc::not_connected);
    case State::draining:
    case State::closed: return make_error_code(errc::connection_closed);
    case State::open:
    case State::write_failed: break;
  }
  if (runs_here(executor())) {
    // On the client's own loop (a reply whose delay has ended, a presence)
    // the stanza joins the queue at once, and an idle writer writes it at
    // once: a trip through the loop's queue of handlers would cost a handler
    // and a poll of the sockets, and the order of this thread's stanzas is
    // the same either way. A writer that is busy (a pass posted, or a write
    // waiting for the socket) takes it in its turn.
    auto self = shared_from_this();  // a full queue ends the session here
    if (take(std::move(xml), true) && !writer_active_) pump_writer();
    return {};
  }
  asio::post(executor(), [self = shared_from_this(), xml = std::move(xml)]() mutable {
    self->enqueue(std::move(xml), true);
  });
  return {};
}

void Client::close() {
  if (!live(state_.load())) return;
  asio::post(executor(), [self = shared_from_this()] {
    if (live(self->state_.load())) self->end_session(Error(), Ending::close_stream);
  });
}

void Client::push(Outgoing out) {
  ++pending_stanzas_;
  pending_bytes_ += out.bytes.size();
  if (!has_front_) {
    front_ = std::move(out);
    has_front_ = true;
  } else {
    rest_.push_back(std::move(out));
  }
}

Client::Outgoing Client::pop() {
  Outgoing out = std::move(front_);
  if (rest_head_ < rest_.size()) {
    front_ = std::move(rest_[rest_head_++]);
    if (rest_head_ == rest_.size()) {
      std::vector<Outgoing>().swap(rest_);
      rest_head_ = 0;
    }
  } else {
    front_ = Outgoing{};
    has_front_ = false;
  }
  return out;
}

void Client::drop_queue() {
  front_ = Outgoing{};
  has_front_ = false;
  std::vector<Outgoing>().swap(rest_);
  rest_head_ = 0;
  pending_stanzas_ = in_flight_stanza_ ? 1 : 0;
  pending_bytes_ = in_flight_bytes_;
}

void Client::enqueue(std::string bytes, bool logged) {
  if (take(std::move(bytes), logged)) kick_writer();
}

bool Client::take(std::string bytes, bool logged) {
  if (state_.load() != State::open) return false;  // the stanza is lost with the connection
  // A single stanza is always taken; only what piles up behind it counts.
  if (pending_stanzas_ >= kMaxPendingStanzas ||
      (pending_bytes_ > 0 && pending_bytes_ + bytes.size() > kMaxPendingBytes)) {
    end_session(Error(errc::send_queue_full, "send queue full"), Ending::abort);
    return false;
  }
  push({std::move(bytes), logged});
  return true;
}

void Client::end_session(const Error& error, Ending how) {
  const State state = state_.load();
  if (!live(state)) return;
  if (how == Ending::close_stream && state == State::open) {
    push({std::string(kStreamClose), true});
  } else {
    drop_queue();
  }
  if (how == Ending::abort || state == State::write_failed) {
    // Nothing more can be written: the socket goes now, and with it the
    // write and the wait in progress (their handlers see operation_aborted).
    transport_.close();
    state_ = State::closed;
  } else {
    state_ = State::draining;
  }
  wake_.cancel();  // no keepalive from now on
  kick_writer();
  if (on_error_ && error) on_error_(error);
}

void Client::start_reader() {
  if (handle_events()) read_more(false);
}

// Takes what the connection holds and handles every stanza in it; then
// waits for more. `woken`: the socket was reported readable.
void Client::read_more(bool woken) {
  for (;;) {
    if (!may_read()) {
      pause_reading();
      return;
    }
    if (!woken && !transport_.input_ready()) break;
    woken = false;
    std::string_view plain;
    std::error_code ec = transport_.read_now(plain);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      end_session(transport_error(ec), Ending::drop_output);
      return;
    }
    if (transport_.output_pending()) kick_writer();  // the writer sends TLS's own records
    if (!plain.empty()) {
      traffic_.received(plain);
      parser_.feed(plain);
    }
    if (!handle_events()) return;
  }
  wait_readable();
}

bool Client::output_backlogged() const {
  return transport_.write_waiting() || pending_stanzas_ >= kPauseReadingStanzas ||
         pending_bytes_ >= kPauseReadingBytes;
}

// Back-pressure: input is read only while the output keeps up, both on the
// socket and in the traffic log, so a server that stops reading (or floods
// us) is slowed down by TCP rather than by our memory. Once a write has
// failed, reading goes on to see the end that is then reported.
bool Client::may_read() const {
  if (state_.load() == State::write_failed) return true;
  return !output_backlogged() && !traffic_.full();
}

// The writer resumes a reader that waits for the socket; the output thread
// resumes one that waits for the traffic log.
void Client::pause_reading() {
  reader_paused_ = true;
  if (output_backlogged() || waiting_for_log_) return;
  waiting_for_log_ = true;
  support::when_output_written([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->executor(), [self] {
      self->waiting_for_log_ = false;
      self->resume_reading();
    });
  });
}

void Client::resume_reading() {
  if (!reader_paused_ || !live(state_.load())) return;
  if (!may_read()) {
    pause_reading();
    return;
  }
  reader_paused_ = false;
  read_more(false);
}

void Client::wait_readable() {
  transport_.async_wait_readable([self = shared_from_this()](std::error_code ec) {
    if (!live(self->state_.load())) return;
    if (ec) {
      self->end_session(self->transport_error(ec), Ending::drop_output);
      return;
    }
    self->read_more(true);
  });
}

bool Client::handle_events() {
  while (parser_.has_event()) {
    if (!handle(parser_.pop_event()) || !live(state_.load())) return false;
  }
  if (parser_.failed()) {
    end_session(read_failure(errc::xml_error, parser_.error()), Ending::drop_output);
    return false;
  }
  return live(state_.load());
}

bool Client::handle(StreamEvent event) {
  if (std::optional<Error> end = stream_end(event)) {
    end_session(*end, Ending::close_stream);
    return false;
  }
  if (event.kind != StreamEvent::Kind::element) return true;
  switch (classify(event.element)) {
    case Received::stream_error:  // ended above
      return false;
    case Received::message: {
      std::shared_ptr<Sender> via = reply_sender_.lock();
      if (!via) via = shared_from_this();
      router_->route(executor(), std::move(via), event.element);
      return true;
    }
    case Received::iq_request: enqueue(to_xml(iq_error_reply(event.element)), true); return true;
    case Received::ignored:
      if (accept_subscriptions_) {
        std::string approval = subscription_approval(event.element);
        if (!approval.empty()) enqueue(std::move(approval), true);
      }
      return true;
  }
  return true;
}

// RFC 6120 section 4.6.1: the whitespace keepalive, outside the traffic log,
// is due one interval after the session is up and one after each keepalive.
// Its timer stays armed from one keepalive to the next: what is sent in
// between does not touch it.
void Client::start_writer() {
  keepalive_due_ = std::chrono::steady_clock::now() + keepalive_interval_;
  arm_keepalive();
  pump_writer();
}

// When it fires while a write is in progress, the pass after that write
// queues the keepalive (and arms the timer again), as it would have been
// queued behind that write anyway.
void Client::arm_keepalive() {
  wake_.expires_at(keepalive_due_);
  wake_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec && !self->writer_active_) self->pump_writer();
  });
}

// A pass of the writer soon, unless one is posted or a write is in progress
// (its completion runs the next pass).
void Client::kick_writer() {
  if (writer_active_) return;
  writer_active_ = true;
  asio::post(executor(), [self = shared_from_this()] { self->pump_writer(); });
}

// One stanza per socket write, in queue order; then TLS's own records; then
// the close once the session has ended; else the writer stops until
// kick_writer() or the keepalive timer runs it again. A write the socket
// takes at once goes straight on to the next one; one that has to wait for
// the socket runs the next pass from its completion (written()).
void Client::pump_writer() {
  using std::chrono::steady_clock;
  // Writes done at once per pass, so that a long queue does not keep the
  // loop's other displays waiting until the socket is full.
  constexpr int kWritesPerPass = 16;
  for (int writes = 0;; ++writes) {
    writer_active_ = false;
    const State state = state_.load();
    if (state == State::write_failed || state == State::closed) return;  // the writer has stopped
    if (writes == kWritesPerPass) {
      kick_writer();
      break;
    }
    if (state == State::open && steady_clock::now() >= keepalive_due_) {
      push({"\n", false});
      keepalive_due_ = steady_clock::now() + keepalive_interval_;
      arm_keepalive();
    }
    if (!queue_empty()) {
      Outgoing next = pop();
      in_flight_stanza_ = true;
      in_flight_bytes_ = next.bytes.size();
      if (next.logged) traffic_.sent(next.bytes);
      writer_active_ = true;
      if (std::error_code ec = transport_.queue(next.bytes)) {
        written(ec);
        return;
      }
    } else if (transport_.output_pending()) {
      writer_active_ = true;
    } else {
      if (state == State::draining) {
        transport_.close();
        state_ = State::closed;
        return;
      }
      break;
    }
    std::error_code ec;
    if (!transport_.write_now(ec)) {
      transport_.wait_and_flush(
          [self = shared_from_this()](std::error_code write_ec) { self->written(write_ec); });
      return;
    }
    if (!write_done(ec)) return;
  }
  resume_reading();
}

// The write in progress has ended; false when the writer stops with it.
bool Client::write_done(const std::error_code& ec) {
  writer_active_ = false;
  if (in_flight_stanza_) --pending_stanzas_;
  pending_bytes_ -= in_flight_bytes_;
  in_flight_stanza_ = false;
  in_flight_bytes_ = 0;
  const State state = state_.load();
  if (state == State::closed) return false;
  if (ec) {
    // Without a report: the read that fails next reports the end.
    drop_queue();
    wake_.cancel();
    transport_.shutdown();
    if (state == State::draining) {
      transport_.close();
      state_ = State::closed;
    } else {
      state_ = State::write_failed;
      resume_reading();
    }
    return false;
  }
  return true;
}

void Client::written(const std::error_code& ec) {
  if (write_done(ec)) pump_writer();
}

}  // namespace fleetsim::xmpp
