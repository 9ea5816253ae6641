#include "folder_size/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "temp_tree.h"

namespace sizewalk::folder_size {
namespace {

using sizewalk::testing::temp_tree;

TEST(Platform, SeparatorIsAddedOnlyWhereNoneEndsThePath) {
  const struct {
    const char* path;
    const char* joined;  // after the call, before a name is appended
  } cases[] = {
      {"a", "a/"},    {"/a/b", "/a/b/"}, {"a/", "a/"},    {"/", "/"},
      {"a//", "a//"}, {"", "/"},         {"a\\", "a\\/"},  // a backslash is
                                                           // part of a Linux
                                                           // name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("path \"") + c.path + "\"");
    std::string path = c.path;
    append_separator_if_needed(path);
    EXPECT_EQ(path, c.joined);
  }
}

// The path exists up to the NUL: a seam that passed the C string on would
// find the root and accept it.
TEST(Platform, WholePathsWithANulNameNothing) {
  temp_tree tree;
  const std::string with_nul = tree.root() + std::string("\0/x", 3);
  for (const bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "following links" : "not following links");
    const auto metadata = read_path_metadata(with_nul, follow);
    ASSERT_FALSE(metadata.has_value());
    EXPECT_EQ(metadata.error().os_code, std::nullopt);
    EXPECT_EQ(metadata.error().description, path_with_nul.description);
    const auto opened = open_directory_path(with_nul, follow);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().os_code, std::nullopt);
    EXPECT_EQ(opened.error().description, path_with_nul.description);
  }
  const auto root = read_path_metadata(tree.root(), false);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->kind, entry_kind::directory);
}

TEST(Platform, OpeningADirectoryRefusesEveryOtherKind) {
  temp_tree tree;
  tree.dir("d");
  tree.file("f", 1);
  tree.fifo("p");  // would block an open that is not refused first
  tree.symlink("d", "to_d");
  tree.symlink("f", "to_f");
  const auto root = open_directory_path(tree.root(), false);
  ASSERT_TRUE(root.has_value());
  const struct {
    const char* name;
    bool follow_link;
    bool opens;
    bool not_a_directory;  // when refused: is_not_a_directory
  } cases[] = {
      {"d", false, true, false},        {"to_d", true, true, false},
      {"to_d", false, false, true},     {"f", false, false, true},
      {"to_f", true, false, true},      {"p", false, false, true},
      {"missing", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow_link ? " followed" : ""));
    const auto opened = open_directory(root->get(), c.name, c.follow_link);
    ASSERT_EQ(opened.has_value(), c.opens);
    if (!c.opens) {
      EXPECT_NE(opened.error(), 0);
      EXPECT_EQ(is_not_a_directory(opened.error()), c.not_a_directory);
    }
  }
}

TEST(Platform, ParentIsTheDirectoryOpenedFrom) {
  temp_tree tree;
  tree.dir("a");
  tree.dir("a/b");
  const auto a = open_directory_path(tree.path("a"), false);
  ASSERT_TRUE(a.has_value());
  const auto b = open_directory(a->get(), "b", false);
  ASSERT_TRUE(b.has_value());
  const auto up = open_parent(b->get());
  ASSERT_TRUE(up.has_value());
  const auto a_identity = read_identity(a->get());
  const auto up_identity = read_identity(up->get());
  const auto b_identity = read_identity(b->get());
  ASSERT_TRUE(a_identity && up_identity && b_identity);
  EXPECT_EQ(*up_identity, *a_identity);
  EXPECT_NE(*b_identity, *a_identity);
}

TEST(Platform, ReopeningBelowTheRootRefusesEveryLinkOnTheWay) {
  temp_tree tree;
  tree.dir("a");
  tree.dir("a/b");
  tree.dir("a/b/c");
  tree.file("a/f", 1);
  tree.symlink("b", "a/to_b");
  tree.symlink("a", "to_a");
  // Past PATH_MAX: the one call cannot take it, name by name can.
  const std::string deepest = tree.chain(80, std::string(60, 'n'), 0);
  tree.symlink(".", deepest + "/link");
  const auto root = open_directory_path(tree.root(), false);
  ASSERT_TRUE(root.has_value());
  const auto c = open_directory_path(tree.path("a/b/c"), false);
  ASSERT_TRUE(c.has_value());
  const struct {
    std::string relative;
    bool opens;
    bool not_a_directory;  // when refused: is_not_a_directory
  } cases[] = {
      {"a", true, false},        {"a/b/c", true, false},
      {deepest, true, false},
      {deepest + "/link", false, true},    {"a/to_b", false, true},  // a link at the end
      {"to_a/b", false, true},                             // a link on the way
      {"a/to_b/c", false, true},  // a link in the middle
      {"a/f", false, true},      {"a/missing", false, false},
      {"a/f/x", false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.relative.substr(0, 40));
    const auto opened = open_directory_beneath(root->get(), k.relative);
    ASSERT_EQ(opened.has_value(), k.opens);
    if (!k.opens) {
      EXPECT_EQ(is_not_a_directory(opened.error()), k.not_a_directory)
          << opened.error();
      continue;
    }
    const auto identity = read_identity(opened->get());
    ASSERT_TRUE(identity.has_value());
    if (k.relative == "a/b/c") {
      EXPECT_EQ(*identity, *read_identity(c->get()));
    }
    // A handle of its own on the same directory.
    const auto again = open_same_directory(opened->get());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*read_identity(again->get()), *identity);
  }
}

TEST(Platform, ClosingAHandleKeepsTheLastError) {
  temp_tree tree;
  auto opened = open_directory_path(tree.root(), false);
  ASSERT_TRUE(opened.has_value());
  const dir_handle handle = opened->get();
  opened->reset();
  EXPECT_FALSE(opened->valid());
  EXPECT_FALSE(read_identity(handle).has_value());  // closed indeed
  // Closing the stale handle fails (EBADF), and the earlier error survives.
  unique_fd stale(handle);
  errno = ENOSPC;
  stale.reset();
  EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
}  // namespace sizewalk::folder_size
