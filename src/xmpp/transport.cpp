// The byte stream of one connection: TCP, and TLS on OpenSSL over our own BIO.
#include "xmpp/transport.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <asio/async_result.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "xmpp/resolver.hpp"
#include "xmpp/tls13_records.hpp"
#include "xmpp/tls_context.hpp"

namespace fleetsim::xmpp {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// One per event-loop thread: every connection of the loop reads here, and
// hands the bytes on before it next suspends.
struct LoopBuffers {
  std::array<char, 64 * 1024> raw;
  // Decrypted bytes: grown as needed and never cleared, since SSL_read
  // writes into it directly (a std::string would zero each chunk first).
  std::unique_ptr<char[]> plain;
  std::size_t plain_capacity = 0;
  // The same for sessions whose records are ours.
  std::string opened;
};
LoopBuffers& loop_buffers() {
  thread_local LoopBuffers buffers;
  return buffers;
}

Transport* transport_of(BIO* b) { return static_cast<Transport*>(BIO_get_data(b)); }

int bio_read_cb(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  int n = transport_of(b)->bio_read(out, len);
  if (n <= 0) BIO_set_retry_read(b);
  return n > 0 ? n : -1;
}

int bio_write_cb(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  return transport_of(b)->bio_write(data, len);
}

long bio_ctrl_cb(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create_cb(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fleetsim-loop");
    BIO_meth_set_read(m, bio_read_cb);
    BIO_meth_set_write(m, bio_write_cb);
    BIO_meth_set_ctrl(m, bio_ctrl_cb);
    BIO_meth_set_create(m, bio_create_cb);
    return m;
  }();
  return method;
}

std::error_code tls_error() { return make_error_code(errc::tls_failed); }

// SSL_get_error classifies a failed call by the thread's error queue, which
// must therefore be empty before the call. Clearing it walks every slot of
// OpenSSL's queue even when it is empty, at the cost of a small record's
// encryption; looking at it does not, so only a queue with entries is cleared.
void clear_error_queue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

Transport::Transport(const asio::any_io_executor& executor) : socket_(executor) {}

Transport::~Transport() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

int Transport::bio_read(char* out, int len) {
  int n = static_cast<int>(std::min<std::size_t>(tls_in_.size(), static_cast<std::size_t>(len)));
  if (n == 0) return 0;
  std::memcpy(out, tls_in_.data(), static_cast<std::size_t>(n));
  tls_in_.remove_prefix(static_cast<std::size_t>(n));
  return n;
}

int Transport::bio_write(const char* data, int len) {
  tls_out_.append(data, static_cast<std::size_t>(len));
  return len;
}

asio::awaitable<std::error_code> Transport::connect(const std::string& host, std::uint16_t port) {
  asio::ip::tcp::resolver::results_type endpoints;
  if (auto ec = co_await resolve_cached(socket_.get_executor(), host, port, endpoints)) {
    co_return ec;
  }
  auto [ec, endpoint] = co_await asio::async_connect(socket_, endpoints, use_tuple);
  if (ec) co_return ec;
  std::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket_.non_blocking(true, ec);
  co_return ec;
}

std::error_code Transport::read_raw_now(std::string_view& raw) {
  auto& buf = loop_buffers().raw;
  std::error_code ec;
  std::size_t n = socket_.read_some(asio::buffer(buf), ec);
  // A stream socket's read comes back short only when it has taken all
  // there was; a full one may have left some behind.
  unread_ = !ec && n == buf.size();
  if (!ec) raw = std::string_view(buf.data(), n);
  return ec;
}

asio::awaitable<std::error_code> Transport::wait_and_read_raw(std::string_view& raw) {
  for (;;) {
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, use_tuple);
    if (ec) co_return ec;
    ec = read_raw_now(raw);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    co_return ec;
  }
}

asio::awaitable<Error> Transport::start_tls(TlsContext& context, const std::string& host) {
  ssl_ = SSL_new(context.native());
  if (ssl_ == nullptr) co_return Error(tls_error(), "TLS: " + take_openssl_error("SSL_new failed"));
  BIO* bio = BIO_new(bio_method());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_connect_state(ssl_);
  TrafficSecrets secrets;
  capture_traffic_secrets(ssl_, &secrets);
  asio::error_code addr_ec;
  asio::ip::make_address(host, addr_ec);
  const bool is_address = !addr_ec;
  if (is_address) {
    // RFC 6066 section 3: no SNI for addresses; the certificate must name the address.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
  }
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    // The last flight (our Finished) stays queued: it leaves with the first
    // write of the session, in one segment with the stream restart.
    if (r == 1) break;
    int err = SSL_get_error(ssl_, r);
    if (auto ec = co_await flush()) co_return Error(ec, "TLS handshake: " + ec.message());
    if (err == SSL_ERROR_WANT_READ) {
      std::string_view raw;
      if (auto ec = co_await wait_and_read_raw(raw)) {
        co_return Error(ec, "TLS handshake: " + (ec == asio::error::eof
                                                     ? std::string("connection closed by server")
                                                     : ec.message()));
      }
      tls_in_ = raw;
      continue;
    }
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      co_return Error(tls_error(),
                      std::string("TLS handshake failed: certificate verify failed: ") +
                          X509_verify_cert_error_string(verify));
    }
    co_return Error(tls_error(), "TLS handshake failed: " + take_openssl_error("protocol error"));
  }
  capture_traffic_secrets(ssl_, nullptr);
  // Nothing of the server's may be left inside OpenSSL (it reads a record
  // at a time, and the server's first records come only after our Finished).
  if (SSL_version(ssl_) == TLS1_3_VERSION && SSL_has_pending(ssl_) == 0) {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    records_ = Tls13Records::create(cipher ? SSL_CIPHER_get_protocol_id(cipher) : 0, secrets.client,
                                    secrets.server);
    if (records_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
  }
  // Bytes that came with the last handshake flight must outlive the loop buffer.
  tls_in_store_.assign(tls_in_.data(), tls_in_.size());
  tls_in_ = tls_in_store_;
  co_return Error();
}

std::error_code Transport::decrypt(std::string_view& plain) {
  LoopBuffers& buffers = loop_buffers();
  if (records_) {
    buffers.opened.clear();
    const Tls13Records::Status status = records_->open(tls_in_, buffers.opened);
    tls_in_ = {};
    if (tls_in_store_.size() != 0) std::string().swap(tls_in_store_);
    if (status == Tls13Records::Status::failed) return tls_error();
    if (status == Tls13Records::Status::closed) tls_eof_ = true;
    plain = buffers.opened;
    return {};
  }
  std::size_t used = 0;
  for (;;) {
    constexpr std::size_t kChunk = 16 * 1024;  // one TLS record's plaintext at most
    if (buffers.plain_capacity - used < kChunk) {
      const std::size_t grown = std::max(2 * buffers.plain_capacity, used + kChunk);
      std::unique_ptr<char[]> bigger(new char[grown]);
      if (used > 0) std::memcpy(bigger.get(), buffers.plain.get(), used);
      buffers.plain = std::move(bigger);
      buffers.plain_capacity = grown;
    }
    clear_error_queue();
    int r = SSL_read(ssl_, buffers.plain.get() + used, static_cast<int>(kChunk));
    if (r > 0) {
      used += static_cast<std::size_t>(r);
      // Every byte read is inside OpenSSL and none is waiting there: the
      // next call could only say so, after allocating and releasing its
      // record buffer (SSL_MODE_RELEASE_BUFFERS).
      if (tls_in_.empty() && SSL_has_pending(ssl_) == 0) break;
      continue;
    }
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) break;  // every input byte is now inside OpenSSL
    if (err == SSL_ERROR_ZERO_RETURN) {
      tls_eof_ = true;
      break;
    }
    ERR_clear_error();
    return tls_error();
  }
  if (tls_in_store_.size() != 0 && tls_in_.empty()) tls_in_store_.clear();
  plain = std::string_view(buffers.plain.get(), used);
  return {};
}

asio::awaitable<std::error_code> Transport::read(std::string_view& plain) {
  for (;;) {
    if (!input_ready()) {
      auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_read, use_tuple);
      if (wait_ec) co_return wait_ec;
    }
    std::error_code ec = read_now(plain);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec || !plain.empty()) co_return ec;
  }
}

std::error_code Transport::read_now(std::string_view& plain) {
  plain = {};
  if (tls_eof_) return asio::error::eof;
  if (ssl_ == nullptr && !records_) return read_raw_now(plain);
  if (tls_in_.empty()) {
    std::string_view raw;
    if (std::error_code ec = read_raw_now(raw)) return ec;
    tls_in_ = raw;
  }
  return decrypt(plain);
}

std::error_code Transport::queue(std::string_view plain) {
  if (records_) return records_->seal(plain, tls_out_) ? std::error_code() : tls_error();
  if (ssl_ == nullptr) {
    tls_out_.append(plain);
    return {};
  }
  while (!plain.empty()) {
    clear_error_queue();
    int r = SSL_write(ssl_, plain.data(),
                      static_cast<int>(std::min<std::size_t>(plain.size(), 1 << 30)));
    if (r <= 0) {
      ERR_clear_error();
      return tls_error();
    }
    plain.remove_prefix(static_cast<std::size_t>(r));
  }
  return {};
}

bool Transport::write_now(std::error_code& ec) {
  writing_.clear();
  writing_.swap(tls_out_);
  std::size_t n = socket_.write_some(asio::buffer(writing_), ec);  // the socket does not block
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    n = 0;
  }
  if (ec || n == writing_.size()) {
    std::string().swap(writing_);  // an idle session keeps no write buffer
    return true;
  }
  writing_.erase(0, n);
  return false;
}

asio::awaitable<std::error_code> Transport::flush() {
  if (tls_out_.empty()) co_return std::error_code();
  auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(std::error_code)>(
      [this](auto handler) { async_flush(std::move(handler)); }, use_tuple);
  co_return ec;
}

asio::awaitable<std::error_code> Transport::write(std::string_view plain) {
  if (std::error_code ec = queue(plain)) co_return ec;
  co_return co_await flush();
}

void Transport::cancel() {
  std::error_code ignored;
  socket_.cancel(ignored);
}

void Transport::shutdown() {
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
}

void Transport::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace fleetsim::xmpp
