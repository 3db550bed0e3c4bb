// One display's XMPP client connection: session set-up, sending, reception, keepalive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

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
  bool accept_subscriptions =
      false;  // ACCEPT_SUBSCRIPTIONS: approve presence subscription requests
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds setup_timeout{30000};  // all steps after TCP connect
  std::chrono::milliseconds close_timeout{15000};
  std::chrono::milliseconds keepalive_interval{30000};
  // Null: the process-wide default (the system's trusted roots).
  std::shared_ptr<TlsContext> tls;
  // Empty: standard output.
  TrafficSink traffic_sink;
  // What received messages are handed to the router with, to be answered
  // through; empty (or gone): this client. A display that outlives its
  // sessions answers through itself, so that a reply waiting across a
  // reconnection leaves on the session that is live when it is sent.
  std::weak_ptr<Sender> reply_sender;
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
  // On the client's own loop the stanza is handled within the call: written
  // when the writer is idle, or queued behind what it is writing, and a
  // full queue ends the session (reported through the error callback)
  // before the call returns.
  std::error_code send(const Element& stanza) override;
  std::error_code send_raw(std::string xml);

  // Any thread. Ends a session that is up, cleanly and without a report to
  // the error callback: our closing tag leaves after what is already queued,
  // then the socket closes. Sends fail from then on. Does nothing when the
  // session is not up (not connected yet, or already ended).
  void close();

  // What may wait to be written before the session gives up, whichever
  // comes first. A server that stops reading would otherwise make the
  // replies and IQ errors pile up without end, and take the whole fleet's
  // memory with them; ejabberd ends such a session too (max_fsm_queue,
  // 10,000 by default). The byte bound holds four of the largest stanzas
  // the stream parser accepts (1 MiB, echoed in an IQ error). What one read
  // adds stays far below both, as reading pauses at the marks below; only
  // replies and presences that fall due while the socket takes nothing
  // (or a burst of more than that at once) reach them.
  static constexpr std::size_t kMaxPendingStanzas = 10000;
  static constexpr std::size_t kMaxPendingBytes = 4u << 20;
  // Reading pauses while this much waits to be written (or while a write
  // waits for the socket), and goes on once the writer has caught up: a
  // session decodes no more work than it can send.
  static constexpr std::size_t kPauseReadingStanzas = 256;
  static constexpr std::size_t kPauseReadingBytes = 64u << 10;

  const asio::any_io_executor& executor() const { return transport_.executor(); }
  // After connect(): the address the server bound, with its resource.
  Jid bound_jid() const;
  // On the client's executor: where connect() is, or where it failed.
  SetupStep setup_step() const { return step_; }

 private:
  struct Outgoing {
    std::string bytes;
    bool logged;
  };

  // A client lives in two phases. Set-up is one coroutine, connect(), with
  // one awaited step after another under a deadline. Once the session is
  // up, reception and sending run on completion handlers (an idle session
  // then waits in one socket wait and one timer wait), and this state is
  // what they share. Written on the client's executor only; send() reads it
  // from any thread.
  enum class State : std::uint8_t {
    idle,          // created; connect() not called
    setting_up,    // connect() runs
    open,          // up: sends are queued, reception and the writer run
    write_failed,  // a write failed and the socket is shut down; reception
                   // runs until it sees the end and reports it; sends are lost
    draining,      // reception is over (reported, or close()); the writer
                   // sends what is left, then closes the socket
    closed,        // the socket is closed: set-up failed or the session ended
  };
  // How a live session ends.
  enum class Ending {
    close_stream,  // our closing tag after what is queued, then the socket
    drop_output,   // what is queued is dropped; the socket closes after the write in progress
    abort,         // the socket closes now
  };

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

  // Reception and sending once the session is up run on completion handlers.
  void start_reader();
  void read_more(bool woken);
  bool may_read() const;
  void pause_reading();
  void resume_reading();
  bool handle_events();            // false: reception ends
  bool handle(StreamEvent event);  // false: reception ends
  void wait_readable();
  void start_writer();
  void arm_keepalive();
  void kick_writer();
  void pump_writer();
  void written(const std::error_code& ec);
  bool write_done(const std::error_code& ec);
  bool output_backlogged() const;
  void push(Outgoing out);
  bool queue_empty() const { return !has_front_; }
  Outgoing pop();
  void drop_queue();
  void enqueue(std::string bytes, bool logged);
  bool take(std::string bytes, bool logged);  // into the queue; false: lost or refused
  void end_session(const Error& error, Ending how);
  // Reception and the writer run (a write failure still reads on to the end).
  static bool live(State s) { return s == State::open || s == State::write_failed; }

  // What only the set-up needs: the settings, the parsed account address
  // and the deadline of the steps. It goes once connect() has ended, so a
  // session that is up keeps no copy of the account's settings.
  struct Setup {
    Setup(const asio::any_io_executor& executor, ClientSettings s, Jid j)
        : settings(std::move(s)), jid(std::move(j)), deadline(executor) {}
    ClientSettings settings;
    Jid jid;
    // The deadline of the set-up steps (and of the closing wait after a
    // failed set-up); `deadline_passed` says that it, not the peer, ended the step.
    asio::steady_timer deadline;
    unsigned deadline_generation = 0;
    bool deadline_passed = false;
  };
  std::unique_ptr<Setup> setup_;
  // What the session needs of the settings once it is up.
  std::weak_ptr<Sender> reply_sender_;
  std::chrono::milliseconds keepalive_interval_;
  bool accept_subscriptions_;
  std::string bound_;  // the full address the server bound
  std::shared_ptr<const Router> router_;
  ErrorCallback on_error_;
  TrafficLog traffic_;
  Transport transport_;
  StreamParser parser_;
  std::atomic<State> state_{State::idle};
  // The queue in order: its first stanza in place, and what piles up behind
  // it in a vector from `rest_head_` on. A stanza at a time (the common
  // case) takes no allocation beyond its own bytes, and the vector's storage
  // goes as soon as it has drained, so an idle session keeps none.
  Outgoing front_{};
  std::vector<Outgoing> rest_;
  std::size_t rest_head_ = 0;
  // What waits to be written: the queue and the write in progress.
  std::size_t pending_stanzas_ = 0;
  std::size_t pending_bytes_ = 0;
  std::size_t in_flight_bytes_ = 0;  // of the write in progress; 0 for TLS's own records
  bool in_flight_stanza_ = false;
  bool reader_paused_ = false;
  bool waiting_for_log_ = false;  // a wake-up from the output thread is asked for
  bool has_front_ = false;        // front_ holds a stanza
  // The writer runs: a pass is posted, or a write is in progress; it ends
  // when a pass finds nothing to write. kick_writer() starts one when not.
  bool writer_active_ = false;
  asio::steady_timer wake_;  // the next keepalive; armed from one keepalive to the next
  std::chrono::steady_clock::time_point keepalive_due_{};
  unsigned next_iq_ = 1;
  SetupStep step_ = SetupStep::tcp;
};

}  // namespace fleetsim::xmpp
