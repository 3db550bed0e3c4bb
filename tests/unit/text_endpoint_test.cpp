// The metrics endpoint: request heads, answers, and the limits on a real loopback socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "support/text_endpoint.hpp"

namespace fleetsim::support {
namespace {

using namespace std::chrono_literals;

// The body is exactly 4 bytes, which is where the "Content-Length: 4" in the expected answers
// comes from. Changing this text means changing those answers too.
std::string document() { return "a 1\n"; }

TEST(AnswerRequest, StatusAndExactBytesForEachKindOfRequest) {
  const struct {
    // More than a label: when `answer` is empty, the expected status is chosen from words inside
    // this name, so renaming a case can change what it checks.
    const char* name;
    std::string head;
    // Empty means only the status line is compared, not that the answer should be empty.
    std::string answer;
  } cases[] = {
      {"get", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: 4\r\n"
       "Connection: close\r\n\r\na 1\n"},
      {"get_http10_with_query", "GET /metrics?x=1 HTTP/1.0\n\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: 4\r\n"
       "Connection: close\r\n\r\na 1\n"},
      {"head_has_no_body", "HEAD /metrics HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: 4\r\n"
       "Connection: close\r\n\r\n"},
      {"other_path", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 39\r\n"
       "Connection: close\r\n\r\nnot found; the metrics are at /metrics\n"},
      {"path_prefix_is_another_path", "GET /metrics/x HTTP/1.1\r\n\r\n", ""},
      {"other_method", "POST /metrics HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nContent-Length: 19\r\n"
       "Allow: GET, HEAD\r\nConnection: close\r\n\r\nmethod not allowed\n"},
      {"lower_case_method_is_another_method", "get /metrics HTTP/1.1\r\n\r\n", ""},
      {"not_http", "hello\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
       "12\r\n"
       "Connection: close\r\n\r\nbad request\n"},
      {"http2_preface", "PRI * HTTP/2.0\r\n\r\n", ""},
      {"absolute_target", "GET http://x/metrics HTTP/1.1\r\n\r\n", ""},
      {"two_blanks", "GET  /metrics HTTP/1.1\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    const std::string answer =
        answerRequest(c.head, "/metrics", "text/plain; version=0.0.4", document);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer, c.answer) << c.name;
      continue;
    }
    // The status line is what these cases are about.
    const std::string status = answer.substr(0, answer.find("\r\n"));
    const std::string name = c.name;
    // "path" is looked for before "method", and names with neither expect a 400. So
    // "path_prefix_is_another_path" wants 404, "lower_case_method_is_another_method" wants 405,
    // and "two_blanks" wants 400.
    const std::string want = name.find("path") != std::string::npos ? "HTTP/1.1 404 Not Found"
                             : name.find("method") != std::string::npos
                                 ? "HTTP/1.1 405 Method Not Allowed"
                                 : "HTTP/1.1 400 Bad Request";
    EXPECT_EQ(status, want) << c.name;
  }
}

// The endpoint on its own loop thread, as the control loop runs it.
class Endpoint : public testing::Test {
 protected:
  // Opens the endpoint and reads its port before the loop thread exists, so the thread must stay
  // the last step. Port 0 lets the system pick a free port, which `connect_client` then takes from
  // `port_`.
  void start(EndpointLimits limits) {
    std::error_code ec;
    endpoint_ = TextEndpoint::open(io_.get_executor(),
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                   "/metrics", "text/plain; version=0.0.4", document, limits, ec);
    // A failed open returns here with no thread started, which is one reason `TearDown` checks
    // `endpoint_` and `joinable()`.
    ASSERT_TRUE(endpoint_) << ec.message();
    port_ = endpoint_->local_endpoint().port();
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Posted to the loop rather than called here, because the loop thread is still running; the
    // lambda's own copy of the pointer keeps the endpoint alive as long as the handler exists.
    if (endpoint_) asio::post(io_, [e = endpoint_] { e->close(); });
    work_.reset();
    // Makes run() return even while connections or timers are pending; otherwise the join below
    // could block. The join itself is required, since destroying a joinable std::thread terminates
    // the process.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Returns a blocking socket that the caller must close. The kernel can complete the connect
  // before the server has accepted it, so success here does not mean the endpoint already counts
  // the connection.
  int connect_client() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // Everything the server sends until it closes; `closed` false when it
  // was still open at `limit`.
  static std::string read_all(int fd, std::chrono::milliseconds limit, bool& closed) {
    std::string out;
    closed = false;
    // The deadline is fixed once and the time left is recomputed each round, so a server that
    // trickles bytes cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Also keeps a negative timeout from reaching poll, where it would mean waiting forever.
      if (left.count() <= 0) return out;
      pollfd p{fd, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
      // give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed. A reset can occur when a server closes with request bytes still unread.
      if (n <= 0) {
        closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  static void send_all(int fd, const std::string& data) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a
    // SIGPIPE that would kill the test program.
    ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }

  // Declared first so that it is destroyed last, after the guard and the endpoint that use its
  // executor. The 1 is a concurrency hint matching the single loop thread.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<TextEndpoint> endpoint_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(Endpoint, AnswersARequestSentByteByByteThenCloses) {
  start({});
  int fd = connect_client();
  for (char c : std::string("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"))
    send_all(fd, std::string(1, c));
  bool closed = false;
  const std::string answer = read_all(fd, 5s, closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  // The expected head leaves out the Host line that was sent, as that header makes no difference
  // to the answer.
  EXPECT_EQ(answer, answerRequest("GET /metrics HTTP/1.1\r\n\r\n", "/metrics",
                                  "text/plain; version=0.0.4", document));
}

TEST_F(Endpoint, ARequestOverTheLimitIsDroppedUnanswered) {
  start({.max_request_bytes = 1024});
  const struct {
    const char* name;
    std::string request;
    bool answered;
  } cases[] = {
      // 23 bytes of request line, "X: " and the value, 4 of line ends: 1024 in all, then 1025.
      {"head_just_fits", "GET /metrics HTTP/1.1\r\nX: " + std::string(1024 - 30, 'a') + "\r\n\r\n",
       true},
      {"head_one_over", "GET /metrics HTTP/1.1\r\nX: " + std::string(1024 - 29, 'a') + "\r\n\r\n",
       false},
      {"no_end_of_head", "GET /metrics HTTP/1.1\r\nX: " + std::string(4000, 'a'), false},
  };
  // The padding is 994 characters in the first case (23 + 3 + 994 + 4 = 1024) and 995 in the
  // second. The last case sends 4026 bytes with no blank line, so its head never completes.
  for (const auto& c : cases) {
    int fd = connect_client();
    send_all(fd, c.request);
    bool closed = false;
    const std::string answer = read_all(fd, 5s, closed);
    ::close(fd);
    EXPECT_TRUE(closed) << c.name;
    // Searching backwards from position 0 can only match at the very start, so this is a "starts
    // with" test.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0, c.answered) << c.name << ": " << answer;
    if (!c.answered) {
      EXPECT_EQ(answer, "") << c.name;
    }
  }
}

TEST_F(Endpoint, ARequestNotCompleteInTimeIsDroppedWhileOthersAreServed) {
  start({.request_timeout = 400ms});
  int slow = connect_client();
  send_all(slow, "GET /metrics HTTP/1.1\r\n");
  // Taken after the slow client has connected and sent, so the server's 400 ms may already be
  // running; the lower bound below is therefore 350 ms.
  const auto began = std::chrono::steady_clock::now();
  // Served meanwhile.
  int quick = connect_client();
  send_all(quick, "GET /metrics HTTP/1.1\r\n\r\n");
  bool quick_closed = false;
  EXPECT_EQ(read_all(quick, 5s, quick_closed).rfind("HTTP/1.1 200 OK", 0), 0u);
  ::close(quick);
  bool closed = false;
  EXPECT_EQ(read_all(slow, 5s, closed), "");
  const auto lasted = std::chrono::steady_clock::now() - began;
  ::close(slow);
  EXPECT_TRUE(closed);
  EXPECT_GE(lasted, 350ms);
}

TEST_F(Endpoint, ConnectionsBeyondTheCapAreClosedAtOnceAndServedAgainLater) {
  start({.max_connections = 2});
  // These clients send nothing, so they occupy both places without being answered.
  std::vector<int> idle = {connect_client(), connect_client()};
  // Make sure both were accepted before the third arrives.
  for (int i = 0; i < 200 && endpoint_->open_connections() < 2; ++i)
    std::this_thread::sleep_for(5ms);
  int extra = connect_client();
  bool closed = false;
  EXPECT_EQ(read_all(extra, 5s, closed), "");
  EXPECT_TRUE(closed);
  ::close(extra);
  for (int fd : idle) ::close(fd);
  // Waits up to about a second (200 times 5 ms) for the server to notice the closed clients;
  // connecting sooner could still hit the cap.
  for (int i = 0; i < 200 && endpoint_->open_connections() > 0; ++i)
    std::this_thread::sleep_for(5ms);
  int again = connect_client();
  send_all(again, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_all(again, 5s, closed).rfind("HTTP/1.1 200 OK", 0), 0u);
  ::close(again);
}

TEST(TextEndpointOpen, APortInUseIsAnError) {
  asio::io_context io;
  std::error_code ec;
  auto first = TextEndpoint::open(io.get_executor(),
                                  asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                  "/metrics", "text/plain", document, {}, ec);
  ASSERT_TRUE(first) << ec.message();
  // Reuses the port the system gave `first`, which must stay open for the clash to happen. The
  // loop is never run: the error is reported by `open` itself.
  auto second = TextEndpoint::open(io.get_executor(), first->local_endpoint(), "/metrics",
                                   "text/plain", document, {}, ec);
  EXPECT_FALSE(second);
  EXPECT_EQ(ec, asio::error::address_in_use);
  first->close();
}

}  // namespace
}  // namespace fleetsim::support
