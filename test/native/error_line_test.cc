#include "folder_size/error_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/text.h"

namespace sizewalk::folder_size {
namespace {

TEST(ControlCharacters, ShownEscapedAndNothingElseChanged) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"/tmp/plain", "/tmp/plain"},
      {"a\nb", "a\\nb"},
      {"\r\t", "\\r\\t"},
      {"\x1b[31mred\x07", "\\x1b[31mred\\x07"},
      {"del\x7f", "del\\x7f"},
      {"csi\xC2\x9B"
       "2J",
       "csi\\u{9b}2J"},  // C1 control, as UTF-8
      {"nbsp\xC2\xA0 caf\xC3\xA9", "nbsp\xC2\xA0 caf\xC3\xA9"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(escape_control_characters(c.in), c.out);
  }
}

std::string read_to_end(int fd) {
  std::string all;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return all;
    all.append(buffer, static_cast<std::size_t>(n));
  }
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
