/*
 * Checks the exact wording of walk errors, with and without a path and with and without an OS
 * error number.
 */
#include "folder_size/walk_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/text.h"

namespace sizewalk::folder_size {
namespace {

TEST(WalkError, Texts) {
  EXPECT_EQ(io_failure_text(io_failure::from_os(ENOENT)),
            "No such file or directory (os error 2)");
  // A code the OS has no name for still gets the OS's (trimmed) message
  // before its number.
  const std::string unnamed = io_failure_text(io_failure::from_os(-5));
  const std::string number = " (os error -5)";
  // Stops the test if the suffix is missing: the subtraction below would wrap around for a text
  // shorter than it.
  ASSERT_TRUE(unnamed.ends_with(number)) << unnamed;
  const std::string message = unnamed.substr(0, unnamed.size() - number.size());
  EXPECT_NE(message, "") << unnamed;
  EXPECT_EQ(trim_trailing_white_space(message), message) << unnamed;
  EXPECT_EQ(walk_error_text({std::nullopt, io_failure::from_os(EIO)}),
            "Input/output error (os error 5)");
  // A path byte that is not valid text is shown as U+FFFD, so the message stays printable.
  EXPECT_EQ(walk_error_text({"/x/\xFFy", io_failure::from_os(EACCES)}),
            "IO error for operation on /x/\xEF\xBF\xBDy: Permission denied "
            "(os error 13)");
  // With no OS code, the words stand alone, without a number after them.
  EXPECT_EQ(walk_error_text({"p", {std::nullopt, "fixed words"}}),
            "IO error for operation on p: fixed words");
}

}  // namespace
}  // namespace sizewalk::folder_size
