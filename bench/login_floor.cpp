// What one login costs on this machine before any of fleetsim's own work.
//
//   login_floor --host H --port P --ca FILE [--domain D] [--logins 2000]
//               [--parallel 4] [--prefix floor-] [--password bench]
//
// A bare client doing exactly the steps of a display's login, with the same
// OpenSSL: TCP connect (to the addresses of H in the order the resolver gives
// them, looked up once), stream header, STARTTLS, the TLS handshake with the
// certificate checked against FILE and the name H, stream restart, SASL
// PLAIN, restart, resource binding, session, initial presence. Blocking
// sockets, one thread per parallel login chain, no event loop, no log, and no
// XML parser: each answer is awaited by a marker in the bytes. The sessions
// stay open until every login is done, so closing them is not counted.
//
// Prints one JSON object: CPU ms per login (user + system of the whole
// process over the logins), logins per second, failures.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string host;
  std::string port;
  std::string domain;
  std::string ca_file;
  std::string prefix = "floor-";
  std::string password = "bench";
  long logins = 2000;
  long parallel = 4;
};

double cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// One session: a socket, later with TLS on it.
class Session {
 public:
  Session(const Options& o, SSL_CTX* ctx) : o_(o), ctx_(ctx) {}
  ~Session() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The whole login; false with `why` set on any failure.
  bool login(const addrinfo* addresses, const std::string& user, std::string& why) {
    if (!connect(addresses)) return fail(why, "connect");
    const std::string header =
        "<?xml version='1.0'?><stream:stream to=\"" + o_.domain +
        "\" xmlns=\"jabber:client\" xmlns:stream=\"http://etherx.jabber.org/streams\" "
        "version=\"1.0\">";
    if (!send(header) || !await_marker("features>")) return fail(why, "first stream");
    if (in_.find("starttls") == std::string::npos) return fail(why, "no STARTTLS offered");
    if (!send("<starttls xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>") ||
        !await_marker("<proceed")) {
      return fail(why, "STARTTLS");
    }
    if (!handshake()) return fail(why, "TLS handshake");
    if (!send(header) || !await_marker("features>")) return fail(why, "stream after TLS");
    std::string credentials;
    credentials.push_back('\0');
    credentials += user;
    credentials.push_back('\0');
    credentials += o_.password;
    if (!send("<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">" +
              base64(credentials) + "</auth>") ||
        !await_marker("<success")) {
      return fail(why, "SASL PLAIN");
    }
    if (!send(header) || !await_marker("features>")) return fail(why, "stream after SASL");
    const bool session = in_.find("urn:ietf:params:xml:ns:xmpp-session") != std::string::npos;
    if (!send(
            "<iq type=\"set\" id=\"1\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"/></iq>") ||
        !await_marker("</iq>")) {
      return fail(why, "bind");
    }
    // The answer may be an empty element: its id is the marker.
    if (session && (!send("<iq type=\"set\" id=\"2\"><session "
                          "xmlns=\"urn:ietf:params:xml:ns:xmpp-session\"/></iq>") ||
                    !await_marker("id='2'", "id=\"2\""))) {
      return fail(why, "session");
    }
    if (!send("<presence/>")) return fail(why, "presence");
    std::string().swap(in_);
    return true;
  }

 private:
  static bool fail(std::string& why, const char* step) {
    why = step;
    return false;
  }

  bool connect(const addrinfo* addresses) {
    for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
      fd_ = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ < 0) continue;
      if (::connect(fd_, a->ai_addr, a->ai_addrlen) == 0) {
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
      }
      ::close(fd_);
      fd_ = -1;
    }
    return false;
  }

  bool handshake() {
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    SSL_set_tlsext_host_name(ssl_, o_.host.c_str());
    SSL_set1_host(ssl_, o_.host.c_str());
    in_.clear();
    return SSL_connect(ssl_) == 1 && SSL_get_verify_result(ssl_) == X509_V_OK;
  }

  bool send(const std::string& bytes) {
    in_.clear();
    if (ssl_ != nullptr) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `marker` (or `other`) has arrived since the last send.
  bool await_marker(std::string_view marker, std::string_view other = {}) {
    char buf[16384];
    while (in_.find(marker) == std::string::npos &&
           (other.empty() || in_.find(other) == std::string::npos)) {
      int n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf)
                              : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) return false;
      in_.append(buf, static_cast<std::size_t>(n));
      if (in_.find("<failure") != std::string::npos ||
          in_.find("stream:error") != std::string::npos) {
        return false;
      }
    }
    return true;
  }

  const Options& o_;
  SSL_CTX* ctx_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string in_;
};

[[noreturn]] void usage() {
  std::fprintf(
      stderr,
      "usage: login_floor --host H --port P --ca FILE [--domain D] [--logins N] [--parallel K] "
      "[--prefix P] [--password W]\n");
  std::exit(2);
}

long positive(const char* flag, const char* text) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*end != '\0' || v <= 0) {
    std::fprintf(stderr, "login_floor: %s: not a positive number: %s\n", flag, text);
    std::exit(2);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (a == "--host")
      o.host = v;
    else if (a == "--port")
      o.port = v;
    else if (a == "--domain")
      o.domain = v;
    else if (a == "--ca")
      o.ca_file = v;
    else if (a == "--prefix")
      o.prefix = v;
    else if (a == "--password")
      o.password = v;
    else if (a == "--logins")
      o.logins = positive(argv[i - 1], v);
    else if (a == "--parallel")
      o.parallel = positive(argv[i - 1], v);
    else
      usage();
  }
  if (o.host.empty() || o.port.empty() || o.ca_file.empty()) usage();
  if (o.domain.empty()) o.domain = o.host;

  // As a display: one context, its trust store loaded once, TLS 1.2 at
  // least, the peer verified, no session cache (every handshake is full).
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, o.ca_file.c_str(), nullptr) != 1) {
    std::fprintf(stderr, "login_floor: cannot load %s\n", o.ca_file.c_str());
    return 1;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  if (int rc = ::getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &addresses); rc != 0) {
    std::fprintf(stderr, "login_floor: %s:%s: %s\n", o.host.c_str(), o.port.c_str(),
                 gai_strerror(rc));
    return 1;
  }

  std::vector<std::unique_ptr<Session>> sessions(static_cast<std::size_t>(o.logins));
  std::atomic<long> failed{0};
  std::string first_failure;
  std::atomic<bool> have_failure{false};
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> chains;
  for (long t = 0; t < o.parallel; ++t) {
    chains.emplace_back([&, t] {
      for (long i = t; i < o.logins; i += o.parallel) {
        auto s = std::make_unique<Session>(o, ctx);
        char user[64];
        std::snprintf(user, sizeof user, "%s%06ld", o.prefix.c_str(), i);
        std::string why;
        if (!s->login(addresses, user, why)) {
          ++failed;
          if (!have_failure.exchange(true)) first_failure = std::string(user) + ": " + why;
        }
        sessions[static_cast<std::size_t>(i)] = std::move(s);
      }
    });
  }
  for (auto& c : chains) c.join();
  const double cpu1 = cpu_seconds();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sessions.clear();
  ::freeaddrinfo(addresses);
  SSL_CTX_free(ctx);
  std::printf(
      "{\"logins\": %ld, \"parallel\": %ld, \"failed\": %ld, \"cpu_ms_per_login\": %.3f, "
      "\"logins_per_s\": %.1f, \"first_failure\": \"%s\"}\n",
      o.logins, o.parallel, failed.load(), (cpu1 - cpu0) * 1e3 / static_cast<double>(o.logins),
      static_cast<double>(o.logins) / wall, first_failure.c_str());
  return failed.load() == o.logins ? 1 : 0;
}
