// A walk whose width its turns set: how turns are measured, which walks the
// controller widens and where their turns go, how windows are made, and,
// with widths forced on a tree in the cache, the totals, the descriptors
// and cancelling while turns wait on the blocking threads. (A narrowed
// walk's parked tasks: walk_parking_test.cc.)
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
#include <optional>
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

using clock_type = width_gauge::clock;

// A turn of `ms` milliseconds that waited `waited` of its time.
turn_usage turn_of(double ms, double waited, std::uint64_t reads = 0) {
  turn_usage t;
  t.wall_ns = static_cast<std::uint64_t>(ms * 1e6);
  t.waited_ns =
      static_cast<std::uint64_t>(static_cast<double>(t.wall_ns) * waited);
  t.cpu_ns = t.wall_ns - t.waited_ns;
  t.reads = reads;
  return t;
}

TEST(ColdReads, WhichWalksTheControllerWidensAndWhereTheirTurnsGo) {
  const auto start = clock_type::time_point{} + std::chrono::hours(1);
  struct scenario {
    const char* name;
    std::size_t max_tasks, blocking_threads;
    cold_rule rule;
    std::optional<std::size_t> fixed;
    bool measured;
    bool controlled;
    std::size_t width;         // at the start
    bool waiting_turn_blocks;  // at the start
  };
  const scenario scenarios[] = {
      {"the default", 4, 100, cold_rule::detect, {}, true, true, 4, false},
      {"one thread: exact and narrow",
       1,
       100,
       cold_rule::detect,
       {},
       true,
       false,
       1,
       false},
      {"no blocking threads: the width given",
       4,
       0,
       cold_rule::detect,
       {},
       true,
       false,
       4,
       false},
      {"a platform that does not tell",
       4,
       100,
       cold_rule::detect,
       {},
       false,
       false,
       4,
       false},
      {"never", 4, 100, cold_rule::never, {}, true, false, 4, false},
      {"always: the widest (within the blocking threads), every turn "
       "blocking",
       4,
       100,
       cold_rule::always,
       {},
       true,
       false,
       104,
       true},
      {"always, past 8 more per processor: at least 128 more",
       4,
       500,
       cold_rule::always,
       {},
       true,
       false,
       132,
       true},
      {"always, 8 more per processor past 128",
       20,
       500,
       cold_rule::always,
       {},
       true,
       false,
       180,
       true},
      {"always, within the blocking threads",
       4,
       5,
       cold_rule::always,
       {},
       true,
       false,
       9,
       true},
      {"a fixed width past the processors", 4, 100, cold_rule::detect, 40, true,
       false, 40, true},
      {"a fixed width below them", 4, 100, cold_rule::detect, 2, true, false, 2,
       false},
  };
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    width_gauge gauge(s.max_tasks, s.blocking_threads, s.rule, s.fixed,
                      s.measured, start);
    EXPECT_EQ(gauge.controlled(), s.controlled);
    EXPECT_EQ(gauge.width(), s.width);
    EXPECT_EQ(gauge.note_turn(turn_of(1, 0.9), start, 0),
              s.waiting_turn_blocks);
    EXPECT_EQ(gauge.note_turn(std::nullopt, start, 0),
              s.rule == cold_rule::always);
    if (s.rule != cold_rule::always) {
      EXPECT_FALSE(gauge.note_turn(turn_of(1, 0), start, 0));
    }
  }
}

TEST(ColdReads, TurnsThatWaitWidenAWalkThatCountsFasterForIt) {
  // A fake clock and a walk whose rate rises with its width: each
  // millisecond every task in flight ends a turn that waited nine tenths of
  // it and counted 10 entries.
  const auto start = clock_type::time_point{} + std::chrono::hours(1);
  width_gauge gauge(4, 100, cold_rule::detect, std::nullopt, true, start);
  auto now = start;
  std::uint64_t entries = 0;
  std::size_t widest = 0;
  bool blocked = false;
  for (int ms = 0; ms < 400; ++ms) {
    now += std::chrono::milliseconds(1);
    const std::size_t width = gauge.width();
    widest = std::max(widest, width);
    for (std::size_t t = 0; t < width; ++t) {
      entries += 10;
      const bool wider = gauge.width() > 4;
      const bool blocking = gauge.note_turn(turn_of(1, 0.9), now, entries);
      // Past the processors, a turn that waited goes to a blocking thread.
      EXPECT_EQ(blocking, wider);
      blocked = blocked || blocking;
      // One that did not wait keeps to the processors.
      EXPECT_FALSE(gauge.note_turn(turn_of(0.01, 0), now, entries));
    }
  }
  EXPECT_GE(widest, 16u);
  EXPECT_TRUE(blocked);
  EXPECT_TRUE(gauge.cold());
}

TEST(ColdReads, AWindowLastsItsTimeAndUntilItHasEntriesOrItsLongest) {
  // Four tasks, each ending a turn of 1 ms every millisecond that waited
  // nine tenths of it: the controller's first measurement (two windows)
  // finds the walk waiting, and probes wider at once. When that happens
  // tells how long its windows lasted.
  const auto start = clock_type::time_point{} + std::chrono::hours(1);
  const auto first_change = [&](std::uint64_t entries_per_turn) {
    width_gauge gauge(4, 100, cold_rule::detect, std::nullopt, true, start);
    std::uint64_t entries = 0;
    for (int ms = 1; ms <= 200; ++ms) {
      for (int t = 0; t < 4; ++t) {
        entries += entries_per_turn;
        (void)gauge.note_turn(turn_of(1, 0.9),
                              start + std::chrono::milliseconds(ms), entries);
        if (gauge.width() != 4) return ms;
      }
    }
    return 0;
  };
  // Windows of 5 ms: to 5 ms, then to 10.
  EXPECT_EQ(first_change(10), 10);
  // 4 entries a millisecond: each window waits for its 64, 16 ms.
  EXPECT_EQ(first_change(1), 32);
  // Nothing counted: windows of 40 ms, which judge nothing.
  EXPECT_EQ(first_change(0), 0);
}

TEST(ColdReads, TheLookUpCapSettlesWhereOneDirectorysLookUpsPeak) {
  // A fake clock and tasks that only look up names in shared directories,
  // as many in each as the cap lets: each millisecond each ends a turn of
  // 1 ms that read from storage and waited a twentieth of it. In one
  // directory the look-ups pay up to 4 tasks; past them, its lock spins
  // and they count less together. Per directory in work, whether one or
  // three are walked at once: the cap settles at 4, and the width, which
  // no other turn measures, stays at the processors.
  for (const std::size_t directories : {1u, 3u}) {
    SCOPED_TRACE(directories);
    const auto start = clock_type::time_point{} + std::chrono::hours(1);
    width_gauge gauge(15, 200, cold_rule::detect, std::nullopt, true, start);
    ASSERT_EQ(gauge.look_up_cap(), 15u);
    auto now = start;
    std::uint64_t entries = 0;
    double owed = 0;
    std::vector<std::size_t> caps;
    for (int ms = 0; ms < 3000; ++ms) {
      now += std::chrono::milliseconds(1);
      const std::size_t k = gauge.look_up_cap();
      caps.push_back(k);
      const auto tasks = static_cast<double>(k);
      const double per_directory = k <= 4 ? 40 * tasks : 640 / tasks;
      for (std::size_t d = 0; d < directories; ++d) {
        for (std::size_t t = 0; t < k; ++t) {
          owed += per_directory / tasks;
          const auto counted = static_cast<std::uint64_t>(owed);
          owed -= static_cast<double>(counted);
          entries += counted;
          (void)gauge.note_turn(
              turn_of(1, 0.05, 1), now, entries,
              {std::max<std::uint64_t>(counted, 1), directories});
        }
      }
    }
    std::size_t at_four = 0;
    for (std::size_t i = caps.size() / 2; i < caps.size(); ++i) {
      EXPECT_TRUE(caps[i] >= 3 && caps[i] <= 6) << caps[i];
      if (caps[i] == 4) ++at_four;
    }
    EXPECT_GE(static_cast<double>(at_four), 0.6 * (caps.size() / 2.0));
    EXPECT_EQ(gauge.width(), 15u);
  }
  // A walk that keeps its width has no cap.
  const auto start = clock_type::time_point{} + std::chrono::hours(1);
  const width_gauge fixed(15, 200, cold_rule::detect, 8, true, start);
  EXPECT_EQ(fixed.look_up_cap(), SIZE_MAX);
}

// Blocks the calling thread has read from storage so far.
std::uint64_t blocks_read() {
  struct rusage usage;
  return ::getrusage(RUSAGE_THREAD, &usage) == 0
             ? static_cast<std::uint64_t>(usage.ru_inblock)
             : 0;
}

TEST(ColdReads, ATurnThatSleptOrReadWaitedOneThatComputedDidNot) {
  const auto measure_turn = [](const auto& work) {
    turn_meter meter;
    meter.start(std::chrono::steady_clock::now());
    work();
    const auto turn = meter.finish(std::chrono::steady_clock::now());
    EXPECT_TRUE(turn.has_value());
    return turn.value_or(turn_usage{});
  };
  const auto measure = [&](const auto& work) {
    return measure_turn(work).waited_share();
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
  // one that slept did (as for a FUSE or NFS reply), most of the turn.
  EXPECT_EQ(measure(computes), 0u);
  EXPECT_GT(measure(sleeps), share_scale / 2);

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
  const turn_usage turn = measure_turn([&] {
    for (off_t at = 0; at < static_cast<off_t>(bytes.size()); at += 4096) {
      if (::pread(in, bytes.data(), 4096, at) != 4096) break;
      ::posix_fadvise(in, at, 4096, POSIX_FADV_DONTNEED);
    }
  });
  const std::uint64_t read = blocks_read() - before;
  ::close(in);
  if (read == 0) GTEST_SKIP() << "/tmp reads nothing from a device here";
  EXPECT_EQ(turn.reads, read);
  EXPECT_GT(turn.waited_share(), 0u);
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
    struct walk_kind {
      const char* name;
      cold_rule rule;
      std::optional<std::size_t> width;
    };
    // As given, the widest, found, and forced widths below, at and past the
    // processors (there on the blocking threads for turns that wait).
    const walk_kind kinds[] = {
        {"never", cold_rule::never, {}},     {"always", cold_rule::always, {}},
        {"detect", cold_rule::detect, {}},   {"width 1", cold_rule::detect, 1},
        {"width 3", cold_rule::detect, 3},   {"width 8", cold_rule::detect, 8},
        {"width 40", cold_rule::detect, 40},
    };
    for (const walk_kind& kind : kinds) {
      SCOPED_TRACE(kind.name);
      const int before = open_fd_count();
      auto spawner = std::make_shared<counting_spawner>(pool_with_waiters());
      folder_size_options options;
      options.max_tasks = 4;
      options.cold = kind.rule;
      options.width = kind.width;
      walk_outcome outcome;
      const auto walk = folder_size_walk::start(root, std::move(options),
                                                spawner, outcome.callback());
      const auto& ended = outcome.wait();
      ASSERT_TRUE(ended) << text_of(ended);
      EXPECT_EQ(ended->bytes, *expected);
      if (kind.rule == cold_rule::never) never_text = text_of(ended);
      EXPECT_EQ(text_of(ended), never_text);
      EXPECT_EQ(open_fd_count(), before);
      if (kind.rule == cold_rule::always) {
        // Every turn but the first waits on the blocking threads.
        EXPECT_GT(spawner->spawned_blocking.load(), 4);
      }
      if (kind.rule == cold_rule::never || kind.width.value_or(0) == 1) {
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
