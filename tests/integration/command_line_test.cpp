// The real binary's command line, and the run-length and metrics-address paths that need no server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Starts the fleetsim binary as a child process with a chosen argument list and environment, then
// checks what it prints, how it ends and how long it takes. Each test gets its own temporary
// directory, puts input.json there when the case needs one, and passes the directory to run(),
// which blocks until the child has ended. Log text goes through untimed(), so that lines compare
// without their clock times. As run() blocks, the stop-signal test reaches the child from a second
// thread. A child ended by a signal leaves exited false, so tests check that before they read
// status.
struct Outcome {
  std::string out, err;
  bool exited = false;
  int status = -1;
  int signal = 0;
};

// The binary in `dir` with exactly `args` and `env`, both streams read until
// it ends or `limit` passes (then it is killed and `exited` stays false).
Outcome run(const std::string& dir, const std::vector<std::string>& args,
            const std::vector<std::string>& env, std::chrono::milliseconds limit = 20s) {
  Outcome r;
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the original pipe ends out of the new program; the copies dup2 makes on 1 and
  // 2 do not carry the flag and stay open. If a pipe cannot be made, the caller sees exited ==
  // false.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    // The child works in the test's directory, where the credentials file is. execve runs after
    // this, so a relative binary path would be looked up from there too.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv{const_cast<char*>(FLEETSIM_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // This list replaces the environment as a whole: settings in the shell that runs the tests do
    // not reach the child.
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(FLEETSIM_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are closed by now. While it held one, the read end would never report
  // the end of the stream and the loop below would run to the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true, killed = false;
  // Both pipes are drained together, as a child that fills one pipe blocks in write while the
  // parent waits on the other.
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast above cuts to whole milliseconds, so a remainder under 1 ms already counts as time
    // up and poll is never given a negative (endless) timeout.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // poll ignores an entry whose descriptor is -1 and sets its revents to 0, so a stream that has
    // ended is not read again.
    pollfd p[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                   {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    // A timeout or an interrupted poll goes back to the top, where the deadline is checked anew.
    if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      // A writer that closes with nothing left to read may raise POLLHUP without POLLIN; the read
      // then returns 0 and marks the stream as ended.
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that happened to exit just before the SIGKILL still counts as timed out, so the result
  // follows the limit and not the race.
  if (!killed && WIFEXITED(status)) {
    r.exited = true;
    r.status = WEXITSTATUS(status);
  }
  // After a timeout this normally holds SIGKILL, which tells a hung child from one that ended on
  // the signal a test sent.
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// Splits at line feeds. A final line feed adds no empty entry, but an empty line in the middle is
// kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The log lines without their time stamps.
std::vector<std::string> untimed(const std::string& text) {
  // The stamp is 10 characters of date, a space, 8 of time and a space: 20 in all, which is the
  // length cut off below.
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  for (const auto& l : lines(text)) {
    EXPECT_TRUE(std::regex_search(l, stamp)) << l;
    // The check above does not stop the test, so a line shorter than a stamp can get here; it is
    // kept whole, as substr(20) would throw on it.
    out.push_back(l.size() >= 20 ? l.substr(20) : l);
  }
  return out;
}

class CommandLine : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
    // array.
    char pattern[] = "/tmp/fleetsim-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write_credentials(const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before run() starts the child.
    std::ofstream(dir_ + "/input.json") << content;
  }
  std::string dir_;
};

TEST_F(CommandLine, HelpListsEverySettingAndStartsNothing) {
  // A credentials file is present: --help must not start a fleet on it.
  write_credentials(R"([{"username":"d","password":"p","host":"127.0.0.1","port":1}])");
  for (const char* flag : {"--help", "-h"}) {
    Outcome r = run(dir_, {flag}, {"COMMAND_REPLY_DELAY=1"});
    ASSERT_TRUE(r.exited) << flag;
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, "") << flag;
    // rfind with position 0 can match only at the start, which makes it a prefix test; the tests
    // below use it the same way.
    EXPECT_EQ(r.out.rfind("Usage: fleetsim [--help | --version]\n", 0), 0u) << r.out;
    for (const char* setting :
         {"CREDENTIALS_FILE_LOCATION", "PRESENCE_STATUS_DELAY", "COMMAND_REPLY_DELAY",
          "ALLOW_UNENCRYPTED_LOGIN", "PRESENCE_MODE", "SHARD_COUNT", "SHARD_INDEX", "EVENT_LOOPS",
          "EVENT_BATCH_MS", "LOGIN_RATE", "RECONNECT", "RECONNECT_MAX_DELAY",
          "ACCEPT_SUBSCRIPTIONS", "STATS_INTERVAL", "RUN_SECONDS", "METRICS_ADDRESS", "TRAFFIC_LOG",
          "SSL_CERT_FILE,"}) {
      const std::string name = setting;
      // A name must begin a line and be followed by a space. Otherwise RECONNECT would be found
      // inside RECONNECT_MAX_DELAY and its own entry could go missing unnoticed. SSL_CERT_FILE is
      // listed with the comma that follows it in the text, so no space is added.
      const std::string at_line_start = "\n  " + name + (name.back() == ',' ? "" : " ");
      EXPECT_NE(r.out.find(at_line_start), std::string::npos) << setting;
    }
    for (const char* range :
         {"1 to 86400", "1 to 31536000", "1 to 100000", "on|off", "HOST:PORT"}) {
      EXPECT_NE(r.out.find(range), std::string::npos) << range;
    }
  }
}

TEST_F(CommandLine, VersionIsTheProjectVersionAndRevision) {
  // With an empty environment and no credentials file, the version has to be printed without
  // either.
  Outcome r = run(dir_, {"--version"}, {});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(
      std::regex_match(r.out, std::regex(R"(fleetsim \d+\.\d+\.\d+( \(git [0-9a-f]{7,40}\))?\n)")))
      << r.out;
}

TEST_F(CommandLine, AnUnknownArgumentIsRefusedBeforeAnythingIsRead) {
  // A bad setting and no credentials file: neither may be looked at.
  const struct {
    // The pair "--help", "-x" shows that the whole list is checked before a valid flag takes
    // effect.
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--verbose"}, "fleetsim: unknown argument '--verbose' (see --help)\n"},
      {{"input.json"}, "fleetsim: unknown argument 'input.json' (see --help)\n"},
      {{"--help", "-x"}, "fleetsim: unknown argument '-x' (see --help)\n"},
      {{""}, "fleetsim: unknown argument '' (see --help)\n"},
      {{"--version=1"}, "fleetsim: unknown argument '--version=1' (see --help)\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(dir_, c.args, {"COMMAND_REPLY_DELAY=x"});
    ASSERT_TRUE(r.exited) << c.line;
    EXPECT_EQ(r.status, 2) << c.line;
    // Compared in full: a complaint about the bad setting or the absent file would make the text
    // differ.
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CommandLine, RunSecondsEndingDuringStartUpExits3WithTheSummary) {
  // Every display still waits for its delay (up to 59 s) when the run ends.
  std::string entries = "[";
  for (int i = 0; i < 5; ++i) {
    entries += (i ? "," : "") + std::string(R"({"username":"d)") + std::to_string(i) +
               R"(","password":"p","host":"127.0.0.1","port":1})";
  }
  write_credentials(entries + "]");
  const auto began = std::chrono::steady_clock::now();
  Outcome r = run(dir_, {}, {"COMMAND_REPLY_DELAY=60", "RUN_SECONDS=1"});
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 3);
  // Far below the longest delay, so a run that waited for its displays to start would normally
  // miss it.
  EXPECT_LT(took, 10s);
  const std::vector<std::string> log = untimed(r.err);
  ASSERT_FALSE(log.empty());
  // One digit is enough for connecting and failed, as their sum is 5. The line must match from end
  // to end and be the last one logged.
  const std::regex summary(
      R"(summary: displays=5 online=0 connecting=(\d) failed=(\d) lost=0 presences=0 presence_errors=0 )"
      R"(commands=0 replies=0 reply_errors=0 reconnects=0 elapsed_s=1 login_p50_ms=0 login_p99_ms=0)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log.back(), m, summary)) << log.back();
  // A display whose delay happened to be 0 has failed (port 1 refuses); the rest still wait.
  EXPECT_EQ(std::stoi(m[1]) + std::stoi(m[2]), 5);
  // At least one display must still be waiting, or the run would not have ended during start-up.
  EXPECT_GE(std::stoi(m[1]), 1);
}

TEST_F(CommandLine, RunSecondsEndsAFleetThatKeepsReconnecting) {
  // Port 1 refuses at once: every attempt fails for a transient reason, and
  // the displays go on trying until the run ends.
  std::string entries = "[";
  for (int i = 0; i < 3; ++i) {
    entries += (i ? "," : "") + std::string(R"({"username":"d)") + std::to_string(i) +
               R"(","password":"p","host":"127.0.0.1","port":1})";
  }
  write_credentials(entries + "]");
  const auto began = std::chrono::steady_clock::now();
  Outcome r =
      run(dir_, {},
          {"COMMAND_REPLY_DELAY=1", "RUN_SECONDS=3", "RECONNECT=true", "RECONNECT_MAX_DELAY=1"});
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 3);
  EXPECT_LT(took, 15s);
  const std::vector<std::string> log = untimed(r.err);
  ASSERT_FALSE(log.empty());
  // The groups are connecting, failed, presence_errors and reconnects. They take several digits,
  // because attempts are counted here and can outnumber the three displays.
  const std::regex summary(
      R"(summary: displays=3 online=0 connecting=(\d+) failed=(\d+) lost=0 presences=0 presence_errors=(\d+) )"
      R"(commands=0 replies=0 reply_errors=0 reconnects=(\d+) elapsed_s=3 login_p50_ms=0 login_p99_ms=0)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log.back(), m, summary)) << log.back();
  const int reconnects = std::stoi(m[4]);
  int lines = 0;
  for (const auto& line : log)
    lines += line.find("> reconnecting in ") != std::string::npos ? 1 : 0;
  // The summary's counter has to agree with the announcements in the log, one line for each
  // reconnection.
  EXPECT_EQ(reconnects, lines);
  EXPECT_GE(reconnects, 3);  // each display tried again within its first second
  // Every attempt made has failed or is still under way (a display closed in
  // its back-off is neither).
  EXPECT_LE(std::stoi(m[1]) + std::stoi(m[2]), 3 + reconnects);
  // The first attempt of each of the three displays is refused, so three failures are the least
  // there can be.
  EXPECT_GE(std::stoi(m[2]), 3);
}

TEST_F(CommandLine, RunSecondsWithAnEmptyFleetExits0) {
  write_credentials("[]");
  Outcome r = run(dir_, {}, {"RUN_SECONDS=1", "STATS_INTERVAL=1"});
  ASSERT_TRUE(r.exited) << r.err;
  // With no display to bring online the run counts as a success, unlike the status 3 of the two
  // tests above.
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> log = untimed(r.err);
  // Besides the summary there must be at least one earlier line.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.back(),
            "summary: displays=0 online=0 connecting=0 failed=0 lost=0 presences=0 "
            "presence_errors=0 commands=0 "
            "replies=0 reply_errors=0 reconnects=0 elapsed_s=1 login_p50_ms=0 login_p99_ms=0");
}

TEST_F(CommandLine, AStopSignalWritesTheSummaryWhenOneIsDueAndNotOtherwise) {
  write_credentials("[]");
  const struct {
    int sig;
    // Whether this setting makes a summary due at the end: a statistics interval or a run length
    // does, an empty metrics address or a traffic log switched off does not.
    bool due;
    const char* setting;
  } cases[] = {
      {SIGTERM, true, "STATS_INTERVAL=3600"}, {SIGINT, true, "RUN_SECONDS=3600"},
      {SIGHUP, true, "STATS_INTERVAL=5"},     {SIGTERM, false, "METRICS_ADDRESS="},
      {SIGINT, false, "TRAFFIC_LOG=off"},
  };
  for (const auto& c : cases) {
    // The child is started by `run` on this thread; a helper thread finds it
    // by its parent and signals it once it is past start-up.
    const pid_t self = ::getpid();
    const int sig = c.sig;
    std::thread stopper([self, sig] {
      // 400 rounds of 25 ms search for about 10 s, less than the 15 s that run() allows the child.
      for (int i = 0; i < 400; ++i) {
        std::this_thread::sleep_for(25ms);
        for (const auto& entry : fs::directory_iterator("/proc")) {
          std::ifstream stat(entry.path() / "stat");
          std::string pid, comm, state;
          int ppid = 0;
          // Entries of /proc that are no process, or whose process has just gone, fail to parse
          // and are skipped.
          if (!(stat >> pid >> comm >> state >> ppid)) continue;
          // Between fork and execve the child still bears the test program's name; the name check
          // holds the signal back until the binary itself is running.
          if (ppid == self && comm == "(fleetsim)") {
            std::this_thread::sleep_for(300ms);
            ::kill(std::stoi(pid), sig);
            return;
          }
        }
      }
    });
    Outcome r = run(dir_, {}, {"COMMAND_REPLY_DELAY=1", c.setting}, 15s);
    // Joined before the assertions: a fatal one returns from the test, and destroying a thread
    // that is still joinable ends the whole test program.
    stopper.join();
    // The process must die of the signal itself, also when it writes a summary first, so that its
    // parent sees the true cause.
    EXPECT_EQ(r.signal, c.sig) << c.setting << "\n" << r.err;
    const std::vector<std::string> log = untimed(r.err);
    ASSERT_FALSE(log.empty()) << c.setting;
    EXPECT_EQ(log.back().rfind("summary: displays=0 ", 0) == 0, c.due)
        << c.setting << ": " << log.back();
  }
}

TEST_F(CommandLine, AMetricsPortInUseEndsTheProcessAtStart) {
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address lets the kernel pick a free port; getsockname below reads back
  // which one it was.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // A credentials file that would log in at once: nothing of it may start.
  write_credentials(R"([{"username":"d","password":"p","host":"127.0.0.1","port":1}])");
  Outcome r = run(dir_, {}, {"COMMAND_REPLY_DELAY=1", "METRICS_ADDRESS=" + address});
  ::close(taken);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 1);
  // The whole log is this one line, so nothing about the display was logged before the process
  // gave up.
  EXPECT_EQ(untimed(r.err),
            std::vector<std::string>{"METRICS_ADDRESS " + address + ": Address already in use"});
  EXPECT_EQ(r.out, "");

  // The top-level name .invalid is reserved and does not resolve, so this fails in the name lookup
  // and not in the bind.
  Outcome unknown =
      run(dir_, {}, {"COMMAND_REPLY_DELAY=1", "METRICS_ADDRESS=no-such-host.invalid:9464"});
  ASSERT_TRUE(unknown.exited) << unknown.err;
  EXPECT_EQ(unknown.status, 1);
  const std::vector<std::string> log = untimed(unknown.err);
  ASSERT_EQ(log.size(), 1u) << unknown.err;
  // Only the start is compared, as the resolver's own message differs between systems.
  EXPECT_EQ(log[0].rfind("METRICS_ADDRESS no-such-host.invalid:9464: ", 0), 0u) << log[0];
}

}  // namespace
