// The life of one folder_size_walk: cancelled at once or mid-walk, ended by
// a throw, its progress, and no descriptor left at the end (how many it
// holds on the way: walk_bounds_test.cc, where each open can be seen).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "canned_trees.h"
#include "folder_size/descriptor_budget.h"
#include "folder_size/parallel/folder_size_walk.h"
#include "folder_size_walk_support.h"
#include "pool_spawner.h"
#include "temp_tree.h"

namespace sizewalk::folder_size {
namespace {

using sizewalk::testing::big_listing;
using sizewalk::testing::manual_spawner;
using sizewalk::testing::open_fd_count;
using sizewalk::testing::pool_spawner;
using sizewalk::testing::scratch_base;
using sizewalk::testing::shared_pool;
using sizewalk::testing::temp_tree;
using sizewalk::testing::text_of;
using sizewalk::testing::totals;
using sizewalk::testing::tree_contents;
using sizewalk::testing::walk_outcome;
using sizewalk::testing::with_tasks;

TEST(FolderSizeWalk, CancelStopsPromptlyAndClosesEveryDescriptor) {
  const auto check = [](const std::string& root, std::uint64_t total,
                        std::uint64_t counted_first) {
    const int before = open_fd_count();
    // At once, before any task ran, and mid-walk, once some work is counted.
    for (const bool mid_walk : {false, true}) {
      SCOPED_TRACE(mid_walk ? "mid-walk" : "at once");
      walk_outcome outcome;
      auto spawner = std::make_shared<manual_spawner>();
      const auto walk = folder_size_walk::start(root, with_tasks(4), spawner,
                                                outcome.callback());
      if (mid_walk) {
        while (walk->progress().files < counted_first) {
          ASSERT_TRUE(spawner->run_one());
        }
        EXPECT_GT(open_fd_count(), before);
      }
      walk->cancel();
      // No task was running: the tasks whose turns wait end at once, with
      // no thread to run them, and so does the walk.
      EXPECT_EQ(outcome.calls(), 1);
      EXPECT_EQ(open_fd_count(), before);
      // The turns' tickets, still queued, find nothing left to run.
      while (spawner->run_one()) {
      }
      EXPECT_EQ(outcome.calls(), 1);
      EXPECT_EQ(text_of(outcome.wait()), "Cancelled The walk was cancelled");
      EXPECT_LT(walk->progress().files, total);
    }
    {
      // Cancelled by a running task as it queues a turn: the turns waiting
      // end at once, those queued later on the spot, and the walk ends as
      // the running task leaves.
      SCOPED_TRACE("from a running task");
      walk_outcome outcome;
      auto spawner = std::make_shared<manual_spawner>();
      std::shared_ptr<folder_size_walk> walk;
      int spawns = 0;
      spawner->on_spawn = [&] {
        if (++spawns == 3) walk->cancel();
      };
      walk = folder_size_walk::start(root, with_tasks(4), spawner,
                                     outcome.callback());
      while (outcome.calls() == 0 && spawner->run_one()) {
      }
      EXPECT_EQ(outcome.calls(), 1);
      EXPECT_EQ(text_of(outcome.wait()), "Cancelled The walk was cancelled");
      EXPECT_EQ(open_fd_count(), before);
      while (spawner->run_one()) {
      }
      EXPECT_EQ(outcome.calls(), 1);
    }
  };
  {
    SCOPED_TRACE("a deep tree");
    // Deep enough that a task has much of its own left when it is cancelled.
    temp_tree tree(scratch_base());
    for (int d = 0; d < 10; ++d) {
      const std::string top = "d" + std::to_string(d);
      tree.dir(top);
      for (int s = 0; s < 20; ++s) {
        const std::string dir = top + "/s" + std::to_string(s);
        tree.dir(dir);
        for (int f = 0; f < 100; ++f) {
          tree.file(dir + "/f" + std::to_string(f), 1);
        }
      }
    }
    check(tree.root(), 20000, 1);
  }
  {
    // Cancelled once parts of the listing are out, some of them being read.
    SCOPED_TRACE("a listing read in parts");
    std::mt19937_64 random(13);
    temp_tree tree;
    const tree_contents b = big_listing(tree, random);
    check(tree.root(), b.files, 2000);
  }
}

TEST(FolderSizeWalk, CancelWhileWaitingForItsFloorEndsAtOnce) {
  temp_tree tree;
  tree.file("a", 3);
  // The process's budget all leased: the walk's first task waits for its
  // floor, outside the spawner.
  descriptor_budget& budget = descriptor_budget::process();
  descriptor_lease all = budget.try_lease(1, budget.capacity());
  ASSERT_EQ(all.size(), budget.capacity());
  walk_outcome outcome;
  auto spawner = std::make_shared<manual_spawner>();
  const auto walk = folder_size_walk::start(tree.root(), with_tasks(4), spawner,
                                            outcome.callback());
  ASSERT_TRUE(spawner->run_one());
  EXPECT_EQ(outcome.calls(), 0);
  // Resumed to stop, its turn ends without a thread to run it.
  walk->cancel();
  ASSERT_EQ(outcome.calls(), 1);
  EXPECT_EQ(text_of(outcome.wait()), "Cancelled The walk was cancelled");
  all.reset();
  while (spawner->run_one()) {
  }
  EXPECT_EQ(outcome.calls(), 1);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(FolderSizeWalk, AThrowEndsTheWalkWithGenericFailure) {
  temp_tree tree;
  for (int d = 0; d < 30; ++d) {
    tree.dir("d" + std::to_string(d));
    tree.file("d" + std::to_string(d) + "/f", 1);
  }
  const int before = open_fd_count();
  auto spawner = std::make_shared<pool_spawner>(shared_pool());
  std::atomic<int> spawns{0};
  spawner->on_spawn = [&] {
    if (++spawns == 3) throw std::runtime_error("no more workers");
  };
  walk_outcome outcome;
  const auto walk = folder_size_walk::start(tree.root(), with_tasks(4), spawner,
                                            outcome.callback());
  EXPECT_EQ(text_of(outcome.wait()), "GenericFailure Panic in async function");
  EXPECT_GE(spawns.load(), 3);
  EXPECT_EQ(open_fd_count(), before);
  // Once no turn is left to run, nothing can end the walk a second time.
  EXPECT_TRUE(spawner->wait_until_no_turn_left(std::chrono::seconds(30)));
  EXPECT_EQ(outcome.calls(), 1);
}

TEST(FolderSizeWalk, ProgressGrowsToTheTotals) {
  temp_tree tree;
  tree.dir("d");
  tree.file("d/a", 5);
  tree.file("b", 6);
  walk_outcome outcome;
  const auto walk = folder_size_walk::start(
      tree.root(), with_tasks(2), std::make_shared<pool_spawner>(shared_pool()),
      outcome.callback());
  const std::string text = text_of(outcome.wait());
  const walk_counts seen = walk->progress();
  EXPECT_EQ(text, totals(11, 2, 2));
  EXPECT_EQ(totals(seen.bytes, seen.files, seen.directories), text);
}
}  // namespace
}  // namespace sizewalk::folder_size
