// A small HTTP/1.1 endpoint that serves one text document on one path (the metrics).
#include "support/text_endpoint.hpp"

#include <array>

#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

namespace fleetsim::support {
namespace {

using asio::ip::tcp;

// Content-Length comes from the body even when with_body is false, so a HEAD answer announces the
// size a GET would bring. extra_headers is pasted in as it is: it must be empty or whole lines
// that each end in CRLF, or it would run into the Connection line.
std::string response(std::string_view status, std::string_view extra_headers,
                     std::string_view content_type, std::string_view body, bool with_body) {
  std::string out = "HTTP/1.1 ";
  out.append(status).append("\r\nContent-Type: ").append(content_type);
  out.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  out.append("\r\n").append(extra_headers).append("Connection: close\r\n\r\n");
  if (with_body) out.append(body);
  return out;
}

bool isTokenChar(char c) {
  // RFC 9110 section 5.6.2: tchar.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Where the head ends (the index after its empty line), or npos.
std::size_t headEnd(std::string_view data) {
  // Both kinds of empty line are looked for and the earlier one wins. "GET / HTTP/1.1\n\n" has its
  // "\n\n" at 14 and so ends at 16, whatever follows it. The two cannot overlap, since "\r\n\r\n"
  // has a '\r' between its newlines.
  const std::size_t crlf = data.find("\r\n\r\n");
  const std::size_t lf = data.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf))
    return crlf + 4;
  return lf + 2;
}

}  // namespace

// Held through a shared_ptr by the endpoint and by each connection, so the path and the document
// function outlive whichever goes first. The count is a plain integer without a lock: it relies on
// connections starting and ending on the endpoint's executor.
struct TextEndpoint::Served {
  std::string path;
  std::string content_type;
  std::function<std::string()> document;
  EndpointLimits limits;
  std::size_t connections = 0;
};

namespace {

using Served = TextEndpoint::Served;

// One connection: read a head within the limits, answer it, close. The
// deadline covers the whole exchange.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Served> served)
      : socket_(std::move(socket)), deadline_(socket_.get_executor()), served_(std::move(served)) {
    // Counted here and given back in the destructor, so every way a connection can end frees its
    // place under max_connections.
    ++served_->connections;
  }
  ~Connection() { --served_->connections; }

  void start() {
    deadline_.expires_after(served_->limits.request_timeout);
    // The timer's handler and the pending read or write each hold a reference, and nothing else
    // keeps the connection alive. It is destroyed when both have run or been cancelled.
    deadline_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->drop();
    });
    read();
  }

 private:
  // Closing the socket makes a pending read or write finish with an error, and cancelling the
  // timer does the same for its wait, so both let go of the object. Without the cancel, a finished
  // connection would hold its place until request_timeout. A second call, from the handler this
  // one aborts, does no harm.
  void drop() {
    std::error_code ignored;
    socket_.close(ignored);
    deadline_.cancel();
  }

  void read() {
    socket_.async_read_some(
        asio::buffer(chunk_),
        [self = shared_from_this()](std::error_code ec, std::size_t n) { self->received(ec, n); });
  }

  void received(std::error_code ec, std::size_t n) {
    // The client closing its side arrives here as an error too, so half a head gets no answer.
    if (ec) {
      drop();
      return;
    }
    request_.append(chunk_.data(), n);
    const std::size_t end = headEnd(request_);
    const std::size_t max = served_->limits.max_request_bytes;
    // With a limit of 8192, a head that ends at 8192 passes and one that ends at 8193 is dropped,
    // as are 8192 bytes without an end. The limit is checked after the append, so request_ can
    // exceed it by less than one chunk.
    if ((end == std::string::npos && request_.size() >= max) ||
        (end != std::string::npos && end > max)) {
      drop();  // too long: no answer, so a flood costs no more than the read
      return;
    }
    if (end == std::string::npos) {
      read();
      return;
    }
    // Only the head is passed on; bytes after it, such as a body, are ignored. The document is
    // built right here, so a slow one holds up the executor.
    answer_ = answerRequest(std::string_view(request_).substr(0, end), served_->path,
                            served_->content_type, served_->document);
    request_.clear();
    // The buffer only points into answer_, which is a member so that it lasts until the write is
    // done.
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this()](std::error_code write_ec, std::size_t) {
                        if (write_ec) {
                          self->drop();
                          return;
                        }
                        std::error_code ignored;
                        // Only the sending side is closed: the client sees the end of the answer
                        // while discard() can still read.
                        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->discard();
                      });
  }

  // Reads what the client still sends until it closes (or the deadline), so
  // that closing with unread data does not reset the connection before the
  // client has read the answer.
  void discard() {
    socket_.async_read_some(asio::buffer(chunk_),
                            [self = shared_from_this()](std::error_code ec, std::size_t) {
                              if (ec) {
                                self->drop();
                                return;
                              }
                              self->discard();
                            });
  }

  tcp::socket socket_;
  asio::steady_timer deadline_;
  std::shared_ptr<Served> served_;
  std::array<char, 2048> chunk_{};
  std::string request_;
  std::string answer_;
};

}  // namespace

bool parseRequestHead(std::string_view head, RequestHead& out) {
  std::size_t line_end = head.find('\n');
  std::string_view line = head.substr(0, line_end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t sp1 = line.find(' ');
  // An empty method or target is refused, so two spaces in a row fail, and target.front() below
  // has a character to read. A third space ends up in the version and fails the comparison there.
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  for (char c : method) {
    if (!isTokenChar(c)) return false;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  if (target.front() != '/') return false;
  for (char c : target) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  out.method = std::string(method);
  // Without a '?' the whole target is kept; "/metrics?x=1" gives "/metrics". `out` is written only
  // once all checks have passed.
  out.path = std::string(target.substr(0, target.find('?')));
  return true;
}

std::string answerRequest(std::string_view head, std::string_view path,
                          std::string_view content_type,
                          const std::function<std::string()>& document) {
  constexpr std::string_view kPlain = "text/plain; charset=utf-8";
  RequestHead request;
  if (!parseRequestHead(head, request)) {
    return response("400 Bad Request", "", kPlain, "bad request\n", true);
  }
  // The path is compared byte for byte, without percent-decoding, and before the method, so a POST
  // to another path gets 404, not 405.
  if (request.path != path) {
    return response("404 Not Found", "", kPlain,
                    "not found; the metrics are at " + std::string(path) + "\n", true);
  }
  if (request.method != "GET" && request.method != "HEAD") {
    return response("405 Method Not Allowed", "Allow: GET, HEAD\r\n", kPlain,
                    "method not allowed\n", true);
  }
  // document() runs for HEAD as well, because Content-Length needs its size.
  return response("200 OK", "", content_type, document(), request.method == "GET");
}

std::shared_ptr<TextEndpoint> TextEndpoint::open(asio::any_io_executor executor,
                                                 const tcp::endpoint& where, std::string path,
                                                 std::string content_type,
                                                 std::function<std::string()> document,
                                                 EndpointLimits limits, std::error_code& ec) {
  auto endpoint =
      std::make_shared<TextEndpoint>(Token{}, std::move(executor), std::move(path),
                                     std::move(content_type), std::move(document), limits);
  auto& acceptor = endpoint->acceptor_;
  // Each step runs only if those before it succeeded, so `ec` keeps the first failure. The options
  // must be set before bind to have their effect on it.
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // [::] then means IPv6 only, as written; 0.0.0.0 is the address for IPv4.
  if (!ec && where.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  endpoint->accept_next();
  return endpoint;
}

TextEndpoint::TextEndpoint(Token, asio::any_io_executor executor, std::string path,
                           std::string content_type, std::function<std::string()> document,
                           EndpointLimits limits)
    : executor_(std::move(executor)),
      acceptor_(executor_),
      retry_(executor_),
      served_(std::make_shared<Served>(
          Served{std::move(path), std::move(content_type), std::move(document), limits, 0})) {}

TextEndpoint::~TextEndpoint() = default;

std::size_t TextEndpoint::open_connections() const { return served_->connections; }

// Tells the port the system chose when open() was given port 0. Once the acceptor is closed, the
// error is swallowed and a default endpoint comes back.
tcp::endpoint TextEndpoint::local_endpoint() const {
  std::error_code ec;
  return acceptor_.local_endpoint(ec);
}

// The pending accept or retry holds a reference to the endpoint, so letting go of the pointer from
// open() does not stop it: this call does, and lets the endpoint be destroyed.
void TextEndpoint::close() {
  std::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
}

void TextEndpoint::accept_next() {
  acceptor_.async_accept([self = shared_from_this()](std::error_code ec, tcp::socket socket) {
    // The is_open() check catches an accept that had already succeeded when close() was called;
    // its socket is closed as it goes out of scope.
    if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
    if (!ec) {
      self->serve(std::move(socket));
      self->accept_next();
      return;
    }
    // Out of descriptors, say: try again a little later rather than spin.
    self->retry_.expires_after(std::chrono::milliseconds(100));
    self->retry_.async_wait([self](std::error_code wait_ec) {
      if (!wait_ec && self->acceptor_.is_open()) self->accept_next();
    });
  });
}

void TextEndpoint::serve(tcp::socket socket) {
  // The count rises in the Connection's constructor, so with a limit of 16 the seventeenth at once
  // is refused.
  if (served_->connections >= served_->limits.max_connections) {
    std::error_code ignored;
    socket.close(ignored);  // bounded: the scrapers beyond the cap see the connection closed
    return;
  }
  std::make_shared<Connection>(std::move(socket), served_)->start();
}

}  // namespace fleetsim::support
