// folder_size_walk with follow_links, as du -L walks: links below the root
// counted and entered as what they lead to, circles cut, links that lead
// nowhere passed over (listed under error_rule::collect), each under one
// task and several, and with the turns run one at a time so that directories
// reached through links are handed to other tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "folder_size/parallel/folder_size_walk.h"
#include "folder_size/parallel/inode_set.h"
#include "folder_size_walk_support.h"
#include "temp_tree.h"

namespace sizewalk::folder_size {
namespace {

using sizewalk::testing::manual_spawner;
using sizewalk::testing::shared_pool;
using sizewalk::testing::task_counts;
using sizewalk::testing::temp_tree;
using sizewalk::testing::text_of;
using sizewalk::testing::totals;
using sizewalk::testing::walk_folder;
using sizewalk::testing::with_tasks;

// How a case is walked: links not followed, followed with every name
// counted, with hard links once (each file once, however met), and with an
// inode set (each object once, directories too).
enum class way : std::uint8_t { plain, follow, once, inodes };

folder_size_options options_for(way w, std::size_t tasks) {
  folder_size_options options = with_tasks(tasks);
  options.follow_links = w != way::plain;
  if (w == way::once) options.hard_links = hard_link_rule::once;
  if (w == way::inodes) options.inodes = std::make_shared<inode_set>();
  return options;
}

const char* name_of(way w) {
  switch (w) {
    case way::plain:
      return "links not followed";
    case way::follow:
      return "followed";
    case way::once:
      return "followed, hard links once";
    case way::inodes:
      return "followed, with an inode set";
  }
  return "";
}

struct links_case {
  const char* name;
  // Builds the tree; the walk's root is its "r" unless `at_top`.
  std::function<void(temp_tree&)> build;
  std::string plain, follow, once, inodes;
  bool at_top = false;
};

const links_case cases[] = {
    {"links to a file and a chain of links to it",
     [](temp_tree& t) {
       t.dir("r");
       t.file("r/real", 1000);
       t.symlink("real", "r/lf");
       t.symlink("lf", "r/lf2");
     },
     totals(1000, 1, 1), totals(3000, 3, 1), totals(1000, 1, 1),
     totals(1000, 1, 1)},
    {"a second way to a directory inside, and one to a directory outside",
     [](temp_tree& t) {
       t.dir("r");
       t.dir("r/sub");
       t.file("r/sub/f", 5000);
       t.symlink("sub", "r/ld");
       t.dir("out");
       t.file("out/o", 300);
       t.symlink("../out", "r/out");
       t.symlink("../out/o", "r/outf");
     },
     totals(5000, 1, 2), totals(10600, 4, 4), totals(5300, 2, 4),
     totals(5300, 2, 3)},
    {"links to an ancestor, above the root, to themselves, to each other "
     "and to nothing",
     [](temp_tree& t) {
       t.dir("r");
       t.dir("r/sub");
       t.file("r/sub/f", 10);
       t.symlink("..", "r/sub/up");
       t.symlink(".", "r/sub/here");
       // The tree's top, which holds the root: entered, the root in it not.
       t.symlink("../..", "r/sub/top");
       t.symlink("self", "r/self");
       t.symlink("b", "r/a");
       t.symlink("a", "r/b");
       t.symlink("nowhere", "r/dang");
     },
     totals(10, 1, 2), totals(10, 1, 3), totals(10, 1, 3), totals(10, 1, 3)},
    {"hard links reached through a link",
     [](temp_tree& t) {
       t.dir("r");
       t.dir("r/d");
       t.file("r/d/f", 100);
       t.hardlink("r/d/f", "r/d/f2");
       t.symlink("d", "r/ld");
     },
     totals(200, 2, 2), totals(400, 4, 3), totals(100, 1, 3),
     totals(100, 1, 2)},
    {"a chain of links from directory to directory",
     [](temp_tree& t) {
       t.dir("r");
       t.dir("x");
       t.dir("y");
       t.file("y/f", 7);
       t.symlink("../x", "r/l1");
       t.symlink("../y", "x/l2");
     },
     totals(0, 0, 1), totals(7, 1, 3), totals(7, 1, 3), totals(7, 1, 3)},
    {"many directories behind a link, for other tasks to reach through it",
     [](temp_tree& t) {
       t.dir("r");
       t.dir("out");
       for (int i = 0; i < 40; ++i) {
         t.dir("out/d" + std::to_string(i));
         t.file("out/d" + std::to_string(i) + "/f", i + 1);
       }
       t.symlink("../out", "r/out");
     },
     totals(0, 0, 1), totals(820, 40, 42), totals(820, 40, 42),
     totals(820, 40, 42)},
    {"a deep chain behind a link, past a task's frames",
     [](temp_tree& t) {
       // Levels c/c/c... of one file "f" and a side directory "s1" with one
       // "f" each, but the deepest; "l" leads to the third level.
       (void)t.chain(30, "c", 1, 1);
       t.symlink("c/c/c", "l");
     },
     totals(60, 60, 61), totals(114, 114, 116), totals(60, 60, 116),
     totals(60, 60, 61), /*at_top=*/true},
};

TEST(FolderSizeWalkLinks, FollowedAsDuFollowsThem) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_tree tree;
    c.build(tree);
    const std::string root = c.at_top ? tree.root() : tree.path("r");
    for (const way w : {way::plain, way::follow, way::once, way::inodes}) {
      SCOPED_TRACE(name_of(w));
      const std::string& expected = w == way::plain    ? c.plain
                                    : w == way::follow ? c.follow
                                    : w == way::once   ? c.once
                                                       : c.inodes;
      for (const std::size_t tasks : task_counts) {
        SCOPED_TRACE("max_tasks " + std::to_string(tasks));
        EXPECT_EQ(
            text_of(walk_folder(shared_pool(), root, options_for(w, tasks))),
            expected);
      }
      // One turn at a time, so that every pending directory near the root
      // goes to another task, which reopens it from the root by its names.
      sizewalk::testing::walk_outcome outcome;
      auto spawner = std::make_shared<manual_spawner>();
      const auto walk = folder_size_walk::start(root, options_for(w, 4),
                                                spawner, outcome.callback());
      while (spawner->run_one()) {
      }
      EXPECT_EQ(text_of(outcome.wait()), expected) << "turns one at a time";
    }
  }
}

TEST(FolderSizeWalkLinks, LinksThatLeadNowhereAreCollectedAsUnreadable) {
  temp_tree tree;
  tree.dir("r");
  tree.file("r/f", 5);
  tree.symlink("nowhere", "r/dang");
  tree.symlink("self", "r/self");
  tree.symlink("b", "r/a");
  tree.symlink("a", "r/b");
  for (const std::size_t tasks : task_counts) {
    SCOPED_TRACE("max_tasks " + std::to_string(tasks));
    folder_size_options options = options_for(way::follow, tasks);
    options.errors = error_rule::collect;
    const folder_size::walk_outcome outcome =
        walk_folder(shared_pool(), tree.path("r"), options);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(text_of(outcome), totals(5, 1, 1));
    std::vector<std::string> seen;
    for (const collected_error& e : outcome->errors) {
      EXPECT_EQ(e.failure.syscall, followed_syscall);
      seen.push_back(e.failure.path.substr(tree.path("r").size() + 1) + " " +
                     std::string(e.failure.code));
    }
    std::ranges::sort(seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"a ELOOP", "b ELOOP",
                                              "dang ENOENT", "self ELOOP"}));
    // Under error_rule::fail they are passed over, as any entry whose
    // metadata cannot be read.
    EXPECT_EQ(text_of(walk_folder(shared_pool(), tree.path("r"),
                                  options_for(way::follow, tasks))),
              totals(5, 1, 1));
  }
}

}  // namespace
}  // namespace sizewalk::folder_size
