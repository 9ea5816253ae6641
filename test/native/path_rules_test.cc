/*
 * Checks how paths are joined and shown under POSIX and Windows rules. The style is an argument of
 * each call, so both sets of rules are tested on whatever platform runs this. The tests go from
 * deciding whether a separator is missing, through appending it, to replacing bytes that can't be
 * shown as Unicode.
 */
#include "folder_size/port/path_rules.h"

#include <gtest/gtest.h>

namespace sizewalk::folder_size {
namespace {

TEST(PathRules, SeparatorOnlyWhereThePathLacksOne) {
  // True means a separator has to be added before a name. After a bare "C:" Windows must not get
  // one: "C:\x" names a file in the drive's root, "C:x" one in its current directory.
  const struct {
    std::string_view dir;
    bool posix, windows;
  } cases[] = {
      {"/tmp/a", true, true},
      {"/tmp/a/", false, false},
      {"C:\\x", true, true},
      {"C:\\x\\", true, false},
      {"C:\\", true, false},
      {"C:/", false, false},
      {"C:", true, false},  // the drive's current directory
      {"z:", true, false},
      {"1:", true, true},   // no drive letter
      {"CC:", true, true},  // no bare drive prefix
      {":", true, true},
      {"\\\\server\\share", true, true},
      {"\\\\?\\C:\\deep\\", true, false},
      {".", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir));
    EXPECT_EQ(needs_separator(c.dir, path_style::posix), c.posix);
    EXPECT_EQ(needs_separator(c.dir, path_style::windows), c.windows);
  }
  EXPECT_EQ(path_separator(path_style::posix), '/');
  EXPECT_EQ(path_separator(path_style::windows), '\\');
}

TEST(PathRules, AppendsEachStylesSeparatorWhereNeeded) {
  // An empty path gets a separator too and so becomes the root; a caller who means the current
  // directory has to pass "." instead. On Windows "a/" stays as it is, since either slash ends a
  // path there.
  const struct {
    std::string_view dir, posix, windows;
  } cases[] = {
      {"a", "a/", "a\\"},     {"", "/", "\\"}, {"a/", "a/", "a/"},
      {"a\\", "a\\/", "a\\"},  // a backslash is part of a POSIX name
      {"C:", "C:/", "C:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir));
    // Appending changes the string in place, so each style starts from its own copy.
    std::string posix(c.dir);
    append_separator_if_needed(posix, path_style::posix);
    EXPECT_EQ(posix, c.posix);
    std::string windows(c.dir);
    append_separator_if_needed(windows, path_style::windows);
    EXPECT_EQ(windows, c.windows);
  }
  EXPECT_TRUE(is_path_separator(U'/', path_style::posix));
  EXPECT_FALSE(is_path_separator(U'\\', path_style::posix));
  EXPECT_TRUE(is_path_separator(U'\\', path_style::windows));
  EXPECT_TRUE(is_path_separator(U'/', path_style::windows));
  EXPECT_FALSE(
      is_path_separator(U'\u2215', path_style::windows));  // division slash
}

TEST(PathRules, DisplayReplacesWhatIsNotUnicodeByTheRulesOfEachStyle) {
  // A lone surrogate in WTF-8: one replacement on Windows, where names are
  // UTF-16; three on POSIX, where those bytes are merely invalid UTF-8.
  const std::string_view lone = "C:\\a\xED\xA0\x80z";
  // ED A0 80 is the surrogate U+D800 in WTF-8. Windows rules take the three bytes as one unit and
  // give one U+FFFD (EF BF BD); POSIX rules replace each byte, giving three.
  EXPECT_EQ(path_for_display(lone, path_style::windows), "C:\\a\xEF\xBF\xBDz");
  EXPECT_EQ(path_for_display(lone, path_style::posix),
            "C:\\a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(path_for_display("/x/\xFFy", path_style::posix),
            "/x/\xEF\xBF\xBDy");
  // Valid UTF-8 comes back byte for byte, and the forward slash isn't turned into a backslash for
  // Windows.
  EXPECT_EQ(path_for_display("/caf\xC3\xA9", path_style::windows),
            "/caf\xC3\xA9");
}

}  // namespace
}  // namespace sizewalk::folder_size
