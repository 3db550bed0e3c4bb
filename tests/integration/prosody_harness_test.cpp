// The throwaway-Prosody fixture itself: it listens where it says, offers what the client tests
// expect, and stops cleanly.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/prosody_server.hpp"

namespace fleetsim::testing {
namespace {

// Opens a client stream on 127.0.0.1:port and returns what the server sent
// until its <stream:features/> is complete (or 5 s passed); empty if the
// connection was refused.
std::string open_stream_and_read_features(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  const std::string header =
      "<?xml version='1.0'?><stream:stream to='localhost' xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
  if (::send(fd, header.data(), header.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(header.size())) {
    ::close(fd);
    return {};
  }
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.find("</stream:features>") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// The process is gone, or a zombie waiting for init (it holds no socket then).
bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z';
}

TEST(ProsodyHarness, ListensOffersRequiredStartTlsStopsAndRestartsOnTheSamePort) {
  std::string why;
  auto server = ProsodyServer::start({.accounts = {{"display1", "secret"}}}, &why);
  ASSERT_TRUE(server) << why;
  EXPECT_EQ(server->domain(), "localhost");
  EXPECT_TRUE(std::filesystem::exists(server->ca_file()));
  const int first_pid = server->pid();
  ASSERT_GT(first_pid, 0);

  std::string features = open_stream_and_read_features(server->port());
  EXPECT_NE(
      features.find("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"),
      std::string::npos)
      << features;
  // Before TLS no mechanism may be on offer: the client tests depend on
  // STARTTLS being the only way in.
  EXPECT_EQ(features.find("mechanism"), std::string::npos) << features;

  const std::uint16_t port = server->port();
  server->stop();
  EXPECT_TRUE(process_gone(first_pid));
  EXPECT_EQ(open_stream_and_read_features(port), "");

  ASSERT_TRUE(server->restart());
  EXPECT_EQ(server->port(), port);
  EXPECT_NE(server->pid(), first_pid);
  EXPECT_NE(open_stream_and_read_features(port).find("<starttls"), std::string::npos);

  const int second_pid = server->pid();
  const std::string dir = server->dir();
  server.reset();
  EXPECT_TRUE(process_gone(second_pid));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(ProsodyHarness, WithoutTlsOffersPlainInTheClearAndNoStartTls) {
  std::string why;
  auto server =
      ProsodyServer::start({.accounts = {{"display1", "secret"}}, .require_tls = false}, &why);
  ASSERT_TRUE(server) << why;
  std::string features = open_stream_and_read_features(server->port());
  EXPECT_NE(features.find("<mechanism>PLAIN</mechanism>"), std::string::npos) << features;
  EXPECT_EQ(features.find("starttls"), std::string::npos) << features;
}

}  // namespace
}  // namespace fleetsim::testing
