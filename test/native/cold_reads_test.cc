// A walk that runs tasks beyond max_tasks on blocking threads: how turns are
// measured and the limit follows them, and, with the extra tasks forced on
// (cold_rule::always) on a tree in the cache, the totals, the descriptors
// and cancelling while turns wait on those threads.
#include "folder_size/parallel/cold_reads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "canned_trees.h"
#include "folder_size/parallel/folder_size_walk.h"
#include "folder_size/sequential/get_folder_size.h"
#include "folder_size_walk_support.h"
#include "pool_spawner.h"
#include "runtime/background_runtime.h"
#include "temp_tree.h"

namespace sizewalk::folder_size {
namespace {

using sizewalk::testing::big_listing;
using sizewalk::testing::manual_spawner;
using sizewalk::testing::open_fd_count;
using sizewalk::testing::scratch_base;
using sizewalk::testing::temp_tree;
using sizewalk::testing::text_of;
using sizewalk::testing::totals;
using sizewalk::testing::tree_contents;
using sizewalk::testing::walk_outcome;

TEST(ColdReads, TheTaskLimitFollowsHowMuchTheTurnsWait) {
  constexpr unsigned all = share_scale;
  struct step {
    unsigned share;  // of every turn counted
    int turns;
    std::size_t limit;  // after them
    bool blocking;      // what the last note_turn answered
    bool cold;
  };
  struct scenario {
    const char* name;
    cold_rule rule;
    std::size_t blocking_threads;
    std::vector<step> steps;
  };
  // max_tasks 4: at most 4 * blocked_tasks_per_core = 32 more, within the
  // blocking threads.
  const scenario scenarios[] = {
      {"turns that wait wholly, then not at all: warm again within a few",
       cold_rule::detect,
       100,
       {{0, 10, 4, false, false},
        {all, 40, 36, true, true},
        {0, 4, 4, false, false}}},
      {"the blocking threads bound the extra tasks",
       cold_rule::detect,
       5,
       {{all, 40, 9, true, true}}},
      {"turns that wait a fifth of their time: every extra task; one that "
       "waited less than an eighth stays on the processors",
       cold_rule::detect,
       100,
       {{200, 60, 36, true, true}, {100, 1, 36, false, true}}},
      {"waiting less than an eighth keeps to max_tasks",
       cold_rule::detect,
       100,
       {{100, 60, 4, false, false}}},
      {"no blocking threads",
       cold_rule::detect,
       0,
       {{all, 40, 4, false, false}}},
      {"never", cold_rule::never, 100, {{all, 40, 4, false, false}}},
      {"always, even when no turn waits",
       cold_rule::always,
       100,
       {{0, 1, 36, true, true}}},
  };
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    cold_gauge gauge(4, s.blocking_threads, s.rule);
    EXPECT_EQ(gauge.task_limit(), s.rule == cold_rule::always ? 36u : 4u);
    for (const step& st : s.steps) {
      bool blocking = false;
      for (int i = 0; i < st.turns; ++i) blocking = gauge.note_turn(st.share);
      EXPECT_EQ(gauge.task_limit(), st.limit);
      EXPECT_EQ(blocking, st.blocking);
      EXPECT_EQ(gauge.cold(), st.cold);
    }
  }
}

// Blocks the calling thread has read from storage so far.
std::uint64_t blocks_read() {
  struct rusage usage;
  return ::getrusage(RUSAGE_THREAD, &usage) == 0
             ? static_cast<std::uint64_t>(usage.ru_inblock)
             : 0;
}

TEST(ColdReads, ATurnThatReadFromStorageWaitedOneThatSleptOrComputedDidNot) {
  const auto measure = [](const auto& work) {
    turn_meter meter;
    meter.start(std::chrono::steady_clock::now());
    work();
    return meter.waited_share();
  };
  const auto started = std::chrono::steady_clock::now();
  const auto computes = [&] {
    while (std::chrono::steady_clock::now() - started <
           std::chrono::milliseconds(5)) {
    }
  };
  const auto sleeps = [] {
    const timespec pause{0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  };
  // Made to give the processor up on a busy machine, it still did not wait;
  // nor did one that waited for a timer or a lock: only the disk counts.
  EXPECT_EQ(measure(computes), 0u);
  EXPECT_EQ(measure(sleeps), 0u);

  // A file put out of the page cache, read back: the thread waits for the
  // device. On a file system without one (tmpfs) nothing is read.
  temp_tree tree;  // under /tmp, not the memory-backed scratch place
  const std::string file = tree.path("cold");
  std::vector<char> bytes(8u << 20, 'x');
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  ASSERT_EQ(::write(out, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::fsync(out), 0);
  ::close(out);
  const int in = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  ::posix_fadvise(in, 0, 0, POSIX_FADV_DONTNEED);
  const std::uint64_t before = blocks_read();
  const unsigned share = measure([&] {
    for (off_t at = 0; at < static_cast<off_t>(bytes.size()); at += 4096) {
      if (::pread(in, bytes.data(), 4096, at) != 4096) break;
      ::posix_fadvise(in, at, 4096, POSIX_FADV_DONTNEED);
    }
  });
  const std::uint64_t read = blocks_read() - before;
  ::close(in);
  if (read == 0) GTEST_SKIP() << "/tmp reads nothing from a device here";
  EXPECT_GT(share, 0u);
}

// A pool with waiters, counting which turns went where.
class counting_spawner final : public task_spawner {
 public:
  explicit counting_spawner(runtime::background_runtime& pool) : pool_(pool) {}
  void spawn(move_only_function<void()> work) override {
    ++spawned;
    pool_.submit(std::move(work));
  }
  void spawn_blocking(move_only_function<void()> work) override {
    ++spawned_blocking;
    pool_.submit_blocking(std::move(work));
  }
  [[nodiscard]] std::size_t blocking_threads() const noexcept override {
    return pool_.waiter_count();
  }
  std::atomic<int> spawned{0};
  std::atomic<int> spawned_blocking{0};

 private:
  runtime::background_runtime& pool_;
};

// Leaked, as the shared pool: its threads are detached.
runtime::background_runtime& pool_with_waiters() {
  static auto* pool = new runtime::background_runtime(4, 24);
  return *pool;
}

TEST(ColdReads, ExtraTasksForcedOnCountWhatGetFolderSizeCounts) {
  std::mt19937_64 random(21);
  temp_tree listing;
  const tree_contents b = big_listing(listing, random);
  temp_tree deep(scratch_base());
  deep.chain(30, "c", 2, 3);
  for (int d = 0; d < 40; ++d) {
    const std::string dir = "w" + std::to_string(d);
    deep.dir(dir);
    for (int f = 0; f < 30; ++f) deep.file(dir + "/f" + std::to_string(f), f);
  }
  for (const std::string& root : {listing.root(), deep.root()}) {
    SCOPED_TRACE(root);
    const auto expected = get_folder_size(root);
    ASSERT_TRUE(expected);
    std::string never_text;
    for (const cold_rule rule :
         {cold_rule::never, cold_rule::always, cold_rule::detect}) {
      SCOPED_TRACE(static_cast<int>(rule));
      const int before = open_fd_count();
      auto spawner = std::make_shared<counting_spawner>(pool_with_waiters());
      folder_size_options options;
      options.max_tasks = 4;
      options.cold = rule;
      walk_outcome outcome;
      const auto walk = folder_size_walk::start(root, std::move(options),
                                                spawner, outcome.callback());
      const auto& ended = outcome.wait();
      ASSERT_TRUE(ended) << text_of(ended);
      EXPECT_EQ(ended->bytes, *expected);
      if (rule == cold_rule::never) never_text = text_of(ended);
      EXPECT_EQ(text_of(ended), never_text);
      EXPECT_EQ(open_fd_count(), before);
      if (rule == cold_rule::always) {
        // Every turn but the first waits on the blocking threads.
        EXPECT_GT(spawner->spawned_blocking.load(), 4);
      }
      if (rule == cold_rule::never) {
        EXPECT_EQ(spawner->spawned_blocking.load(), 0);
      }
    }
  }
  EXPECT_EQ(text_of(get_folder_size(listing.root())),
            "ok " + std::to_string(b.bytes) + " bytes");
}

TEST(ColdReads, CancelWithTurnsQueuedForTheBlockingThreads) {
  temp_tree tree(scratch_base());
  for (int d = 0; d < 40; ++d) {
    const std::string top = "d" + std::to_string(d);
    tree.dir(top);
    for (int s = 0; s < 10; ++s) {
      const std::string dir = top + "/s" + std::to_string(s);
      tree.dir(dir);
      for (int f = 0; f < 50; ++f) tree.file(dir + "/f" + std::to_string(f), 1);
    }
  }
  const int before = open_fd_count();
  auto spawner = std::make_shared<manual_spawner>(64);
  folder_size_options options;
  options.max_tasks = 2;
  options.cold = cold_rule::always;
  walk_outcome outcome;
  const auto walk = folder_size_walk::start(tree.root(), std::move(options),
                                            spawner, outcome.callback());
  // Until more tasks are queued than max_tasks allows on the processors.
  while (spawner->queued() <= 2) ASSERT_TRUE(spawner->run_one());
  EXPECT_GT(spawner->blocking(), 0);
  EXPECT_GT(open_fd_count(), before);
  const std::size_t in_flight = spawner->queued();
  walk->cancel();
  std::size_t turns = 0;
  while (spawner->run_one()) ++turns;
  EXPECT_LE(turns, in_flight);
  EXPECT_EQ(outcome.calls(), 1);
  EXPECT_EQ(text_of(outcome.wait()), "Cancelled The walk was cancelled");
  EXPECT_EQ(open_fd_count(), before);
  EXPECT_LT(walk->progress().files, 40u * 10 * 50);
}

}  // namespace
}  // namespace sizewalk::folder_size
