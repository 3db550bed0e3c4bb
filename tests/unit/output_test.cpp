// Standard output is written by a thread of its own: a slow reader does not
// hold up the writers, and nothing written is lost or torn.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/logger.hpp"

namespace fleetsim::support {
namespace {

std::string block_for(int i) {
  std::string b = "SEND:\n<message id=\"" + std::to_string(i) + "\">";
  b.resize(4096 - 3, 'x');
  return b + "\n\n";
}

// Runs `child` in a process of its own whose standard output is the write
// end of `data`, so that no thread of this test process is inherited
// half-way, and ends it with status 0; the caller keeps the read end.
template <class Child>
pid_t fork_writer(int data[2], Child child) {
  pid_t pid = fork();
  if (pid == 0) {
    dup2(data[1], STDOUT_FILENO);
    close(data[0]);
    close(data[1]);
    child();
    _exit(0);
  }
  close(data[1]);
  return pid;
}

void expect_clean_exit(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Output, AReaderThatDoesNotReadHoldsUpNoWriterAndLosesNothing) {
  constexpr int kBlocks = 1024;  // 4 MiB, far beyond a pipe's 64 KiB
  int data[2], done[2];
  ASSERT_EQ(pipe(data), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork_writer(data, [&] {
    for (int i = 0; i < kBlocks; ++i) write_stdout(block_for(i));
    [[maybe_unused]] ssize_t n = write(done[1], "d", 1);  // every write returned
    flush_output();
  });
  ASSERT_GE(child, 0);
  close(done[1]);

  // Nothing of the data has been read yet: the writes must still all return.
  pollfd p{done[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 20000), 1) << "write_stdout waited for the reader";

  std::string got;
  char buf[65536];
  for (ssize_t n; (n = read(data[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  expect_clean_exit(child);
  std::string expected;
  for (int i = 0; i < kBlocks; ++i) expected += block_for(i);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "blocks lost, torn or reordered";
  close(data[0]);
  close(done[0]);
}

// Blocks written after the output thread has gone back to sleep wake it:
// each reaches the stream on its own, without a flush, whatever the pauses
// between them (within a gather, just after one, long after).
TEST(Output, BlocksAfterAPauseReachTheStreamWithoutAFlush) {
  const std::vector<int> pauses_ms = {0, 1, 3, 7, 30, 0, 0, 60, 2};
  int data[2], go_on[2];
  ASSERT_EQ(pipe(data), 0);
  ASSERT_EQ(pipe(go_on), 0);
  pid_t child = fork_writer(data, [&] {
    for (std::size_t i = 0; i < pauses_ms.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pauses_ms[i]));
      write_stdout("block " + std::to_string(i) + "\n");
      // The next block only once this one has been read: no flush helps it along.
      char c;
      if (read(go_on[0], &c, 1) != 1) _exit(2);
    }
  });
  ASSERT_GE(child, 0);
  close(go_on[0]);
  std::string got;
  for (std::size_t i = 0; i < pauses_ms.size(); ++i) {
    const std::string expected = "block " + std::to_string(i) + "\n";
    std::string line;
    while (line.size() < expected.size()) {
      pollfd p{data[0], POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) break;
      char buf[64];
      ssize_t n = read(data[0], buf, expected.size() - line.size());
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(line, expected) << "after a pause of " << pauses_ms[i] << " ms";
    if (line != expected) break;
    [[maybe_unused]] ssize_t w = write(go_on[1], "g", 1);
  }
  close(go_on[1]);
  expect_clean_exit(child);
  close(data[0]);
}

// A longer gathering time holds a block that comes while the thread gathers
// after a batch until the gathering ends: B, written as soon as A has been
// read, reaches the stream that long after A (with the default 5 ms it
// would come at once).
TEST(Output, ABlockWaitsOutTheGatheringTimeThatWasSet) {
  constexpr auto kGather = std::chrono::milliseconds(300);
  int data[2], go_on[2];
  ASSERT_EQ(pipe(data), 0);
  ASSERT_EQ(pipe(go_on), 0);
  pid_t child = fork_writer(data, [&] {
    set_output_gather(kGather);
    write_stdout("A\n");
    char c;
    if (read(go_on[0], &c, 1) != 1) _exit(2);
    write_stdout("B\n");
    flush_output();
  });
  ASSERT_GE(child, 0);
  close(go_on[0]);
  auto read_line = [&] {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      pollfd p{data[0], POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) break;
      char ch;
      if (read(data[0], &ch, 1) != 1) break;
      line += ch;
    }
    return line;
  };
  EXPECT_EQ(read_line(), "A\n");
  const auto a = std::chrono::steady_clock::now();
  [[maybe_unused]] ssize_t w = write(go_on[1], "g", 1);
  EXPECT_EQ(read_line(), "B\n");
  EXPECT_GE(std::chrono::steady_clock::now() - a, kGather * 2 / 3);
  close(go_on[1]);
  expect_clean_exit(child);
  close(data[0]);
}

}  // namespace
}  // namespace fleetsim::support
