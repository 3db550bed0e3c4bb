// A small HTTP/1.1 endpoint that serves one text document on one path (the metrics).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace fleetsim::support {

// The head of a request, as far as the endpoint needs it.
struct RequestHead {
  std::string method;
  std::string path;  // the target without its query
};
// Parses "METHOD SP TARGET SP HTTP/1.x" from the first line of `head`;
// false for anything else (RFC 9112 section 3).
bool parseRequestHead(std::string_view head, RequestHead& out);

// The whole answer to a request head: 200 with the document for GET or HEAD
// (HEAD without the body) of `path`, 404 for any other path, 405 for any
// other method, 400 for a head that does not parse. Every answer closes the
// connection.
std::string answerRequest(std::string_view head, std::string_view path,
                          std::string_view content_type,
                          const std::function<std::string()>& document);

struct EndpointLimits {
  std::size_t max_request_bytes = 8192;              // a longer request head is dropped unanswered
  std::chrono::milliseconds request_timeout{10000};  // so is one not complete by then
  std::size_t max_connections = 16;                  // more at once are closed as they arrive
};

// Accepts on `executor` only: every connection, read, write and timer runs
// there, so the endpoint never touches another thread. `document` is called
// there for every GET.
class TextEndpoint : public std::enable_shared_from_this<TextEndpoint> {
 public:
  // Binds and listens now; on failure `ec` is set and the endpoint is empty.
  static std::shared_ptr<TextEndpoint> open(asio::any_io_executor executor,
                                            const asio::ip::tcp::endpoint& where, std::string path,
                                            std::string content_type,
                                            std::function<std::string()> document,
                                            EndpointLimits limits, std::error_code& ec);
  ~TextEndpoint();

  asio::ip::tcp::endpoint local_endpoint() const;
  std::size_t open_connections() const;
  // Stops accepting; connections being served end on their own.
  void close();

  struct Served;  // what the connections share with the endpoint

 private:
  struct Token {};

 public:
  TextEndpoint(Token, asio::any_io_executor executor, std::string path, std::string content_type,
               std::function<std::string()> document, EndpointLimits limits);

 private:
  void accept_next();
  void serve(asio::ip::tcp::socket socket);

  asio::any_io_executor executor_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::shared_ptr<Served> served_;  // shared with the connections, which may outlive the endpoint
};

}  // namespace fleetsim::support
