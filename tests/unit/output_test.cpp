// Standard output is written by a thread of its own: a slow reader does not
// hold up the writers, and nothing written is lost or torn.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/logger.hpp"

namespace fleetsim::support {
namespace {

std::string block_for(int i) {
  std::string b = "SEND:\n<message id=\"" + std::to_string(i) + "\">";
  b.resize(4096 - 3, 'x');
  return b + "\n\n";
}

TEST(Output, AReaderThatDoesNotReadHoldsUpNoWriterAndLosesNothing) {
  constexpr int kBlocks = 1024;  // 4 MiB, far beyond a pipe's 64 KiB
  int data[2], done[2];
  ASSERT_EQ(pipe(data), 0);
  ASSERT_EQ(pipe(done), 0);
  // A child process of its own, so that its standard output can be the pipe
  // and no thread of this test process is inherited half-way.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(data[1], STDOUT_FILENO);
    close(data[0]);
    close(data[1]);
    for (int i = 0; i < kBlocks; ++i) write_stdout(block_for(i));
    [[maybe_unused]] ssize_t n = write(done[1], "d", 1);  // every write returned
    flush_output();
    _exit(0);
  }
  close(data[1]);
  close(done[1]);

  // Nothing of the data has been read yet: the writes must still all return.
  pollfd p{done[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 20000), 1) << "write_stdout waited for the reader";

  std::string got;
  char buf[65536];
  for (ssize_t n; (n = read(data[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string expected;
  for (int i = 0; i < kBlocks; ++i) expected += block_for(i);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "blocks lost, torn or reordered";
  close(data[0]);
  close(done[0]);
}

}  // namespace
}  // namespace fleetsim::support
