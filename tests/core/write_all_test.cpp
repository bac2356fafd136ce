#include "core/write_all.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// More than a pipe holds, into a non-blocking pipe read slowly: the writes are
// partial and some would block, and every byte still arrives once, in order.
TEST(WriteAll, PartialAndBlockedWritesGoOnUntilEverythingIsWritten) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26);
  std::string received;
  std::thread reader([&] {
    int flags = fcntl(fds[0], F_GETFL);
    fcntl(fds[0], F_SETFL, flags & ~O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<size_t>(n));
      usleep(100);
    }
  });
  EXPECT_TRUE(core::writeAll(fds[1], data.data(), data.size()));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, data);
}

TEST(WriteAll, FailsOnAnUnwritableDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(core::writeAll(fds[1], "x", 1));
  close(fds[1]);
  EXPECT_TRUE(core::writeAll(STDOUT_FILENO, "", 0));
}

}  // namespace
