// ProsodyServer: a throwaway Prosody on 127.0.0.1 for integration tests, run through testserver.py.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fleetsim::testing {

struct ProsodyOptions {
  std::vector<std::pair<std::string, std::string>> accounts{};  // user, password
  bool require_tls = true;  // false: no STARTTLS offered at all, SASL PLAIN in the clear
  std::string cert_name = "localhost";  // name in the server certificate
  // Additions beyond the first version of this struct; keep them at the end so
  // designated initializers written against it still compile.
  bool untrusted_ca = false;   // server certificate signed by a CA other than ca_file()
  std::string roster_owner{};  // if set: this account and every other one see each other's presence
};

class ProsodyServer {
 public:
  // Starts a throwaway Prosody on 127.0.0.1 (domain "localhost") in a temp dir;
  // nullptr and *why_not set if prosody is not installed or does not start.
  static std::unique_ptr<ProsodyServer> start(const ProsodyOptions& options,
                                              std::string* why_not = nullptr);
  ~ProsodyServer();  // stops it, removes the temp dir
  ProsodyServer(const ProsodyServer&) = delete;
  ProsodyServer& operator=(const ProsodyServer&) = delete;

  std::uint16_t port() const { return port_; }    // client-to-server port
  std::string domain() const { return domain_; }  // "localhost"
  std::string ca_file() const {
    return ca_file_;
  }  // PEM of the CA that signed the server certificate
  std::string dir() const { return dir_; }
  int pid() const { return pid_; }  // Prosody's process id while it runs, else 0

  void stop();     // idempotent; returns once the process is gone
  bool restart();  // same port, same accounts; false (and the server stopped) on failure

 private:
  explicit ProsodyServer(std::string dir) : dir_(std::move(dir)) {}
  bool run_script(const std::vector<std::string>& args, std::string* why_not);

  std::string dir_;
  std::string domain_ = "localhost";
  std::string ca_file_;
  std::uint16_t port_ = 0;
  int pid_ = 0;
};

}  // namespace fleetsim::testing
