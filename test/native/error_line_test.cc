#include "folder_size/error_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace sizewalk::folder_size {
namespace {

std::string read_to_end(int fd) {
  std::string all;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return all;
    all.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(ErrorLine, WritesOneWholeLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  write_error_line("IO error for operation on /a: boom", fds[1]);
  ::close(fds[1]);
  EXPECT_EQ(read_to_end(fds[0]), "error: IO error for operation on /a: boom\n");
  ::close(fds[0]);
}

TEST(ErrorLine, OneLineWhateverTheNameHolds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  write_error_line("IO error for operation on /a\n/\x1b]0;x\x07: boom", fds[1]);
  ::close(fds[1]);
  EXPECT_EQ(read_to_end(fds[0]),
            "error: IO error for operation on /a\\n/\\x1b]0;x\\x07: boom\n");
  ::close(fds[0]);
}

TEST(ErrorLine, SilentWithoutAStreamButThrowsOnOtherFailures) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int closed = fds[1];
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_NO_THROW(write_error_line("dropped", closed));

  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // no reader: EPIPE
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  try {
    write_error_line("lost", fds[1]);
    ADD_FAILURE() << "expected a throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "failed printing to stderr: Broken pipe (os error 32)");
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(fds[1]);
}

TEST(ErrorLine, WaitsForAFullNonBlockingPipeInsteadOfFailing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  // Fill the pipe until it refuses more.
  const std::string chunk(4096, 'x');
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = ::write(fds[1], chunk.data(), chunk.size());
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ASSERT_GT(filled, 0u);
  std::string failure;
  std::thread writer([&] {
    try {
      write_error_line("IO error for operation on /full: late", fds[1]);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    ::close(fds[1]);
  });
  const std::string all = read_to_end(fds[0]);
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(all.size(), filled + 45);
  EXPECT_EQ(all.substr(filled),
            "error: IO error for operation on /full: late\n");
}

}  // namespace
}  // namespace sizewalk::folder_size
