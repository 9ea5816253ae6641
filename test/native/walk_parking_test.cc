// A narrowed walk parks the turns of the tasks past its width, which hold
// their descriptors; cancelling ends them, widening resumes them. The tasks
// that look up one shared directory's names keep within the look-up cap.
// Linked
// with the seam's wrappers (seam_faults.h): a metadata call that takes 2 ms
// ends every turn within its first entries, so that tasks are caught in the
// middle of their work on any machine.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "folder_size/parallel/folder_size_walk.h"
#include "folder_size/parallel/parallel_walk.h"
#include "folder_size/sequential/get_folder_size.h"
#include "folder_size_walk_support.h"
#include "seam_faults.h"
#include "temp_tree.h"

namespace sizewalk::folder_size {
namespace {

using sizewalk::testing::manual_spawner;
using sizewalk::testing::open_fd_count;
using sizewalk::testing::scratch_base;
using sizewalk::testing::set_metadata_delay;
using sizewalk::testing::temp_tree;
using sizewalk::testing::text_of;
using sizewalk::testing::walk_outcome;

// Metadata calls that take `delay` while it lives.
class slow_metadata final {
 public:
  explicit slow_metadata(std::chrono::nanoseconds delay) {
    set_metadata_delay(delay);
  }
  slow_metadata(const slow_metadata&) = delete;
  slow_metadata& operator=(const slow_metadata&) = delete;
  ~slow_metadata() { end(); }
  void end() { set_metadata_delay({}); }
};

// Widened (the widest, every turn blocking), its turns run by hand, then
// narrowed to one task: the turns of the others park at their ends. Then
// either cancelled, or widened again and walked to the end.
TEST(WalkParking, ANarrowedWalkParksItsTasksAndCancelOrWideningEndsTheirWait) {
  temp_tree tree(scratch_base());
  for (int d = 0; d < 8; ++d) {
    const std::string top = "d" + std::to_string(d);
    tree.dir(top);
    for (int s = 0; s < 2; ++s) {
      const std::string dir = top + "/s" + std::to_string(s);
      tree.dir(dir);
      for (int f = 0; f < 100; ++f) {
        tree.file(dir + "/f" + std::to_string(f), f);
      }
    }
  }
  const auto expected = get_folder_size(tree.root());
  ASSERT_TRUE(expected);
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "widened again");
    const int before = open_fd_count();
    slow_metadata slow(std::chrono::milliseconds(2));
    auto spawner = std::make_shared<manual_spawner>(64);
    folder_size_options options;
    options.max_tasks = 2;
    options.cold = cold_rule::always;
    walk_outcome outcome;
    const auto walk =
        std::dynamic_pointer_cast<parallel_walk>(folder_size_walk::start(
            tree.root(), std::move(options), spawner, outcome.callback()));
    ASSERT_TRUE(walk);
    const std::size_t widest = walk->width();
    EXPECT_EQ(widest, 66u);  // 2, and the spawner's 64 blocking threads
    // Until several tasks are in the middle of a directory each (a turn
    // reads a few entries before it sees its time is up).
    while (walk->progress().files < 5 * 8) {
      ASSERT_TRUE(spawner->run_one());
    }
    ASSERT_GT(spawner->queued(), 4u);
    walk->set_width(1);
    // Every turn that ends while more than one task runs parks, until one
    // is left queued.
    for (int turns = 0; spawner->queued() > 1 && turns < 1000; ++turns) {
      ASSERT_TRUE(spawner->run_one());
    }
    EXPECT_EQ(spawner->queued(), 1u);
    EXPECT_GE(walk->parked(), 3u);
    EXPECT_GT(open_fd_count(), before);
    EXPECT_EQ(outcome.calls(), 0);
    slow.end();
    if (cancel) {
      walk->cancel();
      EXPECT_EQ(walk->parked(), 0u);
      while (spawner->run_one()) {
      }
      EXPECT_EQ(text_of(outcome.wait()), "Cancelled The walk was cancelled");
    } else {
      const std::size_t parked = walk->parked();
      walk->set_width(widest);
      EXPECT_EQ(walk->parked(), 0u);
      EXPECT_EQ(spawner->queued(), 1 + parked);
      while (spawner->run_one()) {
      }
      ASSERT_TRUE(outcome.wait()) << text_of(outcome.wait());
      EXPECT_EQ(outcome.wait()->bytes, *expected);
    }
    EXPECT_EQ(outcome.calls(), 1);
    EXPECT_EQ(open_fd_count(), before);
  }
}

// One directory of many files beside a few small ones, walked by 8 tasks
// whose turns are run by hand; metadata calls of 20 us end each turn in
// the middle of its slice or part (64 names take 1.28 ms, a slice's turn
// 0.25 ms), so a task that took one keeps its seat through several turns.
// With a cap, no more tasks than it look up the directory's names at once,
// and as many do; without, more do. The totals are get_folder_size's and
// every descriptor comes back. (In parts where ext4 splits the larger
// listing, in slices elsewhere.)
TEST(WalkParking, NoMoreTasksThanTheLookUpCapLookUpOneDirectoryAtOnce) {
  for (const int files : {3000, 12000}) {
    SCOPED_TRACE(files);
    temp_tree tree(scratch_base());
    tree.dir("wide");
    for (int f = 0; f < files; ++f) {
      tree.file("wide/f" + std::to_string(f),
                static_cast<std::uint64_t>(f % 7));
    }
    for (int d = 0; d < 4; ++d) {
      const std::string dir = "d" + std::to_string(d);
      tree.dir(dir);
      for (int f = 0; f < 10; ++f) tree.file(dir + "/f" + std::to_string(f), 3);
    }
    const auto expected = get_folder_size(tree.root());
    ASSERT_TRUE(expected);
    for (const std::size_t cap : {1u, 2u, 3u, 0u}) {
      SCOPED_TRACE(cap);
      const int before = open_fd_count();
      slow_metadata slow(std::chrono::microseconds(20));
      auto spawner = std::make_shared<manual_spawner>(64);
      folder_size_options options;
      options.max_tasks = 8;
      options.width = 8;
      walk_outcome outcome;
      const auto walk =
          std::dynamic_pointer_cast<parallel_walk>(folder_size_walk::start(
              tree.root(), std::move(options), spawner, outcome.callback()));
      ASSERT_TRUE(walk);
      if (cap != 0) walk->set_look_up_cap(cap);
      while (spawner->run_one()) {
      }
      ASSERT_TRUE(outcome.wait()) << text_of(outcome.wait());
      EXPECT_EQ(outcome.wait()->bytes, *expected);
      if (cap != 0) {
        EXPECT_EQ(walk->most_looking_up(), cap);
      } else {
        EXPECT_GT(walk->most_looking_up(), 3u);
      }
      EXPECT_EQ(open_fd_count(), before);
    }
  }
}

}  // namespace
}  // namespace sizewalk::folder_size
