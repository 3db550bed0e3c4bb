// The byte stream of one connection: TCP, and TLS on OpenSSL over our own BIO.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "xmpp/error.hpp"
#include "xmpp/resolver.hpp"  // resolve_ahead, for the fleet's start-up

struct ssl_st;
struct bio_st;

namespace fleetsim::xmpp {

class TlsContext;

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
  // Whether read_now has something to give without the socket being readable.
  bool input_ready() const { return tls_eof_ || !tls_in_.empty(); }
  // handler(error_code) once the socket is readable.
  template <class Handler>
  void async_wait_readable(Handler&& handler) {
    socket_.async_wait(asio::socket_base::wait_read, std::forward<Handler>(handler));
  }
  // Adds `plain` (encrypted when TLS is on) to the pending output.
  std::error_code queue(std::string_view plain);
  // Writes the pending output, including what reading adds meanwhile;
  // handler(error_code) when all of it is out. One at a time. What the
  // socket takes at once is written at once; while the rest waits for the
  // socket to take it, write_waiting() is true.
  template <class Handler>
  void async_flush(Handler handler) {
    writing_.clear();
    writing_.swap(tls_out_);
    std::error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(writing_), ec);  // the socket does not block
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      n = 0;
    }
    if (ec || n == writing_.size()) {
      asio::post(socket_.get_executor(),
                 [this, ec, handler = std::move(handler)]() mutable { flushed(ec, std::move(handler)); });
      return;
    }
    write_waiting_ = true;
    asio::async_write(socket_, asio::buffer(writing_.data() + n, writing_.size() - n),
                      [this, handler = std::move(handler)](std::error_code ec, std::size_t) mutable {
                        write_waiting_ = false;
                        flushed(ec, std::move(handler));
                      });
  }
  bool write_waiting() const { return write_waiting_; }

  bool is_open() const { return socket_.is_open(); }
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

  asio::ip::tcp::socket socket_;
  ssl_st* ssl_ = nullptr;
  std::string_view tls_in_;   // ciphertext not yet taken by OpenSSL
  std::string tls_in_store_;  // owns tls_in_ when it must outlive a suspension
  std::string tls_out_;       // ciphertext not yet written
  std::string writing_;       // what async_flush is writing
  bool tls_eof_ = false;
  bool write_waiting_ = false;
};

}  // namespace fleetsim::xmpp
