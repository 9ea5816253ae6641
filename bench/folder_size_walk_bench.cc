// folder_size_walk against get_folder_size, side by side in one process on the
// real worker pool, warm.
// Usage: folder_size_walk_bench ROOT [ROUNDS [TASKS...]]
//   ROUNDS defaults to 7; TASKS (max_tasks values) to 1 2 4 8 15; a value
//   followed by dN (15d3) walks with a breakdown of depth N. Each round
//   runs get_folder_size and one count per TASKS value, in an order rotated
//   every round, after one warm-up walk; prints each one's median and best
//   time and its ratio to get_folder_size's median. Every total is checked
//   against get_folder_size's (and a breakdown's root against the totals).
//   Then, during one count with the largest
//   TASKS value, a small task is queued on the same pool every 2 ms: prints
//   how long such a task waited for a worker (median and worst).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "folder_size/parallel/folder_size_walk.h"
#include "folder_size/sequential/get_folder_size.h"
#include "runtime/background_runtime.h"
// The test support's wait for one task, for the probes.
#include "../test/native/awaited_task.h"

namespace {

using sizewalk::folder_size::folder_size_options;
using sizewalk::folder_size::folder_size_totals;
using sizewalk::folder_size::folder_size_walk;

class pool_spawner final : public sizewalk::folder_size::task_spawner {
 public:
  explicit pool_spawner(sizewalk::runtime::background_runtime& pool)
      : pool_(pool) {}
  void spawn(std::move_only_function<void()> work) override {
    pool_.submit(std::move(work));
  }

 private:
  sizewalk::runtime::background_runtime& pool_;
};

// One walk of the comparison: its max_tasks, and a breakdown's depth.
struct walk_kind {
  std::size_t tasks = 1;
  std::optional<std::size_t> depth;
};

std::optional<std::uint64_t> count_bytes(
    sizewalk::runtime::background_runtime& pool, const std::string& root,
    walk_kind kind) {
  std::mutex lock;
  std::condition_variable ready;
  std::optional<sizewalk::result<folder_size_totals>> outcome;
  folder_size_options options;
  options.max_tasks = kind.tasks;
  options.depth = kind.depth;
  const auto walk = folder_size_walk::start(
      root, std::move(options), std::make_shared<pool_spawner>(pool),
      [&](sizewalk::result<folder_size_totals> ended) {
        const std::lock_guard guard(lock);
        outcome.emplace(std::move(ended));
        ready.notify_all();
      });
  std::unique_lock guard(lock);
  ready.wait(guard, [&] { return outcome.has_value(); });
  if (!*outcome) {
    std::fprintf(stderr, "%s\n", outcome->error().reason().c_str());
    return std::nullopt;
  }
  const folder_size_totals& totals = **outcome;
  if (kind.depth.has_value() != totals.breakdown.has_value() ||
      (totals.breakdown &&
       (totals.breakdown->bytes != totals.bytes ||
        totals.breakdown->files != totals.files ||
        totals.breakdown->directories != totals.directories))) {
    std::fprintf(stderr, "the breakdown's root is not the totals\n");
    return std::nullopt;
  }
  return totals.bytes;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: folder_size_walk_bench ROOT [ROUNDS [TASKS...]]\n");
    return 2;
  }
  const std::string root = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::vector<walk_kind> tasks;
  for (int i = 3; i < argc; ++i) {
    char* end = nullptr;
    walk_kind kind{std::strtoul(argv[i], &end, 10), std::nullopt};
    if (*end == 'd') kind.depth = std::strtoul(end + 1, nullptr, 10);
    tasks.push_back(kind);
  }
  if (tasks.empty()) {
    for (const std::size_t n : {1, 2, 4, 8, 15})
      tasks.push_back({n, std::nullopt});
  }
  std::size_t most_tasks = 0;
  for (const walk_kind& k : tasks) most_tasks = std::max(most_tasks, k.tasks);

  sizewalk::runtime::background_runtime pool(
      std::max<std::size_t>(15, most_tasks));
  const auto expected = sizewalk::folder_size::get_folder_size(root);
  if (!expected) {
    std::fprintf(stderr, "%s\n", expected.error().reason().c_str());
    return 1;
  }
  // Slot 0 is get_folder_size; slot i > 0 a count with tasks[i - 1].
  const std::size_t slots = tasks.size() + 1;
  std::vector<std::vector<double>> times(slots);
  for (int round = -1; round < rounds; ++round) {
    for (std::size_t k = 0; k < slots; ++k) {
      const std::size_t slot =
          (k + static_cast<std::size_t>(round < 0 ? 0 : round)) % slots;
      const auto started = std::chrono::steady_clock::now();
      std::optional<std::uint64_t> bytes;
      if (slot == 0) {
        const auto total = sizewalk::folder_size::get_folder_size(root);
        if (total) bytes = *total;
      } else {
        bytes = count_bytes(pool, root, tasks[slot - 1]);
      }
      const double ms = std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - started)
                            .count();
      if (bytes != *expected) {
        std::fprintf(stderr, "slot %zu: wrong total\n", slot);
        return 1;
      }
      if (round >= 0) times[slot].push_back(ms);
    }
  }
  const double base = median(times[0]);
  std::printf("%-26s %10s %10s %8s\n", root.c_str(), "median ms", "best ms",
              "speed-up");
  for (std::size_t slot = 0; slot < slots; ++slot) {
    std::string name = "get_folder_size";
    if (slot > 0) {
      const walk_kind& k = tasks[slot - 1];
      name = "max_tasks " + std::to_string(k.tasks);
      if (k.depth) name += " depth " + std::to_string(*k.depth);
    }
    const double m = median(times[slot]);
    std::printf("%-26s %10.2f %10.2f %7.2fx\n", name.c_str(), m,
                *std::ranges::min_element(times[slot]), base / m);
  }
  // Work queued behind a walk that takes every worker.
  std::vector<double> waits;
  {
    std::mutex lock;
    std::condition_variable ready;
    bool ended = false;
    folder_size_options options;
    options.max_tasks = most_tasks;
    const auto walk = folder_size_walk::start(
        root, std::move(options), std::make_shared<pool_spawner>(pool),
        [&](sizewalk::result<folder_size_totals>) {
          const std::lock_guard guard(lock);
          ended = true;
          ready.notify_all();
        });
    std::unique_lock guard(lock);
    while (!ready.wait_for(guard, std::chrono::milliseconds(2),
                           [&] { return ended; })) {
      guard.unlock();
      const auto queued = std::chrono::steady_clock::now();
      auto probe =
          sizewalk::testing::submit_awaited(pool, [queued, &waits, &lock] {
            const double ms = std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - queued)
                                  .count();
            const std::lock_guard g(lock);
            waits.push_back(ms);
          });
      (void)probe.wait();
      guard.lock();
    }
  }
  if (!waits.empty()) {
    std::printf(
        "queued work waited for a worker: median %.3f ms, worst %.3f "
        "ms (%zu tasks)\n",
        median(waits), *std::ranges::max_element(waits), waits.size());
  }
  return 0;
}
