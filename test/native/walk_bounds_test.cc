// What a split walk costs, in opens, however deep the tree goes. Linked
// with the seam's wrappers (seam_faults.h), which count every openat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>

#include "folder_size/parallel/folder_size_walk.h"
#include "folder_size/parallel/parallel_walk.h"
#include "folder_size/sequential/get_folder_size.h"
#include "folder_size/sequential/walker.h"
#include "pool_spawner.h"
#include "runtime/background_runtime.h"
#include "seam_faults.h"
#include "temp_tree.h"

namespace sizewalk::folder_size {
namespace {

using sizewalk::testing::open_calls;
using sizewalk::testing::open_fd_count;
using sizewalk::testing::scoped_seam_fault;
using sizewalk::testing::scratch_base;
using sizewalk::testing::seam_call;
using sizewalk::testing::seam_fault;
using sizewalk::testing::temp_tree;
using sizewalk::testing::text_of;
using sizewalk::testing::walk_folder;

TEST(WalkBounds, OpensStayLinearInTheDepthOfAComb) {
  // A comb: a chain with a side directory at every level, its paths far
  // past PATH_MAX (2,000 levels of 9 bytes). Its pending directories are
  // what a split walk hands over, and once reopened from the root each
  // would cost an open per level.
  constexpr int levels = 2000;
  temp_tree tree(scratch_base());
  tree.chain(levels, "comb-link", 1, 1);
  const std::string root = tree.root();
  const std::size_t directories = 1 + levels + levels;
  const auto sequential = get_folder_size(root);
  ASSERT_TRUE(sequential.has_value());
  ASSERT_EQ(*sequential, 2u * levels);
  // Each directory opened once through its parent's handle, and a margin
  // for the climbs by ".."; handed-over directories, no deeper than
  // deepest_hand_over, may each cost that many opens name by name.
  const std::size_t bound =
      2 * directories + 2 * deepest_hand_over * deepest_hand_over;
  runtime::background_runtime pool(15);
  for (const std::size_t tasks : {8u, 15u}) {
    SCOPED_TRACE("max_tasks " + std::to_string(tasks));
    folder_size_options options;
    options.max_tasks = tasks;
    const int descriptors = open_fd_count();
    const std::size_t before = open_calls();
    const auto outcome = walk_folder(pool, root, options);
    const std::size_t opens = open_calls() - before;
    ASSERT_TRUE(outcome.has_value()) << text_of(outcome);
    EXPECT_EQ(outcome->bytes, 2u * levels);
    EXPECT_EQ(outcome->directories, directories);
    EXPECT_LE(opens, bound);
    EXPECT_EQ(open_fd_count(), descriptors);
  }
}

TEST(WalkBounds, ReachingDrainedDirectoriesAgainStaysLinearInTheDepth) {
  // Combs of 1,000 levels, their paths past PATH_MAX: past the budget of ten
  // listings each level is drained, and a level whose leaf is listed after
  // the way down is reached again to enter it. When a level with nothing
  // left to enter lies between two such, each would be reached from the
  // root at a cost of an open per level.
  constexpr int levels = 1000;
  const struct {
    const char* name;
    bool (*leaf_first)(int level);
  } cases[] = {
      {"leaf first at every other level", [](int l) { return l % 2 == 0; }},
      {"leaf first at two levels of three", [](int l) { return l % 3 != 0; }},
      {"leaf second at every level", [](int) { return false; }},
      {"leaf first at every level", [](int) { return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_tree tree(scratch_base());
    tree.comb(levels, 3, c.leaf_first);
    const std::string root = tree.root();
    const std::size_t directories = 1 + 2 * levels;
    const int descriptors = open_fd_count();
    const std::size_t before = open_calls();
    const auto total = get_folder_size(root);
    const std::size_t opens = open_calls() - before;
    ASSERT_TRUE(total.has_value());
    EXPECT_EQ(*total, 3u * levels);
    // Each directory opened once through its parent's handle, at most one
    // climb by ".." past each, and one way down from the root.
    EXPECT_LE(opens, 3 * directories) << opens;
    // Whatever the cursor holds as it climbs: ten listings and at most three
    // more handles, at every point of the walk.
    int most_descriptors = 0;
    walker walk(root);
    for (auto event = walk.next(); event != walker::event::end;
         event = walk.next()) {
      ASSERT_EQ(event, walker::event::entry);
      most_descriptors = std::max(most_descriptors, open_fd_count());
    }
    EXPECT_LE(most_descriptors - descriptors, 13);
    EXPECT_EQ(open_fd_count(), descriptors);
  }
}

TEST(WalkBounds, OutOfDescriptorsOnceIsTriedAgain) {
  temp_tree tree;
  tree.dir("a");
  tree.dir("a/b");
  tree.file("a/b/f", 5);
  tree.file("a/g", 7);
  const std::string root = tree.root();
  // The host's own descriptors, gone for a moment: the walk pauses and opens
  // again instead of failing.
  const struct {
    const char* name;  // whose open fails; empty: the root's
    int error;
  } cases[] = {{"b", EMFILE}, {"b", ENFILE}, {"a", EMFILE}, {"", EMFILE}};
  runtime::background_runtime pool(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " errno " + std::to_string(c.error));
    const int descriptors = open_fd_count();
    const scoped_seam_fault fault(seam_fault{
        seam_call::open, *c.name != '\0' ? c.name : root, {}, 1, c.error});
    const auto outcome = walk_folder(pool, root, folder_size_options{});
    EXPECT_TRUE(fault.fired());
    EXPECT_EQ(text_of(outcome), "ok 12 bytes 2 files 3 dirs");
    EXPECT_EQ(open_fd_count(), descriptors);
  }
}

}  // namespace
}  // namespace sizewalk::folder_size
