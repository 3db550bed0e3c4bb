// A scripted XMPP server in the test process, on 127.0.0.1:0, for what a real server won't do on
// demand.
#include "support/fake_xmpp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace fleetsim::testing {

namespace {

// The certificates' directories, removed when the test process ends.
struct CertificateDirs {
  std::vector<std::string> dirs;
  ~CertificateDirs() {
    for (const auto& d : dirs) {
      // The error_code overload keeps a failed removal from throwing out of a destructor.
      std::error_code ignored;
      std::filesystem::remove_all(d, ignored);
    }
  }
};

}  // namespace

const TestCertificate& test_certificate(const std::string& name) {
  // Held during generation as well, so two threads asking for the same name get one certificate
  // instead of running openssl twice.
  static std::mutex mutex;
  // Map nodes do not move, so a returned reference stays valid while other names are added.
  static std::map<std::string, TestCertificate> made;
  static CertificateDirs dirs;
  std::lock_guard lock(mutex);
  if (auto it = made.find(name); it != made.end()) return it->second;
  // mkdtemp() writes the final name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/fleetsim-cert-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
  // Recorded before openssl runs, so the directory is removed at exit even if the command fails.
  dirs.dirs.emplace_back(dir);
  TestCertificate cert{std::string(dir) + "/cert.pem", std::string(dir) + "/key.pem"};
  // -nodes leaves the key unencrypted, so loading it asks for no passphrase. The name is also put
  // in subjectAltName, where TLS clients look for it, and CA:TRUE lets the same PEM act as the
  // client's trust root.
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=" +
      name + " -addext subjectAltName=DNS:" + name +
      " -addext basicConstraints=critical,CA:TRUE -keyout " + cert.key_file + " -out " +
      cert.cert_file + " >/dev/null 2>&1";
  // Throws before the map is filled, so a failure is not cached and the next call tries again.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed: " + cmd);
  return made.emplace(name, cert).first->second;
}

// Takes over fd, which close() releases; the context is only borrowed and must outlive the
// connection.
FakeConnection::FakeConnection(int fd, ssl_ctx_st* tls) : fd_(fd), tls_(tls) {}

FakeConnection::~FakeConnection() { close(); }

// May be called by a script and again by the destructor, since both handles are reset. SSL_free()
// leaves a descriptor given by SSL_set_fd() open, hence the separate ::close(). No close_notify is
// sent, so a TLS client sees a bare end of TCP.
void FakeConnection::close() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Returns the byte count when positive, 0 at end of stream or on a receive error, and -1 when the
// deadline passes or poll fails. The callers rely on telling 0 from -1.
long FakeConnection::read_some(char* buf, std::size_t len,
                               std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Bytes OpenSSL has already decrypted no longer make the socket readable, so polling for them
    // could wait out the whole deadline.
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) break;
    // Worked out anew in each round, so retries share one deadline. Rounding is down: 0.4 ms left
    // counts as 0 and gives up.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) return -1;
    if (r == 0) return -1;
    if (ssl_ == nullptr) break;
    // A readable socket may carry only part of a TLS record.
    int n = SSL_read(ssl_, buf, static_cast<int>(len));
    if (n > 0) return n;
    int err = SSL_get_error(ssl_, n);
    // Only part of a record was there; go back and poll for the rest within the same deadline.
    if (err == SSL_ERROR_WANT_READ) continue;
    return 0;
  }
  if (ssl_ != nullptr) {
    int n = SSL_read(ssl_, buf, static_cast<int>(len));
    return n > 0 ? n : 0;
  }
  ssize_t n = ::recv(fd_, buf, len, 0);
  return n > 0 ? n : 0;
}

std::string FakeConnection::read_until(std::string_view marker, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Leftovers from earlier reads are searched first. With "<a/><b/>" pending and the marker
    // "/>", this returns "<a/>" and the next call returns "<b/>" without touching the socket.
    if (auto pos = pending_.find(marker); pos != std::string::npos) {
      std::string out = pending_.substr(0, pos + marker.size());
      pending_.erase(0, pos + marker.size());
      return out;
    }
    char buf[16384];
    long n = eof_ ? 0 : read_some(buf, sizeof buf, deadline);
    if (n <= 0) {
      // Only a real end of stream is remembered; after a timeout a later call may still read on.
      // ok_ stays false in both cases, as nothing sets it back to true.
      if (n == 0) eof_ = true;
      ok_ = false;
      return {};
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    received_.append(buf, static_cast<std::size_t>(n));
  }
}

bool FakeConnection::wait_for_eof(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!eof_) {
    char buf[16384];
    long n = read_some(buf, sizeof buf, deadline);
    if (n < 0) return false;
    if (n == 0) eof_ = true;
    // Data arriving before the close is kept, so a test can still inspect it; at end of stream n
    // is 0 and nothing is appended.
    pending_.append(buf, static_cast<std::size_t>(std::max(n, 0L)));
    received_.append(buf, static_cast<std::size_t>(std::max(n, 0L)));
  }
  return true;
}

bool FakeConnection::write(std::string_view bytes) {
  if (fd_ < 0) return false;
  sent_.append(bytes);
  if (ssl_ != nullptr) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  while (!bytes.empty()) {
    // send() may take only part of the block, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return ok_ = false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t FakeConnection::write_within(std::string_view bytes, std::chrono::milliseconds stall) {
  std::size_t written = 0;
  // On a TLS or closed connection the loop is not entered and the result is 0.
  while (fd_ >= 0 && ssl_ == nullptr && written < bytes.size()) {
    pollfd p{fd_, POLLOUT, 0};
    // The stall time starts again after each bit of progress, so the whole call may last longer.
    // If the client takes 600 of 1000 bytes and then stops, the result is 600 and ok_ is
    // unchanged.
    if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) break;
    // POLLOUT promises some room, not room for everything; without MSG_DONTWAIT a large send would
    // block past the stall limit.
    ssize_t n =
        ::send(fd_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      ok_ = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  sent_.append(bytes.substr(0, written));
  return written;
}

bool FakeConnection::start_tls() {
  ssl_ = SSL_new(tls_);
  SSL_set_fd(ssl_, fd_);
  // SSL_accept() reads without a poll in front of it, so this timeout bounds each of its reads to
  // 5 s. It stays on the socket and also ends a later SSL_read() stuck on a partial record.
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool done = SSL_accept(ssl_) == 1;
  // OpenSSL's error queue belongs to the thread, and a leftover entry would mislead a later
  // SSL_get_error().
  ERR_clear_error();
  if (!done) ok_ = false;
  return done;
}

bool FakeConnection::request_key_update() {
  // SSL_key_update() only schedules the message; the SSL_do_handshake() after it sends it. A plain
  // connection fails at the first test.
  bool done = ssl_ != nullptr && SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1 &&
              SSL_do_handshake(ssl_) == 1;
  ERR_clear_error();
  if (!done) ok_ = false;
  return done;
}

struct FakeXmppServer::Done {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

FakeXmppServer::FakeXmppServer(Script script, int connections, const std::string& cert_name)
    : script_(std::move(script)), done_(std::make_shared<Done>()) {
  const TestCertificate& cert = test_certificate(cert_name);
  tls_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(tls_, cert.cert_file.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(tls_, cert.key_file.c_str(), SSL_FILETYPE_PEM);
  // The address below leaves the port at 0, so the kernel picks a free one and getsockname() reads
  // it back into port_.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("fake server cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because run() uses the listener and the TLS context at once.
  thread_ = std::thread([this, connections] { run(connections); });
}

// The shutdown wakes a thread waiting for a client. The descriptor is closed only after the join,
// so its number cannot be reused while the thread still polls it, and the context is freed once no
// connection uses it. A script still running is waited for.
FakeXmppServer::~FakeXmppServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(tls_);
}

void FakeXmppServer::run(int connections) {
  for (int i = 0; i < connections; ++i) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;  // no client within the limit
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) break;
    // Without TCP_NODELAY, small successive writes could be held back until the client
    // acknowledges the previous one.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    FakeConnection connection(fd, tls_);
    script_(connection);
    // Done once the last script has returned, before its connection closes:
    // a test waiting for the script must not race the client seeing the close.
    if (i + 1 == connections) mark_done();
  }
  // Also reached when the loop broke off early, so wait_done() can return true although fewer
  // clients came than announced.
  mark_done();
}

void FakeXmppServer::mark_done() {
  std::lock_guard lock(done_->mutex);
  done_->done = true;
  done_->cv.notify_all();
}

bool FakeXmppServer::wait_done(std::chrono::milliseconds limit) {
  std::unique_lock lock(done_->mutex);
  // The predicate covers a server that finished before the wait began, as well as spurious
  // wakeups.
  return done_->cv.wait_for(lock, limit, [&] { return done_->done; });
}

std::string sasl_features(std::string_view mechanisms_xml) {
  return "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" +
         std::string(mechanisms_xml) + "</mechanisms></stream:features>";
}

// The session feature is marked optional, yet serve_login() waits for the client's session request
// whenever it offers it.
std::string bind_features(bool session) {
  std::string out = "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>";
  if (session) out += "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'><optional/></session>";
  return out + "</stream:features>";
}

std::string bind_result(std::string_view id, std::string_view jid) {
  return "<iq type='result' id='" + std::string(id) +
         "'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>" + std::string(jid) +
         "</jid></bind></iq>";
}

bool serve_login(FakeConnection& c, const LoginScript& s) {
  c.read_until(">");  // the XML declaration
  c.read_until(">");  // the stream header
  c.write(kServerHeader);
  if (s.tls) {
    c.write(kStartTlsFeatures);
    // Matches the end of a self-closing starttls element.
    c.read_until("/>");
    c.write("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
    if (!c.start_tls()) return false;
    // The client opens a new stream after the handshake, and again after SASL success, so
    // declaration and header are read anew each time.
    c.read_until(">");
    c.read_until(">");
    c.write(kServerHeader);
  }
  c.write(sasl_features(s.mechanisms));
  c.read_until("</auth>");
  c.write(s.auth_answer);
  // A scripted refusal also returns false, even when the client did everything expected of it.
  if (!c.ok() || s.auth_answer.find("<success") == std::string::npos) return false;
  c.read_until(">");
  c.read_until(">");
  c.write(kServerHeader);
  c.write(bind_features(s.session_feature));
  c.read_until("</iq>");
  // The ids are fixed: the client is expected to number its bind request 1 and its session request
  // 2.
  c.write(bind_result("1", "user@localhost/r1"));
  if (s.session_feature) {
    c.read_until("</iq>");
    c.write("<iq type='result' id='2'/>");
  }
  c.read_until("<presence/>");
  // ok() stays false after any failed read, so this one check covers the unchecked reads above.
  return c.ok();
}

}  // namespace fleetsim::testing
