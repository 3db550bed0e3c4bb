// fleetsim-accounts without a server: its command line, the accounts and passwords it makes, the
// file it writes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "services/accounts/accounts_file.hpp"
#include "services/accounts/options.hpp"
#include "services/accounts/runner.hpp"

namespace fs = std::filesystem;
using namespace fleetsim::services;
using namespace fleetsim::services::accounts;

namespace {

// Exercises the account tool step by step without a server: parsing the command line, forming
// names and passwords, building entries, writing them to a file and running over them. Most
// command lines are written as one string and split here at white space, so a test that needs an
// empty value or a blank inside one lists its arguments by hand. The tests that write files share
// a fixture that gives each of them its own temporary directory, and a pair of sample entries.
// Error texts and report lines are compared closely, so rewording one means changing its test as
// well.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(AccountsOptions, GoodCommandLines) {
  // Only the three required options are given, so the remaining expectations pin the defaults.
  ParsedOptions p = parseOptions(words("--host xmpp.example.net --count 3 --out f.json"));
  ASSERT_EQ(p.Error, "");
  EXPECT_EQ(p.Value.Host, "xmpp.example.net");
  EXPECT_EQ(p.Value.Port, 5222);
  EXPECT_EQ(p.Value.Count, 3);
  EXPECT_EQ(p.Value.Prefix, "display");
  EXPECT_EQ(p.Value.First, 1);
  EXPECT_EQ(p.Value.Width, 5);
  EXPECT_EQ(p.Value.PasswordPattern, "");
  EXPECT_EQ(p.Value.Mode, Action::Write);
  EXPECT_EQ(p.Value.Concurrency, 64);
  EXPECT_FALSE(p.Value.Force);

  // The same options in the --name=value form and another order, with several values on their
  // limits: a count of 1000000, a first number of 0, a width of 1 and a concurrency of 10000. The
  // "pattern:" marker is stripped from the password, and both placeholders are kept for later.
  p = parseOptions(
      words("--out=a.json --host=127.0.0.1 --port=5333 --count=1000000 --prefix=d- --first=0 "
            "--width=1 --password=pattern:x{user}y{user} --unregister --concurrency=10000"));
  ASSERT_EQ(p.Error, "");
  EXPECT_EQ(p.Value.Port, 5333);
  EXPECT_EQ(p.Value.Count, 1000000);
  EXPECT_EQ(p.Value.Prefix, "d-");
  EXPECT_EQ(p.Value.First, 0);
  EXPECT_EQ(p.Value.Width, 1);
  EXPECT_EQ(p.Value.PasswordPattern, "x{user}y{user}");
  EXPECT_EQ(p.Value.Mode, Action::Unregister);
  EXPECT_EQ(p.Value.Concurrency, 10000);

  p = parseOptions(words("--host h --count 2 --out f --register --password random --force"));
  EXPECT_NE(p.Error, "");  // --force is for writing only
  // Without --register or --unregister the mode stays Action::Write, which is where --force is
  // allowed.
  p = parseOptions(words("--host h --count 2 --out f --force"));
  ASSERT_EQ(p.Error, "");
  EXPECT_TRUE(p.Value.Force);
  // An empty prefix: the names are the numbers.
  p = parseOptions({"--host", "h", "--count", "1", "--out", "f", "--prefix", ""});
  ASSERT_EQ(p.Error, "");
  EXPECT_EQ(p.Value.Prefix, "");
  // --help needs nothing else.
  p = parseOptions({"--help"});
  ASSERT_EQ(p.Error, "");
  EXPECT_TRUE(p.Value.Help);
}

// One row per mistake, with the complete message expected for it.
TEST(AccountsOptions, BadCommandLinesSayWhatIsWrong) {
  // A valid command line to which rows append one fault. The trailing space separates the two, and
  // the --count already in it is what makes "--count 3" a repeat.
  const std::string base = "--host h --count 2 --out f ";
  // Some rows combine values that are fine alone: --first 999999999999 is allowed, but with
  // --count 2 the second account would need 1000000000000, one past the limit.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"nothing", {}, "--host is required"},
      {"no_host", words("--count 2 --out f"), "--host is required"},
      {"no_count", words("--host h --out f"), "--count is required"},
      {"no_out", words("--host h --count 2"), "--out is required"},
      {"unknown", words(base + "--verbose"), "unknown option \"--verbose\""},
      {"unknown_with_value", words(base + "--user=x"), "unknown option \"--user\""},
      {"single_dash", words(base + "-h"), "unexpected argument \"-h\" (options start with --)"},
      {"positional", words(base + "extra"),
       "unexpected argument \"extra\" (options start with --)"},
      {"bare_dashes", words(base + "--"), "unexpected argument \"--\" (options start with --)"},
      {"missing_value", words("--count 2 --out f --host"), "--host needs a value"},
      {"twice", words(base + "--count 3"), "--count is given twice"},
      {"flag_with_value", words(base + "--register=yes"), "--register takes no value"},
      {"count_zero", words("--host h --count 0 --out f"),
       "--count must be a whole number between 1 and 1000000, not \"0\""},
      {"count_too_big", words("--host h --count 1000001 --out f"),
       "--count must be a whole number between 1 and 1000000, not \"1000001\""},
      {"count_text", words("--host h --count ten --out f"),
       "--count must be a whole number between 1 and 1000000, not \"ten\""},
      {"count_fraction", words("--host h --count 1.5 --out f"),
       "--count must be a whole number between 1 and 1000000, not \"1.5\""},
      {"port_zero", words(base + "--port 0"),
       "--port must be a whole number between 1 and 65535, not \"0\""},
      {"port_too_big", words(base + "--port 65536"),
       "--port must be a whole number between 1 and 65535, not \"65536\""},
      {"first_negative", words(base + "--first -1"),
       "--first must be a whole number between 0 and 999999999999, not \"-1\""},
      {"width_zero", words(base + "--width 0"),
       "--width must be a whole number between 1 and 18, not \"0\""},
      {"width_too_big", words(base + "--width 19"),
       "--width must be a whole number between 1 and 18, not \"19\""},
      {"concurrency_zero", words(base + "--concurrency 0"),
       "--concurrency must be a whole number between 1 and 10000, not \"0\""},
      {"concurrency_too_big", words(base + "--concurrency 10001"),
       "--concurrency must be a whole number between 1 and 10000, not \"10001\""},
      {"numbers_run_out", words("--host h --count 2 --out f --first 999999999999"),
       "--first plus --count goes beyond 999999999999"},
      {"both_actions", words(base + "--register --unregister"),
       "--register and --unregister exclude each other"},
      {"force_with_register", words(base + "--register --force"),
       "--force only applies when the file is written alone: with --register or --unregister an "
       "existing file is "
       "read and never replaced"},
      {"force_with_unregister", words(base + "--unregister --force"),
       "--force only applies when the file is written alone: with --register or --unregister an "
       "existing file is "
       "read and never replaced"},
      {"password_unknown", words(base + "--password secret"),
       "--password must be \"random\" or \"pattern:TEXT\", not \"secret\""},
      {"pattern_without_user", words(base + "--password pattern:same-for-all"),
       "--password pattern:TEXT must contain {user}, or every account would get the same password"},
      {"pattern_empty", words(base + "--password pattern:"),
       "--password pattern:TEXT must contain {user}, or every account would get the same password"},
      {"empty_host", {"--host", "", "--count", "1", "--out", "f"}, "--host must not be empty"},
      {"empty_out", {"--host", "h", "--count", "1", "--out", ""}, "--out must not be empty"},
      {"prefix_with_at", words(base + "--prefix a@b"),
       "--prefix \"a@b\" and --host \"h\" do not make an account address (\"a@b00001@h\"): no "
       "blank, control "
       "character, @, /, ', \", :, < or > in the prefix, and a host name"},
      {"prefix_with_slash", words(base + "--prefix a/b"),
       "--prefix \"a/b\" and --host \"h\" do not make an account address (\"a/b00001@h\"): no "
       "blank, control "
       "character, @, /, ', \", :, < or > in the prefix, and a host name"},
      {"prefix_with_blank",
       {"--host", "h", "--count", "1", "--out", "f", "--prefix", "a b"},
       "--prefix must be printable ASCII without blanks"},
      {"prefix_not_ascii",
       {"--host", "h", "--count", "1", "--out", "f", "--prefix", "\xc3\xa9"},
       "--prefix must be printable ASCII without blanks"},
      {"host_with_slash", words("--host h/x --count 1 --out f"),
       "--prefix \"display\" and --host \"h/x\" do not make an account address "
       "(\"display00001@h/x\"): no blank, "
       "control character, @, /, ', \", :, < or > in the prefix, and a host name"},
  };
  // EXPECT rather than ASSERT, so one wrong message does not hide the rows after it; the row's
  // name identifies it in the output.
  for (const auto& c : cases) EXPECT_EQ(parseOptions(c.args).Error, c.error) << c.name;
}

// The width is a minimum, not a limit. Cutting 123456 to five digits would give "display23456",
// the name that account 23456 already has.
TEST(AccountsNames, ZeroPaddedToTheWidth) {
  EXPECT_EQ(accountName("display", 1, 5), "display00001");
  EXPECT_EQ(accountName("display", 12345, 5), "display12345");
  EXPECT_EQ(accountName("display", 123456, 5), "display123456");  // longer numbers whole
  EXPECT_EQ(accountName("d", 0, 1), "d0");
  EXPECT_EQ(accountName("", 7, 3), "007");
}

// With 64 possible characters, each carries 6 bits, so 24 of them hold 144. A repeat among 2000
// passwords therefore points to a broken generator and not to chance.
TEST(AccountsPasswords, RandomOnesAreUrlSafeAndFresh) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::set<std::string> seen;
  // Collected across all passwords, since a single one of 24 characters cannot show the whole
  // alphabet.
  std::set<char> used;
  for (int i = 0; i < 2000; ++i) {
    const std::string p = randomPassword();
    ASSERT_EQ(p.size(), 24u);
    for (char c : p) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << p;
      used.insert(c);
    }
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // 48,000 characters: each of the 64 shows up unless the bits are mapped wrongly.
  EXPECT_EQ(used.size(), 64u);
}

TEST(AccountsPasswords, PatternReplacesEveryPlaceholder) {
  EXPECT_EQ(patternPassword("{user}", "d1"), "d1");
  EXPECT_EQ(patternPassword("pw-{user}-{user}!", "d1"), "pw-d1-d1!");
  // The search has to get past the unfinished "{use" and find the complete placeholder inside it;
  // the outer braces remain as ordinary text.
  EXPECT_EQ(patternPassword("{use{user}r}", "d1"), "{used1r}");
  // Without its closing brace it is no placeholder and is copied unchanged.
  EXPECT_EQ(patternPassword("{user", "d1"), "{user");
}

// Starting at 9 with width 2 crosses from one digit to two: 9, 10 and 11 become p09, p10 and p11,
// so both padding and counting are covered.
TEST(AccountsFile, EntriesFromTheOptions) {
  ParsedOptions p =
      parseOptions(words("--host xmpp.example.net --port 5333 --count 3 --first 9 --width 2 "
                         "--prefix p --password pattern:s3cret-{user} --out f"));
  ASSERT_EQ(p.Error, "");
  std::vector<ClientCredentials> entries = makeAccounts(p.Value);
  ASSERT_EQ(entries.size(), 3u);
  const char* names[] = {"p09", "p10", "p11"};
  for (std::size_t i = 0; i < 3; ++i) {
    // Jid holds just the name; the host is kept in its own field and not appended with an @.
    EXPECT_EQ(entries[i].Jid, names[i]);
    EXPECT_EQ(entries[i].Credential, std::string("s3cret-") + names[i]);
    EXPECT_EQ(entries[i].Host, "xmpp.example.net");
    EXPECT_EQ(entries[i].Port, 5333);
  }
  // An empty pattern selects random passwords. Two entries that differ show that one is drawn per
  // account and not once for the whole list.
  p.Value.PasswordPattern.clear();
  entries = makeAccounts(p.Value);
  EXPECT_NE(entries[0].Credential, entries[1].Credential);
}

// Gives each test a directory of its own, so a listing shows exactly what the test and the writer
// left there.
class AccountsFileOnDisk : public testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char pattern[] = "/tmp/fleetsim-accounts-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Sorted because directory iteration has no defined order. Tests compare the full list, which
  // exposes a forgotten temporary file whatever it is called.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Binary mode returns the bytes as stored. A file that cannot be opened reads as empty.
  static std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

// The first password contains a quote and a backslash, which JSON must escape, and <&>, which must
// pass through as they are. The ports differ so that mixed-up entries would be noticed.
std::vector<ClientCredentials> sample() {
  ClientCredentials a{"d1", "p\"w\\1<&>", "xmpp.example.net", 5222, 0};
  ClientCredentials b{"d2", "pw2", "xmpp.example.net", 5223, 0};
  return {a, b};
}

TEST_F(AccountsFileOnDisk, WritesWhatTheCredentialsReaderReadsBack) {
  const std::string path = dir_ + "/fleet.json";
  ASSERT_EQ(writeCredentialsFile(path, sample(), false), "");
  // The layout is fixed to the byte: one entry per line, the keys in this order and a final
  // newline. The password p"w\1<&> is stored as p\"w\\1<&>.
  EXPECT_EQ(content(path),
            "[\n"
            "  {\"username\": \"d1\", \"password\": \"p\\\"w\\\\1<&>\", \"host\": "
            "\"xmpp.example.net\", \"port\": 5222, "
            "\"ping\": 0},\n"
            "  {\"username\": \"d2\", \"password\": \"pw2\", \"host\": \"xmpp.example.net\", "
            "\"port\": 5223, "
            "\"ping\": 0}\n"
            "]\n");
  // Reading the file back checks the escaping from the other side: the password has to return in
  // its original form.
  ClientConfigs read = getClientConfigsFromFile(path);
  ASSERT_EQ(read.error, "");
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.entries[0].Credential, "p\"w\\1<&>");
  EXPECT_EQ(read.entries[1].Port, 5223);
  EXPECT_EQ(names(), std::vector<std::string>{"fleet.json"});  // no temporary file left
}

TEST_F(AccountsFileOnDisk, ModeIs0600WhateverTheUmask) {
  // With a umask of 0 nothing is masked out, so the mode seen later is the one the writer chose.
  // The umask belongs to the whole process, so it is restored before the first ASSERT, which could
  // leave the test early.
  const mode_t old = ::umask(0);
  const std::string path = dir_ + "/fleet.json";
  const std::string error = writeCredentialsFile(path, sample(), false);
  ::umask(old);
  ASSERT_EQ(error, "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions along with the setuid, setgid and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AccountsFileOnDisk, NeverOverwritesWithoutReplace) {
  const std::string path = dir_ + "/fleet.json";
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // writer is called.
  std::ofstream(path) << "keep me";
  EXPECT_EQ(writeCredentialsFile(path, sample(), false), path + " exists already");
  EXPECT_EQ(content(path), "keep me");
  // A refused write must not leave a temporary file behind either.
  EXPECT_EQ(names(), std::vector<std::string>{"fleet.json"});
  // Not through a dangling symbolic link either: the name is taken.
  const std::string link = dir_ + "/link.json";
  // A check that follows links would report this name as free, and creating the file through the
  // link would make "elsewhere". The last expectation of this group confirms that it was not made.
  ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), link.c_str()), 0);
  EXPECT_EQ(writeCredentialsFile(link, sample(), false), link + " exists already");
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));

  // The same path and entries as in the refused call; only the replace argument differs.
  ASSERT_EQ(writeCredentialsFile(path, sample(), true), "");
  // rfind with position 0 can match only at the very start, so this is a "starts with" test.
  EXPECT_EQ(content(path).rfind("[\n  {\"username\": \"d1\"", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // the replaced file's mode is not inherited
}

TEST_F(AccountsFileOnDisk, AFailureLeavesNothing) {
  // The parent directories do not exist, so the failure comes at the first step, before anything
  // is written.
  const std::string missing = dir_ + "/no/such/dir/fleet.json";
  const std::string error = writeCredentialsFile(missing, sample(), false);
  // Only the beginning of the message is compared; anything after the system's reason is left
  // open.
  EXPECT_EQ(
      error.rfind("cannot create a file in " + dir_ + "/no/such/dir: no such file or directory", 0),
      0u)
      << error;
  // A directory in the way of the name: written in full, then refused, then removed.
  fs::create_directory(dir_ + "/taken");
  // Replacing is allowed here, so the refusal comes from the directory itself and not from the
  // rule about existing names.
  EXPECT_NE(writeCredentialsFile(dir_ + "/taken", sample(), true), "");
  // Just the directory remains, which shows that the file written for it was removed.
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});
}

// Entries a hand-edited file may hold: each fails with its reason, before
// any connection is made (the hosts here do not resolve).
TEST(AccountsRun, EntriesThatCannotBeTriedFailOnTheirOwn) {
  // In order: an empty name, a blank in the name, an empty password, and a port on either side of
  // the valid range. 65536 also shows that the port is held in more than 16 bits, since it would
  // otherwise wrap to 0 and be reported as 0.
  const std::vector<ClientCredentials> entries = {
      {"", "pw", "nowhere.invalid", 5222, 0},    {"a b", "pw", "nowhere.invalid", 5222, 0},
      {"d1", "", "nowhere.invalid", 5222, 0},    {"d2", "pw", "nowhere.invalid", 0, 0},
      {"d3", "pw", "nowhere.invalid", 65536, 0},
  };
  std::vector<std::string> lines;
  RunSettings settings;
  settings.Mode = Action::Register;
  // Fewer than the five entries, so the run has to carry on past failed ones to reach the last.
  settings.Concurrency = 2;
  // Appends to the same vector in both runs of this test, which is why it is emptied before the
  // second.
  settings.Report = [&](const std::string& line) { lines.push_back(line); };
  RunSummary summary = runAccounts(entries, settings);
  EXPECT_EQ(summary.Failed, 5u);
  EXPECT_EQ(summary.Usable, 0u);
  // An entry rejected for its contents counts as failed, not as left out.
  EXPECT_EQ(summary.NotAttempted, 0u);
  EXPECT_FALSE(summary.ok());
  // Five failures and the totals, hence no progress line in between.
  ASSERT_EQ(lines.size(), 6u);
  // All but the totals line. The comparison also requires the failures to be reported in the order
  // of the entries.
  const std::vector<std::string> failures(lines.begin(), lines.end() - 1);
  EXPECT_EQ(failures,
            (std::vector<std::string>{
                "failed @nowhere.invalid: invalid account address",
                "failed a b@nowhere.invalid: invalid account address",
                "failed d1@nowhere.invalid: empty password",
                "failed d2@nowhere.invalid: invalid port 0 (must be between 1 and 65535)",
                "failed d3@nowhere.invalid: invalid port 65536 (must be between 1 and 65535)",
            }));
  // Elapsed time and rate vary from run to run, so only their form is checked, with one decimal
  // each; the counts are exact.
  EXPECT_TRUE(std::regex_match(
      lines.back(), std::regex(R"(registered 0/5 in \d+\.\d s, \d+\.\d/s, failed 5, existing 0)")))
      << lines.back();

  // Nothing to do: no progress, the totals only, and that is success.
  lines.clear();
  settings.Mode = Action::Unregister;
  summary = runAccounts({}, settings);
  EXPECT_TRUE(summary.ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("unregistered 0/0 in ", 0), 0u) << lines[0];
  // ", failed 0" is 10 characters long. Ending there also shows that the totals for unregistering
  // have no "existing" count, unlike those for registering.
  EXPECT_EQ(lines[0].substr(lines[0].size() - 10), ", failed 0");
}

TEST(AccountsRun, ProgressLine) {
  // The arguments after the action are the number done, the total, the rate and the failures. The
  // rate is rounded to one decimal, so 161.26 becomes 161.3.
  EXPECT_EQ(progressLine(Action::Register, 12, 2000, 161.26, 3),
            "registered 12/2000, 161.3/s, failed 3");
  // A zero rate still prints its decimal, as 0.0.
  EXPECT_EQ(progressLine(Action::Unregister, 0, 5, 0, 0), "unregistered 0/5, 0.0/s, failed 0");
}

}  // namespace
