// Tests of the credentials file reader and its load step.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/xmppService/credentials.hpp"
#include "support/case_print.hpp"
#include "support/logger.hpp"

namespace fs = std::filesystem;
using fleetsim::services::ClientCredentials;
using fleetsim::services::getClientConfigsFromFile;
using fleetsim::services::loadClientCredentials;

namespace {

std::string render(const std::vector<ClientCredentials>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += "{" + e.Jid + " " + e.Credential + " " + e.Host + " " + std::to_string(e.Port) + " " +
           std::to_string(e.Ping) + "}";
  }
  return out;
}

// A scratch directory of the test, removed afterwards.
class CredentialsFile : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/fleetsim-credentials-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

struct FileCase {
  const char* name;
  const char* content;
  const char* entries;  // rendered "{user password host port ping}..."
  const char* error;
};

void PrintTo(const FileCase& c, std::ostream* os) {
  ::fleetsim::testing::print_case(os, c.name, c.content);
}

const FileCase kFiles[] = {
    {"two_entries",
     R"([{"username":"d1","password":"p1","host":"xmpp.example","port":5222,"ping":30},
         {"username":"d2","password":"p2","host":"10.0.0.1","port":5223}])",
     "{d1 p1 xmpp.example 5222 30}{d2 p2 10.0.0.1 5223 0}", ""},
    {"empty_array", "[]", "", ""},
    {"null_is_empty_list", "null", "", ""},
    {"null_with_white_space", " \n null \n", "", ""},
    {"keys_in_capitals", R"([{"USERNAME":"u","PASSWORD":"p","HOST":"h","PORT":1,"PING":2}])", "{u p h 1 2}", ""},
    {"keys_capitalised", R"([{"Username":"u","Password":"p","Host":"h","Port":1,"Ping":2}])", "{u p h 1 2}", ""},
    {"unknown_keys_and_nulls", R"([{"username":"u","resource":"r","host":null,"port":null}])", "{u   0 0}", ""},
    {"order_of_file_kept", R"([{"username":"c"},{"username":"a"},{"username":"b"}])",
     "{c   0 0}{a   0 0}{b   0 0}", ""},
    {"duplicates_kept", R"([{"username":"a"},{"username":"a"}])", "{a   0 0}{a   0 0}", ""},
    {"later_duplicate_key_wins", R"([{"port":1,"Port":2}])", "{   2 0}", ""},
    {"port_out_of_tcp_range_passes", R"([{"port":70000},{"port":-1}])", "{   70000 0}{   -1 0}", ""},
    {"utf8_bom_skipped", "\xEF\xBB\xBF[]", "", ""},

    {"zero_bytes", "", "",
     "invalid JSON at line 1, column 1: syntax error while parsing value - unexpected end of input; "
     "expected '[', '{', or a literal"},
    {"not_json", "username=d1\n", "", "invalid JSON at line 1, column 1: syntax error while parsing value - invalid literal"},
    {"truncated", R"([{"username":"d1")", "",
     "invalid JSON at line 1, column 18: syntax error while parsing object - unexpected end of input; "
     "expected '}'"},
    {"top_level_object", R"({"username":"d1"})", "", "top level: expected an array, found an object"},
    {"port_as_string", R"([{"username":"d1","port":5222},{"username":"d2","port":"5222"}])", "",
     R"(entry 1, key "port": expected an integer, found a string)"},
    {"ping_as_boolean", R"([{"username":"d1","ping":true}])", "", R"(entry 0, key "ping": expected an integer, found a boolean)"},
    {"port_with_fraction", R"([{"port":5222.0}])", "",
     R"(entry 0, key "port": 5222.0 is not an integer (written with a fraction or an exponent))"},
    {"password_as_number", R"([{"password":123456}])", "", R"(entry 0, key "password": expected a string, found a number)"},
    {"entry_not_object", R"([{"username":"d1"},"d2"])", "", "entry 1: expected an object, found a string"},
};

class CredentialsFileCases : public CredentialsFile, public testing::WithParamInterface<FileCase> {};

TEST_P(CredentialsFileCases, Decode) {
  const FileCase& c = GetParam();
  auto result = getClientConfigsFromFile(write("credentials.json", c.content));
  EXPECT_EQ(render(result.entries), c.entries);
  EXPECT_EQ(result.error, c.error);
}

INSTANTIATE_TEST_SUITE_P(Files, CredentialsFileCases, testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CredentialsFile, OpenAndReadFailuresGiveTheSystemReason) {
  write("plain", "[]");
  const std::string missing = dir_ + "/missing.json";
  const std::string directory = dir_;
  const std::string under_file = dir_ + "/plain/x.json";
  EXPECT_EQ(getClientConfigsFromFile(missing).error, "open " + missing + ": no such file or directory");
  EXPECT_EQ(getClientConfigsFromFile(directory).error, "read " + directory + ": is a directory");
  EXPECT_EQ(getClientConfigsFromFile(under_file).error, "open " + under_file + ": not a directory");
}

TEST_F(CredentialsFile, RelativePathIsRelativeToWorkingDirectory) {
  write("input.json", R"([{"username":"here"}])");
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  auto result = getClientConfigsFromFile("input.json");
  fs::current_path(before);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(render(result.entries), "{here   0 0}");
}

std::size_t openDescriptors() {
  std::size_t n = 0;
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
  ASSERT_GT(content.size(), 200000u);
  auto result = getClientConfigsFromFile(write("big.json", content));
  ASSERT_EQ(result.error, "");
  ASSERT_EQ(result.entries.size(), 5000u);
  EXPECT_EQ(result.entries.back().Jid, "display4999");
}

TEST_F(CredentialsFile, LoadStepLogsTheCount) {
  const std::string path = write("input.json", R"([{"username":"a"},{"username":"b"},{"username":"c"}])");
  std::vector<std::string> lines;
  fleetsim::support::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  auto entries = loadClientCredentials(path);
  fleetsim::support::set_log_sink({});
  EXPECT_EQ(entries.size(), 3u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "Client credentials length 3\n");
}

TEST_F(CredentialsFile, LoadStepEndsTheProcessOnError) {
  const std::string path = write("input.json", R"([{"port":"5222"}])");
  EXPECT_EXIT(loadClientCredentials(path), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "Unable to load credentials from file path " +
                  path + R"(, ERROR : entry 0, key "port": expected an integer, found a string TERMINATING)");
}

}  // namespace
