// ProsodyServer: starts, stops and restarts a throwaway Prosody by running testserver.py.
#include "support/prosody_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

// Runs a real XMPP server for tests by handing each operation to a Python script. Starting creates
// a temporary directory, which the object then owns, and writes the accounts there. Start, stop
// and restart all pass through run_script, which spawns the script, collects its output and,
// except for stop, copies the server description from the last printed line into the members. The
// object is built before the script runs, so a start that fails halfway is undone by the
// destructor. Problems come back as text or false.
extern char** environ;

namespace fleetsim::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kProsody = "/usr/bin/prosody";
// testserver.py bounds its own waits (start 15 s, stop 5 s + 5 s); this is the
// backstop should the script itself hang.
constexpr auto kScriptDeadline = std::chrono::seconds(60);

std::string script_path() { return std::string(FLEETSIM_TEST_SUPPORT_DIR) + "/testserver.py"; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct ScriptResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string error;  // why the script could not be run at all
};

// Runs /usr/bin/python3 testserver.py ARGS without a shell; stdout is collected,
// stderr goes to stderr_path.
ScriptResult run_python(const std::vector<std::string>& args, const std::string& stderr_path) {
  ScriptResult result;
  std::vector<std::string> argv_store{kPython, script_path()};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  // The pointers are taken only once argv_store is complete: growing it afterwards could move the
  // strings and leave argv dangling.
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // With O_CLOEXEC the child does not inherit the two original descriptors; the copy that dup2
  // puts on descriptor 1 lacks the flag and survives the exec.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  // O_TRUNC leaves only the latest run's messages in the file, so a failure is never reported with
  // text from an earlier command.
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t child = 0;
  int rc = ::posix_spawn(&child, kPython, &actions, nullptr, argv.data(), environ);
  // The parent's write end has to be closed before the loop below, or read would never see end of
  // file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    result.error = std::string("cannot run ") + kPython + ": " + std::strerror(rc);
    return result;
  }

  // The deadline is fixed once, so output trickling in or interrupted calls cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + kScriptDeadline;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A killed script still falls through to waitpid below, so it leaves no zombie.
    if (left.count() <= 0) {
      ::kill(child, SIGKILL);
      result.error = "testserver.py did not finish within 60 s";
      break;
    }
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A timed-out poll goes round again, and the check at the top ends the loop.
    if (n <= 0) continue;
    ssize_t got = ::read(pipe_fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int wstatus = 0;
  while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal leaves status at -1, which run_script treats as a failure like any nonzero
  // exit.
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

}  // namespace

// Needs at least one argument, the command name. why_not may be null. When it returns false, the
// port, pid, CA file and domain keep their previous values.
bool ProsodyServer::run_script(const std::vector<std::string>& args, std::string* why_not) {
  const std::string err_path = dir_ + "/testserver.err";
  ScriptResult r = run_python(args, err_path);
  auto fail = [&](const std::string& what) {
    if (why_not) *why_not = what;
    return false;
  };
  if (!r.error.empty()) return fail(r.error);
  if (r.status != 0) {
    std::string err = read_file(err_path);
    return fail("testserver.py " + args.front() + " failed (status " + std::to_string(r.status) +
                "): " + (err.empty() ? r.out : err));
  }
  // Stop succeeds on its exit status alone, and the port, CA file and domain stay readable
  // afterwards.
  if (args.front() == "stop") return true;
  // The JSON line is the last line printed.
  std::string line = r.out;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Output "starting\n{...}\n" is first trimmed at the end, then cut after the remaining newline,
  // leaving "{...}".
  if (auto nl = line.rfind('\n'); nl != std::string::npos) line = line.substr(nl + 1);
  auto info = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  // The order of these tests matters: bad JSON gives a discarded value that is no object, and
  // contains comes before [], which would add a missing key.
  if (!info.is_object() || !info.contains("port") || !info["port"].is_number_unsigned() ||
      !info.contains("ca_file") || !info["ca_file"].is_string()) {
    return fail("testserver.py printed no server description: " + r.out);
  }
  port_ = info["port"].get<std::uint16_t>();
  pid_ = info.value("pid", 0);
  ca_file_ = info["ca_file"].get<std::string>();
  domain_ = info.value("domain", std::string("localhost"));
  return true;
}

std::unique_ptr<ProsodyServer> ProsodyServer::start(const ProsodyOptions& options,
                                                    std::string* why_not) {
  auto fail = [&](const std::string& what) -> std::unique_ptr<ProsodyServer> {
    if (why_not) *why_not = what;
    return nullptr;
  };
  // Both programs are checked before anything is created, so a machine without them gets a plain
  // reason and no leftovers.
  if (::access(kProsody, X_OK) != 0) return fail(std::string(kProsody) + " is not installed");
  if (::access(kPython, X_OK) != 0) return fail(std::string(kPython) + " is not installed");

  std::string tmpl = (std::filesystem::temp_directory_path() / "fleetsim-prosody-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl then holds the directory's real name.
  if (::mkdtemp(tmpl.data()) == nullptr)
    return fail(std::string("mkdtemp: ") + std::strerror(errno));
  // From here on, each early return destroys the object and with it the directory.
  std::unique_ptr<ProsodyServer> server(new ProsodyServer(tmpl));

  // Accounts go through a file, not argv: passwords may hold any character.
  nlohmann::json accounts = nlohmann::json::array();
  for (const auto& [user, password] : options.accounts) {
    accounts.push_back({{"username", user}, {"password", password}});
  }
  const std::string accounts_path = server->dir_ + "/accounts.json";
  {
    // The inner block closes the stream, which flushes the accounts before the script opens the
    // file.
    std::ofstream out(accounts_path, std::ios::binary);
    out << accounts.dump();
    if (!out) return fail("cannot write " + accounts_path);
  }

  std::vector<std::string> args{"start", "--dir", server->dir_, "--accounts", accounts_path,
                                "--cert-name", options.cert_name,
                                // Stops the server should this test process die without
                                // running the destructor.
                                "--watch-pid", std::to_string(::getpid())};
  if (!options.require_tls) args.push_back("--no-tls");
  if (options.untrusted_ca) args.push_back("--untrusted-ca");
  if (!options.roster_owner.empty()) {
    args.push_back("--roster-owner");
    args.push_back(options.roster_owner);
  }
  std::string error;
  if (!server->run_script(args, &error)) {
    // The destructor stops whatever did start and removes the directory.
    return fail(error);
  }
  return server;
}

ProsodyServer::~ProsodyServer() {
  // Stopping comes first because it needs the directory; the error_code overload keeps a failed
  // removal from throwing out of the destructor.
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ProsodyServer::stop() {
  // Without server.json no script is run, for instance when start failed before launching it.
  if (!std::filesystem::exists(dir_ + "/server.json")) return;
  run_script({"stop", "--dir", dir_}, nullptr);
  pid_ = 0;
}

bool ProsodyServer::restart() {
  // Saved first because run_script overwrites port_. Clients already set up with the old port
  // depend on it staying the same.
  const std::uint16_t old_port = port_;
  std::string error;
  if (!run_script({"restart", "--dir", dir_}, &error)) {
    pid_ = 0;
    return false;
  }
  return port_ == old_port;
}

}  // namespace fleetsim::testing
