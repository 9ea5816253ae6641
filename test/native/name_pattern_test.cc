#include "folder_size/parallel/name_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace sizewalk::folder_size {
namespace {

TEST(NamePattern, MatchesWholeNamesByGlobRules) {
  const struct {
    const char* pattern;
    std::string name;
    bool matches;
  } cases[] = {
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"*.log", "x.log", true},
      {"*.log", ".log", true},
      {"*.log", "x.log.1", false},
      {"*.log*", "x.log.1", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"a*b", "abab", true},  // the star takes "ba", not the first "b"
      {"**a", "ba", true},
      {"a**", "a", true},
      {"?", "x", true},
      {"?", "", false},
      {"?", "xy", false},
      {"??.c", "ab.c", true},
      {"?", "\xC3\xA9", true},  // one character, two bytes
      {"??", "\xC3\xA9", false},
      {"?", "\xFF", true},  // an invalid byte is a character of its own
      {"a?c",
       "a\xFF"
       "c",
       true},
      // Each byte of an invalid part is one character, not the part whole.
      {"??", "\xE2\x82", true},  // cut short
      {"?", "\xE2\x82", false},
      {"??", "\xC0\xAF", true},  // overlong
      {"\xE2?", "\xE2\x82", true},
      {"?", "\xED\xA0\x80", true},  // a lone surrogate, as WTF-8 names hold
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[0-9][0-9]", "42", true},
      {"[0-9][0-9]", "4a", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "b", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "a", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[!]]", "x", true},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[a-]", "b", false},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},  // a range of code points
      {"[\xC3\xA0-\xC3\xBF]", "e", false},
      {"[ab", "[ab", true},  // no closing bracket: plain characters
      {"[ab", "a", false},
      {"x[", "x[", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\[a]", "[a]", true},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      {"*/x", "a/x", false},  // names hold no separator
      {"node_modules", "node_modules", true},
      {".*", ".git", true},
      {".*", "git", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " against " + c.name);
    EXPECT_EQ(name_pattern(c.pattern).matches(c.name), c.matches);
  }
}

TEST(NamePattern, ManyStarsStayFast) {
  // Backtracking to every star would take exponential time here.
  const std::string name(200, 'a');
  EXPECT_FALSE(name_pattern("*a*a*a*a*a*a*a*a*a*a*b").matches(name));
  EXPECT_TRUE(name_pattern("*a*a*a*a*a*a*a*a*a*a*").matches(name));
}

TEST(NamePattern, OverAPathSeparatorsAreCharacters) {
  struct path_case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  // As fnmatch without FNM_PATHNAME, which du's --exclude uses.
  const path_case cases[] = {
      {"*/x", "a/x", true},   {"*/x", "a/b/x", true},
      {"a/*", "a/b/c", true}, {"a?b", "a/b", true},
      {"a[/]b", "a/b", true}, {"a[!x]b", "a/b", true},
      {"a/b", "a/b", true},   {"a/b", "a/bc", false},
      {"b", "a/b", false},  // the whole path: du tries its parts apart
      {"*", "", true},        {"x/\\*", "x/*", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " against " + c.path);
    EXPECT_EQ(name_pattern(c.pattern).matches_path(c.path), c.matches);
  }
  const std::vector<name_pattern> patterns = {name_pattern("a/*")};
  EXPECT_TRUE(any_matches_path(patterns, "a/b"));
  EXPECT_FALSE(any_matches(patterns, "a/b"));
}

TEST(NamePattern, AnyOfSeveral) {
  const std::vector<name_pattern> patterns = {name_pattern("*.tmp"),
                                              name_pattern("cache")};
  EXPECT_TRUE(any_matches(patterns, "x.tmp"));
  EXPECT_TRUE(any_matches(patterns, "cache"));
  EXPECT_FALSE(any_matches(patterns, "caches"));
  EXPECT_FALSE(any_matches({}, "x"));
}

}  // namespace
}  // namespace sizewalk::folder_size
