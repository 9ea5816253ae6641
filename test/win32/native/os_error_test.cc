// The I/O failure text with the system's own FormatMessageW; its rules on
// synthetic lookups are in windows_rules_test.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "folder_size/port/platform.h"
#include "folder_size/walk_error.h"

namespace sizewalk::folder_size {
namespace {

std::string text_of(int code) {
  return io_failure_text(io_failure::from_os(code));
}

TEST(WindowsOsError, SystemMessagesLoseTheirLineEnd) {
  for (const int code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
                         ERROR_PATH_NOT_FOUND, ERROR_DIRECTORY}) {
    const std::string message = os_error_message(code);
    SCOPED_TRACE(message);
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(message.rfind("OS Error ", 0), std::string::npos);
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(message.back(), ' ');
    EXPECT_EQ(text_of(code),
              message + " (os error " + std::to_string(code) + ")");
  }
}

TEST(WindowsOsError, CodesWithoutAMessageShowTheLookupsError) {
  // 317: ERROR_MR_MID_NOT_FOUND. 0x7FFFFFFF and -1 carry the NT bit, so
  // what is looked up (in NTDLL's table) is the code without it.
  EXPECT_EQ(text_of(0x0FFFFFFF),
            "OS Error 268435455 (FormatMessageW() returned error 317) "
            "(os error 268435455)");
  EXPECT_EQ(text_of(0x7FFFFFFF),
            "OS Error 1879048191 (FormatMessageW() returned error 317) "
            "(os error 2147483647)");
  EXPECT_EQ(text_of(-1),
            "OS Error -268435457 (FormatMessageW() returned error 317) "
            "(os error -1)");
  // An NT status in an HRESULT: NTDLL's text where it has one; the code
  // shown when it has none is the status itself.
  const std::string nt = text_of(static_cast<int>(0xD0000034));
  EXPECT_TRUE(nt.ends_with(" (os error -805306316)")) << nt;
  if (nt.starts_with("OS Error ")) {
    EXPECT_EQ(nt,
              "OS Error -1073741772 (FormatMessageW() returned error 317) "
              "(os error -805306316)");
  }
}

}  // namespace
}  // namespace sizewalk::folder_size
