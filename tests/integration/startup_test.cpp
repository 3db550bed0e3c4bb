// Start-up of the real binary: fatal settings, bad credentials files, the count of a good one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/case_print.hpp"

namespace fs = std::filesystem;

namespace {

// The ways a run can end read as follows: by itself gives exited with a status, killed after the
// wanted text and its linger time leaves both flags false, and killed because that text never
// came, or because the program did not end within the limit, sets timed_out. A pipe that cannot be
// made returns the defaults.
struct RunResult {
  std::string stderr_text;
  bool exited = false;  // by itself, not killed by us
  int status = -1;      // exit status when exited
  bool timed_out = false;
};

// Runs the binary in `dir` with exactly `env`, reading its stderr until it
// exits or the time limit passes. Once `stop_at` has appeared the binary gets
// `linger` more to end by itself (a good start-up never does), then is killed.
RunResult runBinary(const std::string& dir, const std::vector<std::string>& env,
                    const std::string& stop_at = {},
                    std::chrono::milliseconds linger = std::chrono::milliseconds(300),
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  RunResult run;
  int err_pipe[2];
  // Close-on-exec matters for the end of the read loop: the binary keeps just its stderr copy,
  // which dup2 makes without the flag, and this process closes its own write end. Once the binary
  // is gone no writer is left and read returns 0.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDIN_FILENO);
    // Relative names such as creds.json and input.json are looked up here. A failure ends the
    // child with 127, which the tests cannot mistake for the 1 they expect; _exit skips the test
    // runner's own exit handlers, which the child has inherited.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    // The given list is the whole environment, so settings exported in the runner's shell cannot
    // leak into a case. execve needs a null pointer at the end.
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(FLEETSIM_BINARY), nullptr};
    ::execve(FLEETSIM_BINARY, argv, envp.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool stopping = false;
  bool killed = false;
  for (;;) {
    // Looked for in all the text so far, as the wanted words may be split between two reads. The
    // flag lets the deadline move once; otherwise each pass would push it back and the loop would
    // not end. An empty stop_at would be found at once, hence the test for it.
    if (!stopping && !stop_at.empty() && run.stderr_text.find(stop_at) != std::string::npos) {
      stopping = true;
      deadline = std::chrono::steady_clock::now() + linger;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Reached in both kinds of kill. With stop_at seen this is the normal end of a good start-up,
    // so timed_out is set only if it was not.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      run.timed_out = !stopping;
      break;
    }
    pollfd p{err_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n <= 0) break;  // end of stderr: the process is ending
    run.stderr_text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The process may have exited just before the signal reached it, and its status would then look
  // like a normal exit. Checking killed keeps such a run from counting as one that ended by
  // itself.
  if (!killed && WIFEXITED(status)) {
    run.exited = true;
    run.status = WEXITSTATUS(status);
  }
  return run;
}

// The lines of stderr without their time stamps; each must carry one.
std::vector<std::string> untimed(const std::string& text) {
  // Ten characters of date, a blank, eight of time and another blank: 20 in all, the number cut
  // off below.
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final newline adds no empty line: for "a\nb\n" start goes 0, 2, 4 and stops at the size, 4,
  // with two lines. Empty text gives an empty list.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    // A line under 20 characters is kept whole, because substr throws when the start lies beyond
    // the end.
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    start = end + 1;
  }
  return lines;
}

// Gives each test an empty directory of its own and removes it afterwards; as the binary runs
// there, no file left by another test can be picked up.
class Startup : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/fleetsim-startup-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    // The stream is a temporary and is destroyed at the semicolon, so the file is flushed and
    // closed before the binary is started.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    return dir_ + "/" + name;
  }
  std::string dir_;
};

struct SettingsCase {
  const char* name;
  std::vector<std::string> env;
  std::string line;
};

void PrintTo(const SettingsCase& c, std::ostream* os) {
  std::string env;
  for (const auto& e : c.env) env += (env.empty() ? "" : " ") + e;
  ::fleetsim::testing::print_case(os, c.name, env);
}

const char* const kNotInteger = "cannot be parsed to INTEGER";

// The delay limits follow from nanoseconds in a signed 64-bit integer, which ends at
// 9223372036854775807. 9223372036 seconds still fit and 9223372037 do not; 153722867 minutes are
// 9223372020 seconds and fit, one minute more makes 9223372080 and does not.
std::vector<SettingsCase> settingsCases() {
  const std::string reply = std::string("variable `COMMAND_REPLY_DELAY` ") + kNotInteger;
  const std::string presence = std::string("variable `PRESENCE_STATUS_DELAY` ") + kNotInteger;
  // For the numeric variables, text that cannot be read as a whole number gets the INTEGER line,
  // and a number outside the range gets the line with the bounds. So -3 is parsed and then refused
  // by range, while 9223372036854775808, one more than a signed 64-bit integer holds, already
  // fails to parse.
  std::vector<SettingsCase> base = {
      {"reply_leading_blank", {"COMMAND_REPLY_DELAY= 5"}, reply},
      {"reply_unit_suffix", {"COMMAND_REPLY_DELAY=5s"}, reply},
      {"reply_fraction", {"COMMAND_REPLY_DELAY=1.5"}, reply},
      {"reply_hex", {"COMMAND_REPLY_DELAY=0x10"}, reply},
      {"reply_beyond_int64", {"COMMAND_REPLY_DELAY=9223372036854775808"}, reply},
      {"presence_text", {"PRESENCE_STATUS_DELAY=two"}, presence},
      {"presence_trailing_blank", {"PRESENCE_STATUS_DELAY=2 "}, presence},
      // Read in order: the presence variable is checked before the reply one.
      {"first_bad_variable_wins", {"COMMAND_REPLY_DELAY=x", "PRESENCE_STATUS_DELAY=y"}, presence},
      {"reply_zero",
       {"COMMAND_REPLY_DELAY=0"},
       "variable `COMMAND_REPLY_DELAY` must be between 1 and 9223372036 seconds"},
      {"reply_negative",
       {"COMMAND_REPLY_DELAY=-3"},
       "variable `COMMAND_REPLY_DELAY` must be between 1 and 9223372036 seconds"},
      {"reply_nanoseconds_overflow",
       {"COMMAND_REPLY_DELAY=9223372037"},
       "variable `COMMAND_REPLY_DELAY` must be between 1 and 9223372036 seconds"},
      {"presence_zero",
       {"PRESENCE_STATUS_DELAY=0"},
       "variable `PRESENCE_STATUS_DELAY` must be between 1 and 153722867 minutes"},
      {"presence_overflow",
       {"PRESENCE_STATUS_DELAY=153722868"},
       "variable `PRESENCE_STATUS_DELAY` must be between 1 and 153722867 minutes"},
      {"unencrypted_not_boolean",
       {"ALLOW_UNENCRYPTED_LOGIN=yes"},
       "variable `ALLOW_UNENCRYPTED_LOGIN` cannot be parsed to BOOLEAN"},
      {"subscriptions_yes",
       {"ACCEPT_SUBSCRIPTIONS=yes"},
       "variable `ACCEPT_SUBSCRIPTIONS` cannot be parsed to BOOLEAN"},
      {"subscriptions_capital",
       {"ACCEPT_SUBSCRIPTIONS=TRUE"},
       "variable `ACCEPT_SUBSCRIPTIONS` cannot be parsed to BOOLEAN"},
      {"subscriptions_blank",
       {"ACCEPT_SUBSCRIPTIONS= true"},
       "variable `ACCEPT_SUBSCRIPTIONS` cannot be parsed to BOOLEAN"},
      {"subscriptions_two",
       {"ACCEPT_SUBSCRIPTIONS=2"},
       "variable `ACCEPT_SUBSCRIPTIONS` cannot be parsed to BOOLEAN"},
      {"presence_mode_unknown",
       {"PRESENCE_MODE=chat"},
       "variable `PRESENCE_MODE` must be \"type\" or \"show\""},
      {"shard_count_zero", {"SHARD_COUNT=0"}, "variable `SHARD_COUNT` must be at least 1"},
      {"shard_index_too_big",
       {"SHARD_COUNT=2", "SHARD_INDEX=2"},
       "shard index 2 (SHARD_INDEX or JOB_COMPLETION_INDEX) must be between 0 and 1 for "
       "SHARD_COUNT 2"},
      {"event_loops_zero", {"EVENT_LOOPS=0"}, "variable `EVENT_LOOPS` must be between 1 and 1024"},
      {"event_loops_too_many",
       {"EVENT_LOOPS=1025"},
       "variable `EVENT_LOOPS` must be between 1 and 1024"},
      {"event_loops_text",
       {"EVENT_LOOPS=four"},
       std::string("variable `EVENT_LOOPS` ") + kNotInteger},
      {"event_batch_too_long",
       {"EVENT_BATCH_MS=101"},
       "variable `EVENT_BATCH_MS` must be between 0 and 100 milliseconds"},
      {"event_batch_negative",
       {"EVENT_BATCH_MS=-1"},
       "variable `EVENT_BATCH_MS` must be between 0 and 100 milliseconds"},
      {"stats_interval_zero",
       {"STATS_INTERVAL=0"},
       "variable `STATS_INTERVAL` must be between 1 and 86400 seconds"},
      {"stats_interval_over_a_day",
       {"STATS_INTERVAL=86401"},
       "variable `STATS_INTERVAL` must be between 1 and 86400 seconds"},
      {"stats_interval_negative",
       {"STATS_INTERVAL=-1"},
       "variable `STATS_INTERVAL` must be between 1 and 86400 seconds"},
      {"stats_interval_unit",
       {"STATS_INTERVAL=10s"},
       std::string("variable `STATS_INTERVAL` ") + kNotInteger},
      {"run_seconds_zero",
       {"RUN_SECONDS=0"},
       "variable `RUN_SECONDS` must be between 1 and 31536000 seconds"},
      {"run_seconds_over_a_year",
       {"RUN_SECONDS=31536001"},
       "variable `RUN_SECONDS` must be between 1 and 31536000 seconds"},
      {"run_seconds_fraction",
       {"RUN_SECONDS=1.5"},
       std::string("variable `RUN_SECONDS` ") + kNotInteger},
      {"traffic_log_yes", {"TRAFFIC_LOG=yes"}, "variable `TRAFFIC_LOG` must be \"on\" or \"off\""},
      {"traffic_log_upper_case",
       {"TRAFFIC_LOG=OFF"},
       "variable `TRAFFIC_LOG` must be \"on\" or \"off\""},
      {"traffic_log_boolean",
       {"TRAFFIC_LOG=false"},
       "variable `TRAFFIC_LOG` must be \"on\" or \"off\""},
      {"login_rate_zero",
       {"LOGIN_RATE=0"},
       "variable `LOGIN_RATE` must be between 1 and 100000 attempts per second"},
      {"login_rate_negative",
       {"LOGIN_RATE=-5"},
       "variable `LOGIN_RATE` must be between 1 and 100000 attempts per second"},
      {"login_rate_too_high",
       {"LOGIN_RATE=100001"},
       "variable `LOGIN_RATE` must be between 1 and 100000 attempts per second"},
      {"login_rate_fraction",
       {"LOGIN_RATE=0.5"},
       std::string("variable `LOGIN_RATE` ") + kNotInteger},
      {"login_rate_unit",
       {"LOGIN_RATE=100/s"},
       std::string("variable `LOGIN_RATE` ") + kNotInteger},
      {"reconnect_yes", {"RECONNECT=yes"}, "variable `RECONNECT` cannot be parsed to BOOLEAN"},
      {"reconnect_capital", {"RECONNECT=TRUE"}, "variable `RECONNECT` cannot be parsed to BOOLEAN"},
      {"reconnect_max_delay_zero",
       {"RECONNECT=true", "RECONNECT_MAX_DELAY=0"},
       "variable `RECONNECT_MAX_DELAY` must be between 1 and 86400 seconds"},
      {"reconnect_max_delay_too_long",
       {"RECONNECT=true", "RECONNECT_MAX_DELAY=86401"},
       "variable `RECONNECT_MAX_DELAY` must be between 1 and 86400 seconds"},
      {"reconnect_max_delay_unit",
       {"RECONNECT_MAX_DELAY=60s"},
       std::string("variable `RECONNECT_MAX_DELAY` ") + kNotInteger},
      // A bad cap is refused even while RECONNECT is off: it would bite the
      // day reconnection is switched on.
      {"reconnect_max_delay_without_reconnect",
       {"RECONNECT_MAX_DELAY=-1"},
       "variable `RECONNECT_MAX_DELAY` must be between 1 and 86400 seconds"},
  };
  // Every one is refused at start with the same line, before anything binds.
  const std::string metrics =
      "variable `METRICS_ADDRESS` must be HOST:PORT with PORT between 1 and 65535 (an IPv6 address "
      "in brackets, as "
      "[::1]:9464)";
  // All of these share one expected line, so the table holds just the name and the value. Port 0,
  // which a bind call would take as any free port, is refused too, and 65536 is one past the
  // highest port.
  const std::pair<const char*, const char*> bad_addresses[] = {
      {"metrics_no_port", "127.0.0.1"},
      {"metrics_empty_port", "127.0.0.1:"},
      {"metrics_port_zero", "127.0.0.1:0"},
      {"metrics_port_too_big", "127.0.0.1:65536"},
      {"metrics_port_signed", "127.0.0.1:+9464"},
      {"metrics_port_text", "127.0.0.1:http"},
      {"metrics_no_host", ":9464"},
      {"metrics_ipv6_without_brackets", "::1:9464"},
      {"metrics_brackets_around_ipv4", "[127.0.0.1]:9464"},
      {"metrics_empty_brackets", "[]:9464"},
      {"metrics_blank_in_host", "local host:9464"},
      {"metrics_url", "http://127.0.0.1:9464"},
  };
  std::vector<SettingsCase> cases = std::move(base);
  for (const auto& [name, value] : bad_addresses) {
    cases.push_back({name, {std::string("METRICS_ADDRESS=") + value}, metrics});
  }
  return cases;
}

class FatalSettings : public Startup, public testing::WithParamInterface<SettingsCase> {};

TEST_P(FatalSettings, OneLineAndStatusOne) {
  // No credentials file either: a bad setting must end the process before
  // the credentials step runs.
  const SettingsCase& c = GetParam();
  RunResult r = runBinary(dir_, c.env);
  ASSERT_TRUE(r.exited) << r.stderr_text;
  EXPECT_EQ(r.status, 1);
  // Compares the whole list, so a second line, or a second complaint about another variable, fails
  // the case.
  EXPECT_EQ(untimed(r.stderr_text), std::vector<std::string>{c.line});
}

INSTANTIATE_TEST_SUITE_P(Settings, FatalSettings, testing::ValuesIn(settingsCases()),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

struct FileCase {
  const char* name;
  const char* content;  // nullptr: no file
  const char* error;
};

void PrintTo(const FileCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name, c.content ? c.content : "");
}

// A null content and an empty one are different cases: no file, and a file of zero bytes. In "not
// json" the n could still begin null, so the parser stumbles at the o, column 2. Entries are
// numbered from 0.
const FileCase kBadFiles[] = {
    {"missing", nullptr, "open creds.json: no such file or directory"},
    {"zero_bytes", "",
     "invalid JSON at line 1, column 1: syntax error while parsing value - unexpected end of "
     "input; expected '[', "
     "'{', or a literal"},
    {"not_json", "not json",
     "invalid JSON at line 1, column 2: syntax error while parsing value - invalid literal"},
    {"top_level_object", R"({"username":"d1"})", "top level: expected an array, found an object"},
    {"port_as_string", R"([{"username":"d1","password":"p","host":"127.0.0.1","port":"5222"}])",
     R"(entry 0, key "port": expected an integer, found a string)"},
    {"ping_as_boolean",
     R"([{"username":"d1","password":"p","host":"127.0.0.1","port":5222,"ping":false}])",
     R"(entry 0, key "ping": expected an integer, found a boolean)"},
};

class BadCredentials : public Startup, public testing::WithParamInterface<FileCase> {};

TEST_P(BadCredentials, TerminatingLineAndStatusOne) {
  const FileCase& c = GetParam();
  if (c.content) write("creds.json", c.content);
  RunResult r = runBinary(dir_, {"CREDENTIALS_FILE_LOCATION=creds.json", "COMMAND_REPLY_DELAY=1"});
  ASSERT_TRUE(r.exited) << r.stderr_text;
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = untimed(r.stderr_text);
  ASSERT_FALSE(lines.empty());
  // Other lines may come before, so just the last is compared; the loop then makes sure that none
  // of them reports a count, which would mean that a broken file was accepted.
  EXPECT_EQ(lines.back(),
            std::string("Unable to load credentials from file path creds.json, ERROR : ") +
                c.error + " TERMINATING");
  for (const auto& l : lines)
    EXPECT_EQ(l.find("Client credentials length"), std::string::npos) << l;
}

INSTANTIATE_TEST_SUITE_P(Files, BadCredentials, testing::ValuesIn(kBadFiles),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// With an empty environment the defaults must pass the settings step, so the first thing to fail
// is the missing input.json.
TEST_F(Startup, DefaultLocationIsInputJsonInWorkingDirectory) {
  RunResult r = runBinary(dir_, {});
  ASSERT_TRUE(r.exited) << r.stderr_text;
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(untimed(r.stderr_text).empty());
  EXPECT_EQ(untimed(r.stderr_text).back(),
            "Unable to load credentials from file path input.json, ERROR : open input.json: no "
            "such file or "
            "directory TERMINATING");
}

TEST_F(Startup, SecretsAreNotQuotedInErrors) {
  // A raw tab inside a password makes the file invalid; the error must say
  // where without echoing the password.
  write("input.json", "[{\"username\":\"d1\",\"password\":\"hunter2\tx\"}]");
  RunResult r = runBinary(dir_, {"COMMAND_REPLY_DELAY=1"});
  ASSERT_TRUE(r.exited) << r.stderr_text;
  EXPECT_EQ(r.status, 1);
  // The tab is character 38: the text up to the quote that opens the password takes 30 characters
  // and hunter2 another 7.
  EXPECT_NE(r.stderr_text.find("invalid JSON at line 1, column 38"), std::string::npos)
      << r.stderr_text;
  EXPECT_EQ(r.stderr_text.find("hunter2"), std::string::npos) << r.stderr_text;
}

struct GoodCase {
  const char* name;
  std::string content;
  std::string count_line;
};

void PrintTo(const GoodCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name, c.content);
}

class GoodCredentials : public Startup, public testing::WithParamInterface<GoodCase> {};

// Waits for the count line and then lets the binary run 300 ms longer. The newline in the wanted
// text makes sure the line is complete, so that a count of 3 is not found in one of 30.
TEST_P(GoodCredentials, CountLoggedAndProcessKeepsRunning) {
  const GoodCase& c = GetParam();
  write("input.json", c.content);
  // Port 1 on loopback refuses at once; nothing leaves the machine.
  RunResult r = runBinary(dir_, {"COMMAND_REPLY_DELAY=1"}, c.count_line + "\n");
  EXPECT_FALSE(r.exited) << "status " << r.status << "\n" << r.stderr_text;
  EXPECT_FALSE(r.timed_out) << r.stderr_text;
  const std::vector<std::string> lines = untimed(r.stderr_text);
  ASSERT_FALSE(lines.empty());
  // The count has to be the first thing logged, ahead of any line about connecting.
  EXPECT_EQ(lines.front(), c.count_line);
}

// entries(2) gives d0 and d1 in one array, and entries(0) gives "[]". The number in the user name
// is also the index in the file, from which the pacing cases count.
std::string entries(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += (i ? "," : "") + std::string(R"({"username":"d)") + std::to_string(i) +
           R"(","password":"p","host":"127.0.0.1","port":1,"ping":5})";
  }
  return out + "]";
}

struct PacingCase {
  const char* name;
  std::vector<std::string> env;
  std::vector<std::string> delays;  // the connect tasks' lines, in order of their waits
};

void PrintTo(const PacingCase& c, std::ostream* os) { ::fleetsim::testing::print_case(os, c.name); }

class LoginRatePacing : public Startup, public testing::WithParamInterface<PacingCase> {};

// The first attempts wait for their place in the whole file: a shard takes
// every SHARD_COUNT-th slot, so the shards together keep to the rate.
TEST_P(LoginRatePacing, DelaysFollowTheFileIndex) {
  const PacingCase& c = GetParam();
  write("input.json", entries(6));
  std::vector<std::string> env = c.env;
  env.push_back("COMMAND_REPLY_DELAY=1");
  // The lines can come in another order than the waits, so the longest wait may be logged before
  // others; the linger time gives those the chance to arrive.
  RunResult r = runBinary(dir_, env, c.delays.back() + "\n");
  EXPECT_FALSE(r.exited) << "status " << r.status << "\n" << r.stderr_text;
  EXPECT_FALSE(r.timed_out) << r.stderr_text;
  // The connect tasks' lines come first: presence tasks start only once
  // every first attempt has ended.
  std::vector<std::string> delays;
  for (const auto& line : untimed(r.stderr_text)) {
    // Takes lines that begin with the prefix, and no more than expected, so that later waits
    // logged with the same words are left out.
    if (line.rfind("DELAYING FOR: ", 0) == 0 && delays.size() < c.delays.size())
      delays.push_back(line);
  }
  // Sorted as numbers, after the 14 characters of the prefix; as text, 100000000 would come before
  // 50000000.
  std::sort(delays.begin(), delays.end(), [](const std::string& a, const std::string& b) {
    return std::stoll(a.substr(14)) < std::stoll(b.substr(14));
  });
  EXPECT_EQ(delays, c.delays);
}

// Entry i waits i * 1000000000 / LOGIN_RATE nanoseconds: at 20 per second entry 5 waits 250000000.
// Shard 1 of 2 has entries 1, 3 and 5, so 50, 150 and 250 ms. Shard 0 of 3 has 0 and 3; at 3 per
// second entry 3 waits exactly 1000000000, where a step first rounded to 333333333 would give
// 999999999.
INSTANTIATE_TEST_SUITE_P(
    Settings, LoginRatePacing,
    testing::Values(PacingCase{"whole_file",
                               {"LOGIN_RATE=20"},
                               {"DELAYING FOR: 0", "DELAYING FOR: 50000000",
                                "DELAYING FOR: 100000000", "DELAYING FOR: 150000000",
                                "DELAYING FOR: 200000000", "DELAYING FOR: 250000000"}},
                    PacingCase{"shard_1_of_2",
                               {"LOGIN_RATE=20", "SHARD_COUNT=2", "SHARD_INDEX=1"},
                               {"DELAYING FOR: 50000000", "DELAYING FOR: 150000000",
                                "DELAYING FOR: 250000000"}},
                    PacingCase{"shard_0_of_3",
                               {"LOGIN_RATE=3", "SHARD_COUNT=3", "SHARD_INDEX=0"},
                               {"DELAYING FOR: 0", "DELAYING FOR: 1000000000"}},
                    PacingCase{
                        "with_reconnect",
                        {"LOGIN_RATE=100000", "RECONNECT=true"},
                        {"DELAYING FOR: 0", "DELAYING FOR: 10000", "DELAYING FOR: 20000",
                         "DELAYING FOR: 30000", "DELAYING FOR: 40000", "DELAYING FOR: 50000"}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// An empty list is no error: the process stays up with nothing to do, and a JSON null counts as
// one. The last row shows that keys in another case are accepted and that ping may be left out.
INSTANTIATE_TEST_SUITE_P(
    Files, GoodCredentials,
    testing::Values(GoodCase{"empty_array", "[]", "Client credentials length 0"},
                    GoodCase{"null", "null", "Client credentials length 0"},
                    GoodCase{"three_entries", entries(3), "Client credentials length 3"},
                    GoodCase{"keys_in_other_case",
                             R"([{"USERNAME":"d","Password":"p","HOST":"127.0.0.1","Port":1}])",
                             "Client credentials length 1"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
