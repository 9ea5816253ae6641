// What a split walk costs, in opens, however deep the tree goes, and the
// descriptors it holds on the way. Linked with the seam's wrappers
// (seam_faults.h), which count every openat and can look at each.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "canned_trees.h"
#include "folder_size/descriptor_budget.h"
#include "folder_size/parallel/folder_size_walk.h"
#include "folder_size/parallel/parallel_walk.h"
#include "folder_size/sequential/get_folder_size.h"
#include "folder_size/sequential/walker.h"
#include "folder_size_walk_support.h"
#include "pool_spawner.h"
#include "runtime/background_runtime.h"
#include "seam_faults.h"
#include "temp_tree.h"

namespace sizewalk::folder_size {
namespace {

using sizewalk::testing::big_listing;
using sizewalk::testing::open_calls;
using sizewalk::testing::open_fd_count;
using sizewalk::testing::pool_spawner;
using sizewalk::testing::scoped_open_observer;
using sizewalk::testing::scoped_seam_fault;
using sizewalk::testing::scratch_base;
using sizewalk::testing::seam_call;
using sizewalk::testing::seam_fault;
using sizewalk::testing::shared_pool;
using sizewalk::testing::temp_tree;
using sizewalk::testing::text_of;
using sizewalk::testing::totals;
using sizewalk::testing::tree_contents;
using sizewalk::testing::walk_folder;
using sizewalk::testing::walk_outcome;
using sizewalk::testing::with_tasks;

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

// Each task holds at most its share of descriptors. They are counted at
// every open the walk makes (the seam sees each one, on the thread that made
// it, whatever the timing), as a task spawns (it holds its handles then) and
// by a sampler in between.
TEST(FolderSizeWalk, HoldsAtMostItsDescriptorsPerTask) {
  const auto check = [](const std::string& root, const std::string& expected) {
    for (const std::size_t tasks : {1u, 4u}) {
      SCOPED_TRACE("max_tasks " + std::to_string(tasks));
      const int before = open_fd_count();
      std::atomic<int> most{0};
      // One count at a time, so that none sees another's listing of
      // /proc/self/fd (each leaves its own out).
      std::mutex counting;
      const auto note = [&] {
        const std::lock_guard hold(counting);
        const int now = open_fd_count();
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
      };
      auto spawner = std::make_shared<pool_spawner>(shared_pool());
      spawner->on_spawn = note;
      std::atomic<bool> walking{true};
      std::thread sampler([&] {
        while (walking.load()) note();
      });
      walk_outcome outcome;
      std::string text;
      {
        const scoped_open_observer at_each_open(note);
        const auto walk = folder_size_walk::start(root, with_tasks(tasks),
                                                  spawner, outcome.callback());
        text = text_of(outcome.wait());
        EXPECT_TRUE(spawner->wait_until_no_turn_left(std::chrono::seconds(30)));
      }
      walking = false;
      sampler.join();
      EXPECT_EQ(text, expected);
      // The root's lease and each task's share: the counts never overlap,
      // so none sees a listing of /proc/self/fd but its own.
      const int bound =
          before + 1 + static_cast<int>(tasks * descriptors_per_task);
      EXPECT_LE(most.load(), bound);
      EXPECT_GT(most.load(), before);
      EXPECT_EQ(open_fd_count(), before);
    }
  };
  {
    SCOPED_TRACE("chain");
    temp_tree tree(scratch_base());
    // Wide at every level of a deep chain, and one large directory.
    tree.chain(40, "c", 1, 4);
    tree.dir("large");
    for (int f = 0; f < 3000; ++f) tree.file("large/f" + std::to_string(f), 1);
    check(tree.root(),
          totals(40 * 5 + 3000, 40 * 5 + 3000, 1 + 40 + 40 * 4 + 1));
  }
  {
    SCOPED_TRACE("a listing read in parts");
    std::mt19937_64 random(9);
    temp_tree tree;
    const tree_contents b = big_listing(tree, random);
    check(tree.root(), totals(b.bytes, b.files, b.dirs));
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
  // The sequential walk alike, with a lease or none.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("sequential ") + c.name + " errno " +
                 std::to_string(c.error));
    const int descriptors = open_fd_count();
    {
      const scoped_seam_fault fault(seam_fault{
          seam_call::open, *c.name != '\0' ? c.name : root, {}, 1, c.error});
      const auto total = get_folder_size(root);
      EXPECT_TRUE(fault.fired());
      EXPECT_EQ(total.value_or(0), 12u);
    }
    {
      const scoped_seam_fault fault(seam_fault{
          seam_call::open, *c.name != '\0' ? c.name : root, {}, 1, c.error});
      auto lease = descriptor_budget::process().try_lease(
          least_walk_descriptors, most_walk_descriptors);
      ASSERT_TRUE(lease);
      const auto total = get_folder_size_within(root, std::move(lease));
      EXPECT_TRUE(fault.fired());
      EXPECT_EQ(total.value_or(0), 12u);
    }
    EXPECT_EQ(descriptor_budget::process().in_use(), 0u);
    EXPECT_EQ(open_fd_count(), descriptors);
  }
}

TEST(WalkBounds, NoDescriptorEverAndNothingToWaitForFailsCleanly) {
  temp_tree tree;
  tree.dir("a");
  tree.dir("a/b");
  tree.file("a/b/f", 5);
  tree.file("a/g", 7);
  const std::string root = tree.root();
  const std::string failure = "IO error for operation on " + tree.path("a/b") +
                              ": Too many open files (os error 24)";
  runtime::background_runtime pool(2);
  const int descriptors = open_fd_count();
  for (const error_rule rule : {error_rule::fail, error_rule::collect}) {
    const scoped_seam_fault fault(
        seam_fault{seam_call::open, "b", {}, 1, EMFILE, /*and_later=*/true});
    folder_size_options options;
    options.errors = rule;
    const auto outcome = walk_folder(pool, root, options);
    EXPECT_TRUE(fault.fired());
    if (rule == error_rule::fail) {
      EXPECT_EQ(text_of(outcome),
                "GenericFailure Failed to traverse directory: " + failure);
    } else {
      ASSERT_TRUE(outcome.has_value());
      ASSERT_EQ(outcome->errors.size(), 1u);
      EXPECT_EQ(outcome->errors[0].failure.code, "EMFILE");
      EXPECT_EQ(outcome->bytes, 7u);
    }
  }
  EXPECT_EQ(descriptor_budget::process().in_use(), 0u);
  EXPECT_EQ(open_fd_count(), descriptors);
}

}  // namespace
}  // namespace sizewalk::folder_size
