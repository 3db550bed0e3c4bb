// One display's XMPP client connection: session set-up, sending, reception, keepalive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "xmpp/error.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/router.hpp"
#include "xmpp/session.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/stream_parser.hpp"
#include "xmpp/tls_context.hpp"
#include "xmpp/traffic_log.hpp"
#include "xmpp/transport.hpp"

namespace fleetsim::xmpp {

struct ClientSettings {
  std::string host;  // TCP host (name or address); also the TLS server name checked
  std::uint16_t port = 5222;
  std::string domain;  // stream "to" domain
  std::string jid;     // account address "user@host", no resource
  std::string password;
  bool allow_unencrypted = false;  // ALLOW_UNENCRYPTED_LOGIN
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds setup_timeout{30000};  // all steps after TCP connect
  std::chrono::milliseconds close_timeout{15000};
  std::chrono::milliseconds keepalive_interval{30000};
  // Null: the process-wide default (the system's trusted roots).
  std::shared_ptr<TlsContext> tls;
  // Empty: standard output.
  TrafficSink traffic_sink;
};

// The part of the session set-up a connect attempt is in, or ended in.
enum class SetupStep {
  tcp,      // the TCP connection
  tls,      // the first stream header and features, STARTTLS and the handshake
  auth,     // the stream restart after TLS and SASL
  bind,     // the stream restart after SASL and resource binding
  session,  // the session request and the initial presence
};

class Client : public Sender, public std::enable_shared_from_this<Client> {
  struct Token {};

 public:
  using ErrorCallback = std::function<void(const Error&)>;

  // Fails (nullptr, `err` set) without network activity when the account
  // address does not parse or the password is empty.
  static std::shared_ptr<Client> create(asio::any_io_executor executor, ClientSettings settings,
                                        std::shared_ptr<const Router> router,
                                        ErrorCallback on_error, Error& err);

  Client(Token, asio::any_io_executor executor, ClientSettings settings, Jid jid,
         std::shared_ptr<const Router> router, ErrorCallback on_error);
  ~Client() override;

  // Runs on the client's executor. Sets the session up; on success the
  // initial presence has been sent and reception and keepalive run on their
  // own. Call once.
  asio::awaitable<Error> connect();

  // Any thread, any number of callers: each stanza leaves whole, in the
  // order of the calls of one thread. An error when there is no session.
  std::error_code send(const Element& stanza) override;
  std::error_code send_raw(std::string xml);

  // Any thread. Ends a live session cleanly: what is queued, our closing
  // tag, then the socket; the error callback is not called. Nothing when
  // there is no live session.
  void close();

  const asio::any_io_executor& executor() const { return executor_; }
  const ClientSettings& settings() const { return settings_; }
  const Jid& bound_jid() const { return bound_; }  // after connect(): with the server's resource
  // On the client's executor: where connect() is, or where it failed.
  SetupStep setup_step() const { return step_; }

 private:
  struct Outgoing {
    std::string bytes;
    bool logged;
  };
  enum State : int { idle, connecting, open, closed };

  asio::awaitable<Error> connect_tcp();
  asio::awaitable<Error> set_up();
  asio::awaitable<Error> open_stream(Element& features);
  asio::awaitable<Error> start_tls();
  asio::awaitable<Error> authenticate(const Features& features);
  asio::awaitable<Error> bind_and_start_session(const Features& features);
  asio::awaitable<Error> next_element(Element& out);
  asio::awaitable<Error> write_setup(std::string_view bytes, std::string_view logged);
  asio::awaitable<void> close_after_failure(const Error& why);

  void arm_deadline(std::chrono::milliseconds after);
  void disarm_deadline();
  Error transport_error(const std::error_code& ec) const;

  // Reception and sending once the session is up run on completion
  // handlers: an idle session waits in one socket wait and one timer wait.
  void start_reader();
  void read_more(bool woken);
  bool handle_events();            // false: reception ends
  bool handle(StreamEvent event);  // false: reception ends
  void wait_readable();
  void start_writer();
  void pump_writer();
  void written(const std::error_code& ec);
  void enqueue(std::string bytes, bool logged);
  void end_session(const Error& error, bool send_close);

  asio::any_io_executor executor_;
  ClientSettings settings_;
  Jid jid_;
  Jid bound_;
  std::shared_ptr<const Router> router_;
  ErrorCallback on_error_;
  TrafficLog traffic_;
  Transport transport_;
  StreamParser parser_;
  std::atomic<int> state_{idle};
  std::list<Outgoing> queue_;  // no storage while empty, unlike a deque
  asio::steady_timer wake_;       // the writer sleeps on it until the next keepalive; cancel() wakes it
  std::chrono::steady_clock::time_point keepalive_due_{};
  bool writer_stopped_ = false;
  asio::steady_timer deadline_;
  unsigned deadline_generation_ = 0;
  bool timed_out_ = false;
  bool ended_ = false;             // reception over, the error (if any) reported
  bool close_when_drained_ = false;
  unsigned next_iq_ = 1;
  SetupStep step_ = SetupStep::tcp;
};

}  // namespace fleetsim::xmpp
