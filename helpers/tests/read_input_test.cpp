/*
 * Checks readAvailable on a pipe and on failing descriptors: a non-blocking read that finds
 * nothing yet is waited out, only a zero-byte read counts as the end, and a failed read is
 * reported as an error carrying its errno.
 */
#include "helpers/shared/read_input.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ring::helpers {
namespace {

TEST(ReadAvailable, OnlyAZeroByteReadEndsTheInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A non-blocking descriptor with nothing in it yet is waited on, not taken as the end.
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
  std::thread writer([fd = fds[1]] {
    // The 20 ms delay makes the first readAvailable find the pipe still empty, so it has to wait
    // rather than return.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
  });
  char buffer[16];
  const ReadResult first = readAvailable(fds[0], buffer, sizeof buffer);
  EXPECT_EQ(first.outcome, ReadOutcome::data);
  EXPECT_EQ(std::string(buffer, first.size), "abc");
  EXPECT_EQ(readAvailable(fds[0], buffer, sizeof buffer).outcome, ReadOutcome::end);
  writer.join();
  ::close(fds[0]);
}

TEST(ReadAvailable, AFailingDescriptorIsAnErrorNotTheEnd) {
  std::FILE* dir = std::fopen("/", "r");
  ASSERT_NE(dir, nullptr);
  char buffer[16];
  const ReadResult read = readAvailable(::fileno(dir), buffer, sizeof buffer);
  EXPECT_EQ(read.outcome, ReadOutcome::error);
  EXPECT_EQ(read.error, EISDIR);
  std::fclose(dir);
  // -1 is never a descriptor, so the read fails with EBADF.
  EXPECT_EQ(readAvailable(-1, buffer, sizeof buffer).error, EBADF);
}

}  // namespace
}  // namespace ring::helpers
