#include "common/text.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "folder_size/error_line.h"
#include "folder_size/walk_error.h"

namespace sizewalk::folder_size {
namespace {

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidPart) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated: one replacement
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Text, TrimsTrailingUnicodeWhiteSpaceOnly) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"No such file\r\n", "No such file"},
      {"  lead stays", "  lead stays"},
      {"nbsp\xC2\xA0", "nbsp"},
      {"ideographic\xE3\x80\x80 \t", "ideographic"},
      {"\xC3\xA9", "\xC3\xA9"},
      {" \n", ""},
      // A part that is not UTF-8 is no white space, nor is what precedes it.
      {" \x85", " \x85"},  // U+0085's last byte alone
      {"x\xA0 ", "x\xA0"},
      {"a \xE2\x80", "a \xE2\x80"},  // U+2000 cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(trim_trailing_white_space(c.in), c.out);
  }
}

TEST(Text, WalkErrorTexts) {
  EXPECT_EQ(io_failure_text(io_failure::from_os(ENOENT)),
            "No such file or directory (os error 2)");
  // A code the OS has no name for still gets the OS's (trimmed) message
  // before its number.
  const std::string unnamed = io_failure_text(io_failure::from_os(-5));
  const std::string number = " (os error -5)";
  ASSERT_TRUE(unnamed.ends_with(number)) << unnamed;
  const std::string message = unnamed.substr(0, unnamed.size() - number.size());
  EXPECT_NE(message, "") << unnamed;
  EXPECT_EQ(trim_trailing_white_space(message), message) << unnamed;
  EXPECT_EQ(walk_error_text({std::nullopt, io_failure::from_os(EIO)}),
            "Input/output error (os error 5)");
  EXPECT_EQ(walk_error_text({"/x/\xFFy", io_failure::from_os(EACCES)}),
            "IO error for operation on /x/\xEF\xBF\xBDy: Permission denied "
            "(os error 13)");
  EXPECT_EQ(walk_error_text({"p", {std::nullopt, "fixed words"}}),
            "IO error for operation on p: fixed words");
}

TEST(ErrorLine, WritesOneWholeLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  write_error_line("IO error for operation on /a: boom", fds[1]);
  ::close(fds[1]);
  char buffer[128] = {};
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
            "error: IO error for operation on /a: boom\n");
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

}  // namespace
}  // namespace sizewalk::folder_size
