#include "folder_size/sequential/walker.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "folder_size/sequential/get_folder_size.h"
#include "temp_tree.h"

namespace sizewalk::folder_size {
namespace {

using sizewalk::testing::open_fd_count;
using sizewalk::testing::scratch_base;
using sizewalk::testing::temp_tree;

const char* kind_name(entry_kind kind) {
  switch (kind) {
    case entry_kind::directory:
      return "directory";
    case entry_kind::symlink:
      return "symlink";
    case entry_kind::regular:
      return "regular";
    case entry_kind::other:
      return "other";
    case entry_kind::unknown:
      return "unknown";
  }
  return "out of range";
}

struct walk_record {
  std::vector<std::string> items;  // "depth kind path" or "error text"
  std::uint64_t total = 0;
  std::size_t reopened = 0;
  std::size_t max_depth = 0;
  int fds_at_deepest = 0;
  std::size_t most_open = 0;
};

walk_record walk_all(const std::string& root, walk_settings settings,
                     bool keep_paths = true) {
  walk_record record;
  walker walk(root, settings);
  for (;;) {
    const auto event = walk.next();
    if (event == walker::event::end) break;
    if (event == walker::event::error) {
      record.items.push_back("error " + walk_error_text(walk.error()));
      continue;
    }
    if (walk.entry().depth > record.max_depth) {
      record.max_depth = walk.entry().depth;
      record.fds_at_deepest = open_fd_count();
    }
    record.most_open = std::max(record.most_open, walk.open_listings());
    if (const auto length = walk.regular_file_length()) record.total += *length;
    record.reopened = walk.reopened();
    if (keep_paths) {
      record.items.push_back(std::to_string(walk.entry().depth) + " " +
                             kind_name(walk.entry().kind) + " " +
                             walk.entry_path());
    }
  }
  return record;
}

TEST(Walker, ReportsRootFirstThenEachDirectoryBeforeItsContents) {
  temp_tree tree;
  tree.dir("d");
  tree.file("d/x", 1);
  tree.dir("d/e");
  tree.file("d/e/y", 2);
  const auto record = walk_all(tree.root(), {});
  ASSERT_EQ(record.items.size(), 5u);
  EXPECT_EQ(record.items[0], "0 directory " + tree.root());
  EXPECT_EQ(record.items[1], "1 directory " + tree.root() + "/d");
  // Whatever the listing order, a directory's contents come right after it.
  const auto at = [&](const std::string& p) {
    return std::find(record.items.begin(), record.items.end(), p) -
           record.items.begin();
  };
  const auto e = at("2 directory " + tree.root() + "/d/e");
  EXPECT_EQ(at("3 regular " + tree.root() + "/d/e/y"), e + 1);
  EXPECT_LT(at("2 regular " + tree.root() + "/d/x"), 5);
}

// A tree deeper than the listing budget, with files and subdirectories left
// at every level, so drained listings must still open their subdirectories.
TEST(Walker, DrainedListingsKeepTheOrderAndTheBudget) {
  temp_tree tree;
  std::uint64_t expected = 0;
  std::string level;
  for (int depth = 0; depth < 14; ++depth) {
    for (int i = 0; i < 3; ++i) {
      const std::string prefix = level.empty() ? "" : level + "/";
      tree.file(prefix + "f" + std::to_string(i), 100 + depth * 3 + i);
      expected += 100 + depth * 3 + i;
      tree.dir(prefix + "side" + std::to_string(i));
      tree.file(prefix + "side" + std::to_string(i) + "/g", 7);
      expected += 7;
    }
    level += (level.empty() ? "" : "/") + std::string("down");
    tree.dir(level);
  }
  const auto unlimited = walk_all(tree.root(), {true, 1000});
  EXPECT_EQ(unlimited.total, expected);
  for (std::size_t budget : {1u, 2u, 3u, 10u}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    const auto limited = walk_all(tree.root(), {true, budget});
    EXPECT_EQ(limited.items, unlimited.items);
    EXPECT_EQ(limited.total, expected);
    EXPECT_LE(limited.most_open, budget);
  }
}

TEST(Walker, DeepChainsHoldABoundedNumberOfDescriptors) {
  const struct {
    const char* name;
    int levels;
    std::string dir_name;
  } cases[] = {
      {"deeper than the budget", 40, "d"},
      // 30 levels of 200 characters: paths far past PATH_MAX.
      {"paths past PATH_MAX", 30, std::string(200, 'n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_tree tree;
    tree.chain(c.levels, c.dir_name, 3);
    const int before = open_fd_count();
    const auto record = walk_all(tree.root(), {}, /*keep_paths=*/false);
    EXPECT_EQ(record.items.size(), 0u);  // no errors
    EXPECT_EQ(record.total, 3u * c.levels);
    EXPECT_EQ(record.max_depth, static_cast<std::size_t>(c.levels));
    // Ten listings and at most three more, whatever the depth.
    EXPECT_LE(record.fds_at_deepest - before, 13);
    EXPECT_EQ(open_fd_count(), before);
    if (c.levels * (c.dir_name.size() + 1) > PATH_MAX) {
      EXPECT_EQ(get_folder_size(tree.root()).value_or(0), 3u * c.levels);
    }
  }
}

// Every level of a deep chain has subdirectories beside the one that leads
// down: each drained level must reach them without reopening the whole path
// from the root, or the walk turns quadratic in the depth.
TEST(Walker, DrainedLevelsWithSubdirectoriesStayLinear) {
  temp_tree tree;
  constexpr int levels = 300;
  constexpr int side_dirs = 3;
  tree.chain(levels, "c", 2, side_dirs);
  const int before = open_fd_count();
  const auto record = walk_all(tree.root(), {}, /*keep_paths=*/false);
  EXPECT_EQ(record.total, 2u * (1 + side_dirs) * levels);
  EXPECT_LE(record.fds_at_deepest - before, 13);
  EXPECT_EQ(open_fd_count(), before);
  // Quadratic would be tens of thousands of reopened directories here.
  EXPECT_LE(record.reopened, 4u * levels) << record.reopened;
  EXPECT_EQ(walk_all(tree.root(), {true, 1000}, false).total, record.total);
}

// Each drain takes the oldest listing still open. Finding it must not pass
// every drained level again, or walk time grows with the square of the
// depth: the levels looked at stay within the listings the walk opens, and
// twice the depth takes twice the steps.
TEST(Walker, FindingTheOldestOpenListingStaysLinearInTheDepth) {
  for (const int side_dirs : {0, 3}) {
    SCOPED_TRACE(std::to_string(side_dirs) + " side directories per level");
    const auto drain_steps = [side_dirs](int levels) {
      temp_tree tree(scratch_base());
      tree.chain(levels, "d", 1, side_dirs);
      walker walk(tree.root());
      std::uint64_t total = 0;
      for (auto event = walk.next(); event != walker::event::end;
           event = walk.next()) {
        EXPECT_EQ(event, walker::event::entry);
        if (const auto length = walk.regular_file_length()) total += *length;
      }
      EXPECT_EQ(total, static_cast<std::uint64_t>(levels) * (1 + side_dirs));
      return walk.drain_steps();
    };
    // The root and every directory of the chain and beside it.
    const auto listings = [side_dirs](int levels) {
      return static_cast<std::size_t>(levels) * (1 + side_dirs) + 1;
    };
    constexpr int depth = 500;
    const std::size_t once = drain_steps(depth);
    const std::size_t twice = drain_steps(2 * depth);
    // At least one drain per level past the budget of ten.
    EXPECT_GE(once, depth - 10u);
    EXPECT_LE(twice, listings(2 * depth));
    EXPECT_LE(twice * 10, once * 22) << once << " then " << twice;
  }
}

// The listing says directory, but by the time the walker opens it the name
// is a link to a tree outside: it must be reported as the link and never
// entered, and the walk goes on.
TEST(Walker, DirectorySwappedForALinkIsNotEntered) {
  temp_tree tree;
  tree.dir("outside");
  tree.file("outside/big", 1000);
  tree.dir("root");
  tree.dir("root/a");
  tree.dir("root/b");
  tree.file("root/a/x", 1);
  tree.file("root/b/y", 2);
  walker walk(tree.path("root"));
  ASSERT_EQ(walk.next(), walker::event::entry);  // the root
  ASSERT_EQ(walk.next(), walker::event::entry);  // reads the whole listing
  const std::string first = walk.entry_path();
  const std::string other = first == tree.path("root/a") ? "root/b" : "root/a";
  // Swap the directory not yet reached, after its record was read.
  ASSERT_EQ(::rename(tree.path(other).c_str(), tree.path("moved").c_str()), 0);
  tree.symlink(tree.path("outside"), other);
  std::uint64_t total = 0;
  bool saw_link = false;
  for (;;) {
    const auto event = walk.next();
    if (event == walker::event::end) break;
    ASSERT_EQ(event, walker::event::entry) << walk_error_text(walk.error());
    if (walk.entry_path() == tree.path(other)) {
      saw_link = walk.entry().kind == entry_kind::symlink;
    }
    EXPECT_EQ(walk.entry_path().find("outside"), std::string::npos);
    if (const auto length = walk.regular_file_length()) total += *length;
  }
  EXPECT_TRUE(saw_link);
  EXPECT_EQ(total, first == tree.path("root/a") ? 1u : 2u);
}

// A drained ancestor swapped for a link cannot be opened again on the way
// down to a directory it lists: the error names that ancestor, whose open
// failed, not the directory about to be entered, which was never opened.
TEST(Walker, AnAncestorThatCannotBeReopenedIsTheOneNamed) {
  temp_tree tree;
  for (const char* d : {"a", "a/b", "a/b/x", "a/c", "a/c/x"}) tree.dir(d);
  const int before = open_fd_count();
  {
    // Two listings at a time: entering the first of b and c drains the
    // root, entering its x drains a, so the second of b and c is entered
    // through a reopened by name from the root.
    walker walk(tree.root(), {true, 2});
    std::vector<std::string> items;
    std::string first;
    for (auto event = walk.next(); event != walker::event::end;
         event = walk.next()) {
      if (event == walker::event::error) {
        items.push_back("error " + walk_error_text(walk.error()));
        continue;
      }
      items.push_back(walk.entry_path());
      if (walk.entry().depth == 2 && first.empty()) first = walk.entry_path();
      if (walk.entry().depth == 3 && items.size() == 4) {
        ASSERT_EQ(::rename(tree.path("a").c_str(), tree.path("moved").c_str()),
                  0);
        tree.symlink("moved", "a");
      }
    }
    const std::string second =
        first == tree.path("a/b") ? tree.path("a/c") : tree.path("a/b");
    const std::vector<std::string> expected = {
        tree.root(),
        tree.path("a"),
        first,
        first + "/x",
        second,
        "error IO error for operation on " + tree.path("a") +
            ": Not a directory (os error 20)",
    };
    EXPECT_EQ(items, expected);
  }
  EXPECT_EQ(open_fd_count(), before);
}

// Once the root's listing is drained, its directories are reached through
// the root's descriptor: a relative root is not resolved again against a
// current directory that has changed meanwhile.
TEST(Walker, RootIsResolvedOnce) {
  temp_tree tree;
  tree.dir("top");
  for (const char* d : {"top/a", "top/b", "top/c"}) tree.dir(d);
  tree.file("top/a/x", 1);
  tree.file("top/b/y", 2);
  tree.file("top/c/z", 4);
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(tree.root().c_str()), 0);
  // One listing at a time: entering the first directory drains the root.
  walker walk("top", {true, 1});
  std::uint64_t total = 0;
  bool moved = false;
  std::vector<std::string> errors;
  for (auto event = walk.next(); event != walker::event::end;
       event = walk.next()) {
    if (event == walker::event::error) {
      errors.push_back(walk_error_text(walk.error()));
      continue;
    }
    if (!moved && walk.entry().depth == 1) {
      ASSERT_EQ(::chdir("/"), 0);
      moved = true;
    }
    if (const auto length = walk.regular_file_length()) total += *length;
  }
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_EQ(total, 7u);
}

TEST(Walker, EntryPathsPastPathMaxAreWhole) {
  temp_tree tree;
  const std::string name(200, 'p');
  // The link sits beside the way down in the 24th directory: depth 25.
  const std::string deepest = tree.chain(25, name, 0);
  const std::string relative = deepest.substr(0, deepest.rfind('/'));
  tree.symlink("elsewhere", relative + "/link");
  const auto record = walk_all(tree.root(), {});
  const std::string expected =
      "25 symlink " + tree.root() + "/" + relative + "/link";
  EXPECT_NE(std::find(record.items.begin(), record.items.end(), expected),
            record.items.end());
}

}  // namespace
}  // namespace sizewalk::folder_size
