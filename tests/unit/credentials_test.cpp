// Tests of the credentials file reader and its load step.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "services/xmppService/credentials.hpp"
#include "support/case_print.hpp"
#include "support/logger.hpp"

namespace fs = std::filesystem;
using fleetsim::services::ClientCredentials;
using fleetsim::services::getClientConfigsFromFile;
using fleetsim::services::loadClientCredentials;

namespace {

// Feeds files, pipes and devices to the credentials reader and compares the decoded entries and
// the error text. The fixture supplies a scratch directory, a table drives the decoding cases, and
// render flattens entries into one string so that a single comparison covers every field. Further
// tests cover system errors, open descriptors, the size limit and input without a size. The last
// group runs loadClientCredentials, which logs a count on success but ends the process on an
// error, so its failures are tested in a child process.
std::string render(const std::vector<ClientCredentials>& entries) {
  std::string out;
  for (const auto& e : entries) {
    // Fields are joined by single spaces even when empty, so an entry with only the user name "u"
    // renders as "{u   0 0}", with three spaces before the port.
    out += "{" + e.Jid + " " + e.Credential + " " + e.Host + " " + std::to_string(e.Port) + " " +
           std::to_string(e.Ping) + "}";
  }
  return out;
}

// A scratch directory of the test, removed afterwards.
class CredentialsFile : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place with the name it picked.
    char pattern[] = "/tmp/fleetsim-credentials-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller gets the path. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

struct FileCase {
  const char* name;
  const char* content;
  // Empty both for a valid empty list and for a failed decode; the error field tells the two
  // apart.
  const char* entries;  // rendered "{user password host port ping}..."
  const char* error;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter in place
// of a dump of its bytes.
void PrintTo(const FileCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name, c.content);
}

// Keys match in any letter case, so "Port" repeats "port" and {"port":1,"Port":2} gives 2. Entries
// are counted from 0 in errors, and one bad entry discards the whole list: in port_as_string the
// good entry 0 is not returned either.
const FileCase kFiles[] = {
    {"two_entries",
     R"([{"username":"d1","password":"p1","host":"xmpp.example","port":5222,"ping":30},
         {"username":"d2","password":"p2","host":"10.0.0.1","port":5223}])",
     "{d1 p1 xmpp.example 5222 30}{d2 p2 10.0.0.1 5223 0}", ""},
    {"empty_array", "[]", "", ""},
    {"null_is_empty_list", "null", "", ""},
    {"null_with_white_space", " \n null \n", "", ""},
    {"keys_in_capitals", R"([{"USERNAME":"u","PASSWORD":"p","HOST":"h","PORT":1,"PING":2}])",
     "{u p h 1 2}", ""},
    {"keys_capitalised", R"([{"Username":"u","Password":"p","Host":"h","Port":1,"Ping":2}])",
     "{u p h 1 2}", ""},
    {"unknown_keys_and_nulls", R"([{"username":"u","resource":"r","host":null,"port":null}])",
     "{u   0 0}", ""},
    {"order_of_file_kept", R"([{"username":"c"},{"username":"a"},{"username":"b"}])",
     "{c   0 0}{a   0 0}{b   0 0}", ""},
    {"duplicates_kept", R"([{"username":"a"},{"username":"a"}])", "{a   0 0}{a   0 0}", ""},
    {"later_duplicate_key_wins", R"([{"port":1,"Port":2}])", "{   2 0}", ""},
    {"port_out_of_tcp_range_passes", R"([{"port":70000},{"port":-1}])", "{   70000 0}{   -1 0}",
     ""},
    {"utf8_bom_skipped", "\xEF\xBB\xBF[]", "", ""},
    // Valid JSON that once ended the process: an escaped lone surrogate in a
    // user name is U+FFFD, a number beyond a double under an unknown key is
    // skipped, and under a known integer key it is the wrong kind of number.
    {"lone_surrogate_in_user_name", R"([{"username":"d\ud800","port":5222}])",
     "{d\xEF\xBF\xBD   5222 0}", ""},
    {"huge_number_under_unknown_key", R"([{"username":"d1","extra":[1e400,-2E+999]}])",
     "{d1   0 0}", ""},
    {"huge_number_as_port", R"([{"username":"d1","port":1e400}])", "",
     R"(entry 0, key "port": 1e400 is not an integer (written with a fraction or an exponent))"},

    {"zero_bytes", "", "",
     "invalid JSON at line 1, column 1: syntax error while parsing value - unexpected end of "
     "input; "
     "expected '[', '{', or a literal"},
    {"not_json", "username=d1\n", "",
     "invalid JSON at line 1, column 1: syntax error while parsing value - invalid literal"},
    {"truncated", R"([{"username":"d1")", "",
     "invalid JSON at line 1, column 18: syntax error while parsing object - unexpected end of "
     "input; "
     "expected '}'"},
    {"top_level_object", R"({"username":"d1"})", "",
     "top level: expected an array, found an object"},
    {"port_as_string", R"([{"username":"d1","port":5222},{"username":"d2","port":"5222"}])", "",
     R"(entry 1, key "port": expected an integer, found a string)"},
    {"ping_as_boolean", R"([{"username":"d1","ping":true}])", "",
     R"(entry 0, key "ping": expected an integer, found a boolean)"},
    {"port_with_fraction", R"([{"port":5222.0}])", "",
     R"(entry 0, key "port": 5222.0 is not an integer (written with a fraction or an exponent))"},
    {"password_as_number", R"([{"password":123456}])", "",
     R"(entry 0, key "password": expected a string, found a number)"},
    {"entry_not_object", R"([{"username":"d1"},"d2"])", "",
     "entry 1: expected an object, found a string"},
};

class CredentialsFileCases : public CredentialsFile,
                             public testing::WithParamInterface<FileCase> {};

TEST_P(CredentialsFileCases, Decode) {
  const FileCase& c = GetParam();
  auto result = getClientConfigsFromFile(write("credentials.json", c.content));
  // Entries and error are both compared in every case, so a failed decode must return no partial
  // list and a good one no error text.
  EXPECT_EQ(render(result.entries), c.entries);
  EXPECT_EQ(result.error, c.error);
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Files, CredentialsFileCases, testing::ValuesIn(kFiles),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(CredentialsFile, OpenAndReadFailuresGiveTheSystemReason) {
  write("plain", "[]");
  const std::string missing = dir_ + "/missing.json";
  const std::string directory = dir_;
  const std::string under_file = dir_ + "/plain/x.json";
  EXPECT_EQ(getClientConfigsFromFile(missing).error,
            "open " + missing + ": no such file or directory");
  // A directory can be opened for reading and fails only at the first read, hence "read" here and
  // "open" for the other two paths.
  EXPECT_EQ(getClientConfigsFromFile(directory).error, "read " + directory + ": is a directory");
  EXPECT_EQ(getClientConfigsFromFile(under_file).error, "open " + under_file + ": not a directory");
}

TEST_F(CredentialsFile, RelativePathIsRelativeToWorkingDirectory) {
  write("input.json", R"([{"username":"here"}])");
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the call,
  // before any check.
  fs::current_path(dir_);
  auto result = getClientConfigsFromFile("input.json");
  fs::current_path(before);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(render(result.entries), "{here   0 0}");
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  // The iterator holds a descriptor of its own while it lists the directory. It is counted in
  // every call, so it cancels out when two counts are compared.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST_F(CredentialsFile, ClosedOnEveryPath) {
  const std::string good = write("good.json", R"([{"username":"a"}])");
  const std::string bad = write("bad.json", R"([{"port":"1"}])");
  const std::string broken = write("broken.json", "[");
  const std::size_t before = openDescriptors();
  for (int i = 0; i < 20; ++i) {
    // One path for each way out: success, wrong type, broken JSON, failed read, failed open.
    // Twenty rounds turn a single leaked descriptor into a clear difference.
    for (const std::string& path : {good, bad, broken, dir_, dir_ + "/missing"}) {
      getClientConfigsFromFile(path);
    }
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(CredentialsFile, LargeFileReadWhole) {
  // Larger than one read, so the reader must loop.
  std::string content = "[";
  for (int i = 0; i < 5000; ++i) {
    content += (i ? "," : "") + std::string(R"({"username":"display)") + std::to_string(i) +
               R"(","password":"secret","host":"xmpp.example","port":5222,"ping":0})";
  }
  content += "]";
  // Guards the test itself: if the entries were made shorter, the file might fit into one read and
  // the loop would go untested.
  ASSERT_GT(content.size(), 200000u);
  auto result = getClientConfigsFromFile(write("big.json", content));
  ASSERT_EQ(result.error, "");
  ASSERT_EQ(result.entries.size(), 5000u);
  EXPECT_EQ(result.entries.back().Jid, "display4999");
}

TEST_F(CredentialsFile, FileOverTheLimitIsRefusedUnread) {
  // Sparse: over the limit on disk in size, nothing in blocks; the size
  // alone refuses it.
  const std::string path = write("huge.json", "");
  // truncate extends the empty file to one byte over the limit, the smallest size that exceeds it.
  ASSERT_EQ(
      ::truncate(path.c_str(), static_cast<off_t>(fleetsim::services::kMaxCredentialsFileSize) + 1),
      0);
  auto result = getClientConfigsFromFile(path);
  EXPECT_EQ(result.error, "read " + path + ": file is larger than 256 MiB");
  EXPECT_TRUE(result.entries.empty());
}

TEST_F(CredentialsFile, EndlessDeviceEndsAtTheLimit) {
  // No size to check: read up to the limit, then refused.
  auto result = getClientConfigsFromFile("/dev/zero");
  EXPECT_EQ(result.error, "read /dev/zero: file is larger than 256 MiB");
  EXPECT_TRUE(result.entries.empty());
}

TEST_F(CredentialsFile, PipeIsReadToItsEnd) {
  // A FIFO has no size either; a short one is read whole like a file.
  const std::string path = dir_ + "/fifo.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Opening a FIFO blocks until its other end is opened too, so the writer needs a thread of its
  // own. Its temporary stream closes at the end of the statement, and that close is the end of
  // file the reader waits for.
  std::thread writer(
      [&path] { std::ofstream(path, std::ios::binary) << R"([{"username":"through a pipe"}])"; });
  auto result = getClientConfigsFromFile(path);
  writer.join();
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(render(result.entries), "{through a pipe   0 0}");
}

TEST_F(CredentialsFile, LoadStepEndsTheProcessOnAnEndlessFile) {
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run, and
  // matches the child's stderr against the pattern, which starts with a date and time.
  EXPECT_EXIT(loadClientCredentials("/dev/zero"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "Unable to load credentials from file path /dev/zero, ERROR : read /dev/zero: file "
              "is larger than "
              "256 MiB TERMINATING");
}

TEST_F(CredentialsFile, OutOfMemoryEndsTheProcessTheDocumentedWay) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit this test could set";
#else
  // In the death test's child: an address-space limit far below what the
  // reader needs for /dev/zero's 256 MiB, so an allocation fails.
  auto run = [] {
    struct rlimit limit {};
    std::ifstream status("/proc/self/status");
    std::string line;
    long vm_kib = 0;
    while (std::getline(status, line)) {
      // The line gives the size in kB; stol skips the blanks before the number and stops at the
      // unit.
      if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stol(line.substr(7));
    }
    // The present size plus 64 MiB, turned into bytes: at 100000 KiB the limit is (100000 + 65536)
    // * 1024 = 169508864. Being relative, it leaves the child room to run however large the test
    // binary is.
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(vm_kib + 64 * 1024) * 1024;
    // Code 3 differs from the expected 1, so a limit that could not be set fails the test instead
    // of passing for the error under test.
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
    loadClientCredentials("/dev/zero");
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(1),
              "Unable to load credentials from file path /dev/zero, ERROR : read /dev/zero: out of "
              "memory while "
              "reading or decoding the file TERMINATING");
#endif
}

TEST_F(CredentialsFile, LoadStepLogsTheCount) {
  const std::string path =
      write("input.json", R"([{"username":"a"},{"username":"b"},{"username":"c"}])");
  std::vector<std::string> lines;
  // Each line is copied into a string, as the view need not stay valid after the call.
  fleetsim::support::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  auto entries = loadClientCredentials(path);
  // The sink refers to the local vector, so it has to be replaced before the test returns.
  fleetsim::support::set_log_sink({});
  EXPECT_EQ(entries.size(), 3u);
  ASSERT_EQ(lines.size(), 1u);
  // Skips the time stamp: "YYYY/MM/DD HH:MM:SS " is 10 + 1 + 8 + 1 = 20 characters.
  EXPECT_EQ(lines[0].substr(20), "Client credentials length 3\n");
}

TEST_F(CredentialsFile, LoadStepEndsTheProcessOnError) {
  const std::string path = write("input.json", R"([{"port":"5222"}])");
  // The path becomes part of the regular expression, where the dot in "input.json" matches any
  // character, itself included.
  EXPECT_EXIT(
      loadClientCredentials(path), testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "Unable to load credentials from file path " +
          path +
          R"(, ERROR : entry 0, key "port": expected an integer, found a string TERMINATING)");
}

}  // namespace
