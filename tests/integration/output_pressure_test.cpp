// The real binary when its output is not read or is flooded: stop signals, fairness, one line per
// log text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_xmpp_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fleetsim::testing::FakeConnection;
using fleetsim::testing::FakeXmppServer;

namespace {

// A fleet process in a directory of its own: stderr goes to a file there,
// stdout to `out_fd`. Killed at the end if it still runs.
class Fleet {
 public:
  Fleet() {
    char pattern[] = "/tmp/fleetsim-output-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) dir_ = pattern;
  }
  ~Fleet() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void write_credentials(const std::string& json) {
    std::ofstream(dir_ + "/input.json", std::ios::binary) << json;
  }

  bool start(std::vector<std::string> env, int out_fd) {
    const int err_fd =
        ::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err_fd < 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out_fd, STDOUT_FILENO);
      ::dup2(err_fd, STDERR_FILENO);
      const int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, STDIN_FILENO);
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(FLEETSIM_BINARY), nullptr};
      ::execve(FLEETSIM_BINARY, argv, envp.data());
      ::_exit(127);
    }
    ::close(err_fd);
    return pid_ > 0;
  }

  std::string log() const {
    std::ifstream in(dir_ + "/stderr", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Whether one of the process's threads sleeps in a write to a pipe.
  bool blocked_on_pipe() const {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::ifstream in(task.path() / "wchan");
      std::string wchan;
      in >> wchan;
      if (wchan.find("pipe_write") != std::string::npos) return true;
    }
    return false;
  }

  void signal(int sig) const { ::kill(pid_, sig); }

  // The wait status once the process has ended, or -1 at the limit.
  int wait_end(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string entry(const std::string& user, std::uint16_t port) {
  return R"({"username":")" + user + R"(","password":"p","host":"127.0.0.1","port":)" +
         std::to_string(port) + "}";
}

// A pipe whose write end is full and whose read end nobody reads.
struct FullPipe {
  int fds[2] = {-1, -1};
  FullPipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);  // the fleet writes to it as to any stdout
  }
  ~FullPipe() {
    for (int fd : fds) ::close(fd);
  }
};

struct StopCase {
  const char* name;
  int sig;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopSignal : public testing::TestWithParam<StopCase> {};

TEST_P(StopSignal, EndsTheProcessWhileStdoutIsNotRead) {
  // The only display's connect fails at once (port 1 refuses), and its
  // notice goes to a full pipe: the output thread is stuck in that write.
  Fleet fleet;
  fleet.write_credentials("[" + entry("d1", 1) + "]");
  FullPipe out;
  ASSERT_TRUE(fleet.start({"COMMAND_REPLY_DELAY=1"}, out.fds[1]));
  ASSERT_TRUE(eventually([&] { return fleet.blocked_on_pipe(); }, 10s)) << "stdout never blocked";
  const auto sent = std::chrono::steady_clock::now();
  fleet.signal(GetParam().sig);
  const int status = fleet.wait_end(15s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  ASSERT_NE(status, -1) << "still running 15 s after the signal";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().sig) << "status " << status;
  std::printf("ended %lld ms after the signal\n", static_cast<long long>(took.count()));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         testing::Values(StopCase{"sigterm", SIGTERM}, StopCase{"sigint", SIGINT},
                                         StopCase{"sighup", SIGHUP}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(TrafficLogFlood, OneServerFillingTheBufferDoesNotStallAnotherDisplay) {
  // Display d1's server sends whitespace without end; nobody reads stdout,
  // so its traffic log fills the buffer. Display d2, on the same event loop,
  // must still answer every command at once.
  constexpr std::size_t kFloodCap = 160u << 20;
  std::atomic<bool> flood_stalled{false}, finished{false};
  std::atomic<std::size_t> flooded{0};
  FakeXmppServer flooding([&](FakeConnection& c) {
    fleetsim::testing::LoginScript script;
    script.tls = false;
    if (!fleetsim::testing::serve_login(c, script)) return;
    const std::string blanks(1u << 20, ' ');
    while (flooded < kFloodCap) {
      const std::size_t n = c.write_within(blanks, 1s);
      flooded += n;
      if (n < blanks.size()) break;
    }
    flood_stalled = true;
    eventually([&] { return finished.load(); }, 30s);
  });
  int answered = 0;
  FakeXmppServer commanding([&](FakeConnection& c) {
    fleetsim::testing::LoginScript script;
    script.tls = false;
    if (!fleetsim::testing::serve_login(c, script)) {
      ADD_FAILURE() << "d2's login failed, " << (flooded >> 20) << " MiB into the flood";
      return;
    }
    if (!eventually([&] { return flood_stalled.load(); }, 90s)) {
      ADD_FAILURE() << "d1 still read after 90 s, " << (flooded >> 20) << " MiB into the flood";
      return;
    }
    for (int i = 0; i < 5; ++i) {
      c.write(
          "<message from='ctl@localhost/x' to='d2@127.0.0.1' type='chat'><body>"
          "{\"commands\":[{\"params\":{\"player_id\":\"P" +
          std::to_string(i) + "\"}}]}</body></message>");
      if (c.read_until("</message>", 5s).empty()) break;
      ++answered;
    }
    finished = true;
  });
  Fleet fleet;
  fleet.write_credentials("[" + entry("d1", flooding.port()) + "," +
                          entry("d2", commanding.port()) + "]");
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_TRUE(fleet.start(
      {"COMMAND_REPLY_DELAY=1", "ALLOW_UNENCRYPTED_LOGIN=true", "EVENT_LOOPS=1"}, out[1]));
  // Generous: under a sanitizer on a busy machine the flood's 64 MiB take far
  // longer than the second or so they take here.
  EXPECT_TRUE(eventually([&] { return finished.load(); }, 120s));
  finished = true;
  EXPECT_TRUE(commanding.wait_done(30s));
  EXPECT_TRUE(flooding.wait_done(30s));
  EXPECT_EQ(answered, 5);
  EXPECT_LT(flooded.load(), kFloodCap) << "the flooding display never stopped reading";
  std::printf("the flooding server wrote %zu MiB before its display stopped reading\n",
              flooded.load() >> 20);
  ::close(out[0]);
  ::close(out[1]);
}

TEST(LogLines, ValuesFromOutsideNeverForgeALine) {
  // A user name and a command body that each carry a line end followed by
  // something that looks like a log line of its own.
  const std::string forged = "\\n2026/01/01 00:00:00 FORGED <admin@localhost> sent online status";
  std::atomic<bool> answered{false};
  FakeXmppServer server([&](FakeConnection& c) {
    fleetsim::testing::LoginScript script;
    script.tls = false;
    if (!fleetsim::testing::serve_login(c, script)) return;
    c.write(
        "<message from='ctl@localhost/x' to='d2@127.0.0.1'><body>{\"commands\":\n[]}\n"
        "2026/01/01 00:00:00 FORGED &lt;admin@localhost&gt; sent online status</body></message>");
    answered = !c.read_until("</message>", 5s).empty();
  });
  Fleet fleet;
  fleet.write_credentials("[" + entry("d1" + forged, 1) + "," + entry("d2", server.port()) + "]");
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_TRUE(fleet.start({"COMMAND_REPLY_DELAY=1", "ALLOW_UNENCRYPTED_LOGIN=true"}, null_fd));
  ::close(null_fd);
  EXPECT_TRUE(eventually([&] { return answered.load(); }, 20s));
  fleet.signal(SIGTERM);  // flushes the log, then ends
  ASSERT_NE(fleet.wait_end(15s), -1);
  ASSERT_TRUE(server.wait_done(10s));

  const std::string log = fleet.log();
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << "a line without its own time stamp: " << line;
    EXPECT_EQ(line.rfind("2026/01/01 00:00:00 FORGED", 0), std::string::npos) << line;
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  const std::string escaped_name =
      "d1\\n2026/01/01 00:00:00 FORGED <admin@localhost> sent online status";
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has("Jid " + escaped_name + "@127.0.0.1")) << log;
  EXPECT_TRUE(has("Unable to initialise client for " + escaped_name + "@127.0.0.1")) << log;
  // The body is written as it came, with its line ends escaped.
  EXPECT_TRUE(
      has("<d2@127.0.0.1> received following message: {\"commands\":\\n[]}\\n"
          "2026/01/01 00:00:00 FORGED <admin@localhost> sent online status"))
      << log;
}

}  // namespace
