// A scripted XMPP server in the test process, on 127.0.0.1:0, for what a real server won't do on
// demand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

struct ssl_st;
struct ssl_ctx_st;

namespace fleetsim::testing {

using namespace std::chrono_literals;

// A throwaway self-signed certificate (its own CA) made with the openssl CLI.
struct TestCertificate {
  std::string cert_file;  // PEM; also what the client trusts
  std::string key_file;
};
// Made once per process and name, under a temp directory.
const TestCertificate& test_certificate(const std::string& name = "localhost");

// The server side of one accepted connection. Blocking I/O with hard time
// limits: every call gives up at its deadline, so a test cannot hang.
class FakeConnection {
 public:
  FakeConnection(int fd, ssl_ctx_st* tls);
  ~FakeConnection();

  // Reads until `marker` has arrived; returns what was read up to and
  // including it (the rest is kept for the next call), or nullopt-like empty
  // string with ok() false on timeout or end of stream.
  std::string read_until(std::string_view marker, std::chrono::milliseconds limit = 5s);
  // Waits for the client to close; true when it did within the limit.
  bool wait_for_eof(std::chrono::milliseconds limit = 5s);
  bool write(std::string_view bytes);
  // Plain TCP only: writes what the client takes; gives up once the socket
  // has stayed full for `stall`. Returns the bytes written.
  std::size_t write_within(std::string_view bytes, std::chrono::milliseconds stall);
  bool start_tls();  // server-side handshake with test_certificate()
  // TLS 1.3: sends a KeyUpdate that asks the client to update its keys too.
  bool request_key_update();
  void close();

  bool ok() const { return ok_; }
  const std::string& received() const { return received_; }  // every plain byte read so far
  const std::string& sent() const { return sent_; }          // every plain byte written

 private:
  long read_some(char* buf, std::size_t len, std::chrono::steady_clock::time_point deadline);

  int fd_;
  ssl_ctx_st* tls_;
  ssl_st* ssl_ = nullptr;
  std::string pending_;
  std::string received_;
  std::string sent_;
  bool ok_ = true;
  bool eof_ = false;
};

class FakeXmppServer {
 public:
  using Script = std::function<void(FakeConnection&)>;

  // Accepts up to `connections` clients one after another and runs the
  // script for each on the server's thread.
  explicit FakeXmppServer(Script script, int connections = 1,
                          const std::string& cert_name = "localhost");
  ~FakeXmppServer();  // closes the listener and joins

  std::uint16_t port() const { return port_; }
  // Waits until every script has returned; false at the limit.
  bool wait_done(std::chrono::milliseconds limit = 10s);

 private:
  void run(int connections);
  void mark_done();

  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  ssl_ctx_st* tls_ = nullptr;
  std::thread thread_;
  struct Done;
  std::shared_ptr<Done> done_;
};

// Pieces of a server's side of the stream.
inline constexpr std::string_view kServerHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='c2s1' from='localhost' version='1.0'>";
inline constexpr std::string_view kStartTlsFeatures =
    "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"
    "</stream:features>";
std::string sasl_features(std::string_view mechanisms_xml);  // e.g. "<mechanism>PLAIN</mechanism>"
std::string bind_features(bool session);
std::string bind_result(std::string_view id, std::string_view jid);

struct LoginScript {
  bool tls = true;
  std::string mechanisms = "<mechanism>PLAIN</mechanism>";
  std::string auth_answer = "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>";
  bool session_feature = true;
};
// Plays a full login up to and including the client's initial presence;
// false when the client stopped following it.
bool serve_login(FakeConnection& c, const LoginScript& script = {});

}  // namespace fleetsim::testing
