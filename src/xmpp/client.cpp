// One display's XMPP client connection: session set-up, sending, reception, keepalive.
#include "xmpp/client.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace fleetsim::xmpp {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

const char* const kUnencryptedRefused =
    "server does not offer STARTTLS; refusing to log in without encryption "
    "(set ALLOW_UNENCRYPTED_LOGIN=true to allow it)";

// Failures that leave the stream unusable: nothing more can be written on it.
bool stream_is_broken(const std::error_code& ec) {
  if (ec.category() != error_category()) return true;
  switch (static_cast<errc>(ec.value())) {
    case errc::tls_failed:
    case errc::xml_error:
    case errc::end_of_stream:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::shared_ptr<Client> Client::create(asio::any_io_executor executor, ClientSettings settings,
                                       std::shared_ptr<const Router> router,
                                       ErrorCallback on_error, Error& err) {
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
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      jid_(std::move(jid)),
      router_(std::move(router)),
      on_error_(std::move(on_error)),
      traffic_(settings_.traffic_sink),
      transport_(executor_),
      wake_(executor_),
      deadline_(executor_) {}

Client::~Client() = default;

// --- session set-up ------------------------------------------------------

void Client::arm_deadline(std::chrono::milliseconds after) {
  timed_out_ = false;
  unsigned generation = ++deadline_generation_;
  deadline_.expires_after(after);
  // The timer holds the client only weakly; the set-up coroutine holds it.
  deadline_.async_wait([weak = weak_from_this(), generation](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || generation != self->deadline_generation_) return;
    self->timed_out_ = true;
    self->transport_.cancel();
  });
}

void Client::disarm_deadline() {
  ++deadline_generation_;
  deadline_.cancel();
}

Error Client::transport_error(const std::error_code& ec) const {
  if (timed_out_) return Error(errc::setup_timeout, "session set-up timed out");
  if (ec == asio::error::eof) return Error(errc::end_of_stream, "NextStart unexpected EOF");
  if (ec == make_error_code(errc::tls_failed)) return Error(ec, "NextStart TLS record error");
  return Error(ec, "NextStart " + ec.message());
}

asio::awaitable<Error> Client::connect() {
  auto self = shared_from_this();
  int expected = idle;
  if (!state_.compare_exchange_strong(expected, connecting)) {
    co_return Error(errc::not_connected, "connect called twice");
  }
  Error err = co_await connect_tcp();
  if (err) {
    state_ = closed;
    co_return err;
  }
  arm_deadline(settings_.setup_timeout);
  err = co_await set_up();
  disarm_deadline();
  if (err) {
    co_await close_after_failure(err);
    state_ = closed;
    co_return err;
  }
  state_ = open;
  asio::post(executor_, [self] {
    self->start_reader();
    self->start_writer();
  });
  co_return Error();
}

asio::awaitable<Error> Client::connect_tcp() {
  const std::string where = settings_.host + ":" + std::to_string(settings_.port);
  arm_deadline(settings_.connect_timeout);
  std::error_code ec = co_await transport_.connect(settings_.host, settings_.port);
  const bool timed_out = timed_out_;
  disarm_deadline();
  timed_out_ = false;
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
  if (Error err = co_await open_stream(features)) co_return err;
  Features offered = parse_features(features);
  if (offered.starttls) {
    if (Error err = co_await start_tls()) co_return err;
    if (Error err = co_await open_stream(features)) co_return err;
    offered = parse_features(features);
  } else if (!settings_.allow_unencrypted) {
    co_return Error(errc::unencrypted_refused, kUnencryptedRefused);
  }
  if (Error err = co_await authenticate(offered)) co_return err;
  if (Error err = co_await open_stream(features)) co_return err;
  if (Error err = co_await bind_and_start_session(parse_features(features))) co_return err;
  co_return co_await write_setup("<presence/>", "<presence/>");
}

asio::awaitable<Error> Client::write_setup(std::string_view bytes, std::string_view logged) {
  if (timed_out_) co_return Error(errc::setup_timeout, "session set-up timed out");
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
      if (event.kind == StreamEvent::Kind::stream_close) {
        co_return Error(errc::end_of_stream, "NextStart stream closed by server");
      }
      if (event.kind == StreamEvent::Kind::stream_open) {
        out = std::move(event.element);
        co_return Error();
      }
      if (is_stream_element(event.element, "error")) {
        co_return Error(errc::stream_error, "stream error: " + error_condition(event.element));
      }
      out = std::move(event.element);
      co_return Error();
    }
    if (parser_.failed()) co_return Error(errc::xml_error, "NextStart " + parser_.error());
    if (timed_out_) co_return Error(errc::setup_timeout, "session set-up timed out");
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
  if (Error err = co_await write_setup(stream_header(settings_.domain), stream_header(settings_.domain))) {
    co_return err;
  }
  Element header;
  if (Error err = co_await next_element(header)) co_return err;
  if (!is_stream_element(header, "stream")) {
    co_return Error(errc::unexpected_element, "expected the server's stream header, got <" + header.name + ">");
  }
  if (Error err = co_await next_element(features)) co_return err;
  if (!is_stream_element(features, "features")) {
    co_return Error(errc::unexpected_element, "expected stream features, got <" + features.name + ">");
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
  std::shared_ptr<TlsContext> context = settings_.tls ? settings_.tls : TlsContext::system_default();
  if (!context) co_return Error(errc::tls_failed, "TLS: no client context available");
  Error err = co_await transport_.start_tls(*context, settings_.host);
  if (err && timed_out_) co_return Error(errc::setup_timeout, "session set-up timed out");
  co_return err;
}

// RFC 6120 section 6: PLAIN only, and only when the server lists it.
asio::awaitable<Error> Client::authenticate(const Features& features) {
  bool plain_listed = false;
  for (const auto& m : features.mechanisms) plain_listed = plain_listed || m == "PLAIN";
  if (!plain_listed) {
    co_return Error(errc::no_matching_auth, "no matching authentication ([PLAIN]) supported by server: " +
                                                bracket_list(features.mechanisms));
  }
  if (Error err = co_await write_setup(auth_element(plain_credentials(jid_.local, settings_.password)),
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
  if (!features.bind) co_return Error(errc::bind_failure, "bind failure: resource binding not offered");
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
    co_return Error(errc::bind_failure,
                    "bind failure: " + (error ? error_condition(*error) : std::string("undefined-condition")));
  }
  const Element* bound = reply.child("bind");
  if (bound != nullptr) {
    if (auto jid = parse_jid(bound->child_text("jid"))) bound_ = *jid;
  }
  if (!features.session) co_return Error();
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
    arm_deadline(settings_.close_timeout);
    std::string close(kStreamClose);
    traffic_.sent(close);
    std::error_code ec = co_await transport_.write(close);
    while (!ec && !timed_out_ && parser_.stream_open() && !parser_.failed()) {
      bool server_closed = false;
      while (parser_.has_event()) {
        server_closed = server_closed || parser_.pop_event().kind == StreamEvent::Kind::stream_close;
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
  int state = state_.load();
  if (state == closed) return make_error_code(errc::connection_closed);
  if (state != open) return make_error_code(errc::not_connected);
  asio::post(executor_, [self = shared_from_this(), xml = std::move(xml)]() mutable {
    self->enqueue(std::move(xml), true);
  });
  return {};
}

void Client::enqueue(std::string bytes, bool logged) {
  if (ended_) return;  // the stanza is lost with the connection
  queue_.push_back({std::move(bytes), logged});
  wake_.cancel();
}

void Client::end_session(const Error& error, bool send_close) {
  if (ended_) return;
  if (send_close) {
    queue_.push_back({std::string(kStreamClose), true});
  } else {
    queue_.clear();
  }
  ended_ = true;
  close_when_drained_ = true;
  state_ = closed;
  wake_.cancel();
  if (on_error_ && error) on_error_(error);
}

void Client::start_reader() {
  if (handle_events()) read_more(false);
}

// Takes what the connection holds and handles every stanza in it; then
// waits for more. `woken`: the socket was reported readable.
void Client::read_more(bool woken) {
  for (;;) {
    if (!woken && !transport_.input_ready()) break;
    woken = false;
    std::string_view plain;
    std::error_code ec = transport_.read_now(plain);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      end_session(transport_error(ec), false);
      return;
    }
    if (transport_.output_pending()) wake_.cancel();  // the writer sends TLS's own records
    if (!plain.empty()) {
      traffic_.received(plain);
      parser_.feed(plain);
    }
    if (!handle_events()) return;
  }
  wait_readable();
}

void Client::wait_readable() {
  transport_.async_wait_readable([self = shared_from_this()](std::error_code ec) {
    if (self->ended_) return;
    if (ec) {
      self->end_session(self->transport_error(ec), false);
      return;
    }
    self->read_more(true);
  });
}

bool Client::handle_events() {
  while (parser_.has_event()) {
    if (!handle(parser_.pop_event())) return false;
  }
  if (parser_.failed()) {
    end_session(Error(errc::xml_error, "NextStart " + parser_.error()), false);
    return false;
  }
  return !ended_;
}

bool Client::handle(StreamEvent event) {
  if (event.kind == StreamEvent::Kind::stream_close) {
    end_session(Error(errc::end_of_stream, "NextStart stream closed by server"), true);
    return false;
  }
  if (event.kind != StreamEvent::Kind::element) return true;
  switch (classify(event.element)) {
    case Received::stream_error:
      end_session(Error(errc::stream_error, "stream error: " + error_condition(event.element)), true);
      return false;
    case Received::message:
      router_->route(executor_, shared_from_this(), event.element);
      return true;
    case Received::iq_request:
      enqueue(to_xml(iq_error_reply(event.element)), true);
      return true;
    case Received::ignored:
      return true;
  }
  return true;
}

// RFC 6120 section 4.6.1: the whitespace keepalive, outside the traffic log,
// is due one interval after the session is up and one after each keepalive.
// The writer sleeps until it is due, so a connection needs no timer of its
// own for it.
void Client::start_writer() {
  keepalive_due_ = std::chrono::steady_clock::now() + settings_.keepalive_interval;
  pump_writer();
}

// One stanza per socket write, in queue order; then TLS's own records; then
// the close once the session has ended; else sleep until the next keepalive
// is due or enqueue() wakes it. Runs again when each write completes.
void Client::pump_writer() {
  using std::chrono::steady_clock;
  if (writer_stopped_) return;
  if (!ended_ && steady_clock::now() >= keepalive_due_) {
    queue_.push_back({"\n", false});
    keepalive_due_ = steady_clock::now() + settings_.keepalive_interval;
  }
  if (!queue_.empty()) {
    Outgoing next = std::move(queue_.front());
    queue_.pop_front();
    if (next.logged) traffic_.sent(next.bytes);
    if (std::error_code ec = transport_.queue(next.bytes)) {
      written(ec);
      return;
    }
    transport_.async_flush([self = shared_from_this()](std::error_code ec) { self->written(ec); });
    return;
  }
  if (transport_.output_pending()) {
    transport_.async_flush([self = shared_from_this()](std::error_code ec) {
      if (ec) {
        self->transport_.shutdown();
        self->writer_stopped_ = true;
        return;
      }
      self->pump_writer();
    });
    return;
  }
  if (close_when_drained_) {
    transport_.close();
    writer_stopped_ = true;
    return;
  }
  wake_.expires_at(keepalive_due_);
  wake_.async_wait([self = shared_from_this()](std::error_code) { self->pump_writer(); });
}

void Client::written(const std::error_code& ec) {
  if (!ec) {
    pump_writer();
    return;
  }
  // Without a report: the read that fails next reports the end.
  queue_.clear();
  transport_.shutdown();
  if (ended_) transport_.close();
  writer_stopped_ = true;
}

}  // namespace fleetsim::xmpp
