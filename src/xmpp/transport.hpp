// The byte stream of one connection: TCP, and TLS on OpenSSL over our own BIO.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/execution/context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/write.hpp>

#include "xmpp/error.hpp"
#include "xmpp/resolver.hpp"  // resolve_ahead, for the fleet's start-up

struct ssl_st;
struct bio_st;

namespace fleetsim::xmpp {

class TlsContext;
class Tls13Records;

namespace readiness {

// A wait for readability that completes once the socket has been reported
// readable since the last such completion. asio's own wait (async_wait)
// re-arms the descriptor with EPOLL_CTL_MOD every time, so that it also
// sees bytes that arrived before it started; but the descriptor stays
// registered edge-triggered for input all along, and the reactor notes every
// edge (its `try_speculative_` flag per direction). This operation says
// "done, and nothing more to take" each time the reactor offers it a turn:
// offered at its start when an edge came since the last completion, it
// completes at once; otherwise it is queued without a system call and
// completes on the next edge. In return the caller must drain the socket
// (read until a read comes back short or would block) before it waits again,
// as bytes that were already there bring no new edge.
template <class Handler, class IoExecutor>
class ReadableOp : public asio::detail::reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(ReadableOp);

  ReadableOp(const asio::error_code& success_ec, Handler& handler, const IoExecutor& io_ex)
      : reactor_op(success_ec, &ReadableOp::do_perform, &ReadableOp::do_complete),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status do_perform(reactor_op*) { return done_and_exhausted; }

  static void do_complete(void* owner, asio::detail::operation* base, const asio::error_code&,
                          std::size_t) {
    auto* o = static_cast<ReadableOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler leaves the operation's memory before it runs, so that what
    // it starts can reuse that memory.
    asio::detail::binder1<Handler, asio::error_code> handler(o->handler_, o->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>,
              "the readiness wait relies on the epoll reactor's edge-triggered registration");

// The socket, with that wait.
class Socket : public asio::ip::tcp::socket {
 public:
  explicit Socket(const asio::any_io_executor& executor)
      : asio::ip::tcp::socket(executor),
        reactor_(&asio::use_service<asio::detail::reactor>(
            asio::query(executor, asio::execution::context))) {}

  template <class Handler>
  void async_wait_readable(Handler&& handler) {
    using Op = ReadableOp<std::decay_t<Handler>, executor_type>;
    auto& impl = impl_.get_implementation();
    const bool continuation = asio_handler_cont_helpers::is_continuation(handler);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(asio::error_code(), handler, impl_.get_executor());
    reactor_->start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p,
                       continuation, true);
    p.v = p.p = nullptr;
  }

  // The socket's executor, by reference (asio's own accessor is not const).
  const asio::any_io_executor& executor() const {
    return const_cast<Socket*>(this)->impl_.get_executor();
  }

 private:
  asio::detail::reactor* reactor_;
};

}  // namespace readiness

// Reads wait for readability and then read into one buffer per event-loop
// thread, so an idle connection holds no read buffer; TLS records go through
// a BIO that reads from that buffer and appends to a small output string, so
// (with SSL_MODE_RELEASE_BUFFERS) an idle TLS session holds no record buffer
// either. Not thread-safe: every call happens on the connection's loop.
// At most one read and one write may be in progress at a time.
class Transport {
 public:
  explicit Transport(const asio::any_io_executor& executor);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Resolves host:port (once per process per host:port) and connects.
  asio::awaitable<std::error_code> connect(const std::string& host, std::uint16_t port);

  // Runs the TLS handshake with SNI `host` and verifies the certificate
  // against the context's trusted roots and the name `host`. Our last
  // handshake flight is left queued: the next write() sends it first.
  // A TLS 1.3 session then protects its records itself (Tls13Records) and
  // frees OpenSSL's session; any other keeps OpenSSL's.
  asio::awaitable<Error> start_tls(TlsContext& context, const std::string& host);

  // Waits for the next bytes and returns them decrypted in `plain`, which
  // stays valid only until the calling coroutine next suspends. The end of
  // the byte stream is asio::error::eof.
  asio::awaitable<std::error_code> read(std::string_view& plain);

  // Writes all of `plain` (encrypted when TLS is on), after any TLS output
  // that is still pending.
  asio::awaitable<std::error_code> write(std::string_view plain);

  // TLS records that reading produced (e.g. an alert or key update answer)
  // and that still have to go out; flush() writes them.
  bool output_pending() const { return !tls_out_.empty(); }
  asio::awaitable<std::error_code> flush();

  // The same, for a session that is up, with completion handlers instead of
  // coroutines: what an idle session waits in is then one pending operation
  // each way, not a stack of coroutine frames.
  //
  // One step of reading, without waiting: decrypts ciphertext that is
  // already buffered, or else reads what the socket holds once (would_block
  // when nothing) and decrypts that. `plain` may be empty (records without
  // data) and stays valid until the caller returns to the event loop.
  std::error_code read_now(std::string_view& plain);
  // Whether read_now has something to give without the socket being
  // reported readable again: buffered ciphertext, the end, or bytes the
  // socket may hold (it was reported readable and no read came back short
  // since).
  bool input_ready() const { return tls_eof_ || !tls_in_.empty() || unread_; }
  // handler(error_code) once the socket has become readable since the last
  // time; without a system call when it has not. Bytes that were there
  // before do not complete it: wait only once input_ready() is false.
  template <class Handler>
  void async_wait_readable(Handler handler) {
    socket_.async_wait_readable([this, handler = std::move(handler)](std::error_code ec) mutable {
      if (!ec) unread_ = true;
      handler(ec);
    });
  }
  // Adds `plain` (encrypted when TLS is on) to the pending output.
  std::error_code queue(std::string_view plain);
  // Writes what the socket takes of the pending output at once. True when
  // that was all of it, or when the write failed (`ec`); false when the rest
  // waits for the socket: then call wait_and_flush, and meanwhile
  // write_waiting() is true.
  bool write_now(std::error_code& ec);
  // After write_now returned false: writes the rest, and what reading adds
  // meanwhile, once the socket takes it; handler(error_code) when all of it
  // is out.
  template <class Handler>
  void wait_and_flush(Handler handler) {
    write_waiting_ = true;
    asio::async_write(
        socket_, asio::buffer(writing_),
        [this, handler = std::move(handler)](std::error_code write_ec, std::size_t) mutable {
          write_waiting_ = false;
          flushed(write_ec, std::move(handler));
        });
  }
  // Writes the pending output, including what reading adds meanwhile;
  // handler(error_code) when all of it is out, never inside this call. One
  // at a time.
  template <class Handler>
  void async_flush(Handler handler) {
    std::error_code ec;
    if (!write_now(ec)) {
      wait_and_flush(std::move(handler));
      return;
    }
    asio::post(socket_.get_executor(), [this, ec, handler = std::move(handler)]() mutable {
      flushed(ec, std::move(handler));
    });
  }
  bool write_waiting() const { return write_waiting_; }

  bool is_open() const { return socket_.is_open(); }
  const asio::any_io_executor& executor() const { return socket_.executor(); }
  void cancel();    // pending operations end with operation_aborted
  void shutdown();  // both directions; a pending read then sees the end
  void close();

  // For the BIO callbacks.
  int bio_read(char* out, int len);
  int bio_write(const char* data, int len);

 private:
  template <class Handler>
  void flushed(const std::error_code& ec, Handler handler) {
    if (!ec && !tls_out_.empty()) {
      async_flush(std::move(handler));
      return;
    }
    std::string().swap(writing_);  // an idle session keeps no write buffer
    handler(ec);
  }
  asio::awaitable<std::error_code> wait_and_read_raw(std::string_view& raw);
  // Reads what the socket holds into the loop's buffer; would_block if nothing.
  std::error_code read_raw_now(std::string_view& raw);
  std::error_code decrypt(std::string_view& plain);

  readiness::Socket socket_;
  // OpenSSL's session: for the handshake, and for the whole session when
  // it is not TLS 1.3.
  ssl_st* ssl_ = nullptr;
  // A TLS 1.3 session's records once the handshake is over (ssl_ is then null).
  std::unique_ptr<Tls13Records> records_;
  std::string_view tls_in_;   // ciphertext not yet taken by OpenSSL
  std::string tls_in_store_;  // owns tls_in_ when it must outlive a suspension
  std::string tls_out_;       // ciphertext not yet written
  std::string writing_;       // what async_flush is writing
  bool tls_eof_ = false;
  bool write_waiting_ = false;
  bool unread_ = false;  // see input_ready()
};

}  // namespace fleetsim::xmpp
