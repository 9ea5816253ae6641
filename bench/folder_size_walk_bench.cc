// folder_size_walk against get_folder_size, side by side in one process on the
// real worker pool, warm (or cold: --cold).
// Usage: folder_size_walk_bench ROOT [ROUNDS [TASKS...]]
//        folder_size_walk_bench --cold ROOT [ROUNDS]
//   ROUNDS defaults to 7; TASKS (max_tasks values) to 1 2 4 8 15; a value
//   followed by dN (15d3) walks with a breakdown of depth N; the pool has 8
//   waiters per worker, as the addon's. Each round runs get_folder_size and
//   one count per TASKS value, in an order rotated every round, after one
//   warm-up walk; prints each one's median and best
//   time and its ratio to get_folder_size's median. Every total is checked
//   against get_folder_size's (and a breakdown's root against the totals).
//   Then, during one count with the largest
//   TASKS value, a small task is queued on the same pool every 2 ms: prints
//   how long such a task waited for a worker (median and worst).
//   --cold: drops the page cache (root only) before every run of
//   get_folder_size and of the walk with 15 tasks under each cold_rule
//   (never: the walk keeps to the workers; detect: the default; always),
//   on a pool of 15 workers and 120 waiters, in an order rotated every
//   round (default 5);
//   prints each one's median time, and the device's reads, megabytes and
//   mean queue depth (vda in /proc/diskstats, or the first disk there)
//   during the runs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "folder_size/parallel/folder_size_walk.h"
#include "folder_size/sequential/get_folder_size.h"
#include "runtime/awaited_task.h"
#include "runtime/background_runtime.h"
// The test support's wait for one task, for the probes.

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
  void spawn_blocking(std::move_only_function<void()> work) override {
    pool_.submit_blocking(std::move(work));
  }
  [[nodiscard]] std::size_t blocking_threads() const noexcept override {
    return pool_.waiter_count();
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
    walk_kind kind,
    sizewalk::folder_size::cold_rule cold =
        sizewalk::folder_size::cold_rule::detect) {
  std::mutex lock;
  std::condition_variable ready;
  std::optional<sizewalk::folder_size::walk_outcome> outcome;
  folder_size_options options;
  options.max_tasks = kind.tasks;
  options.depth = kind.depth;
  options.cold = cold;
  const auto walk = folder_size_walk::start(
      root, std::move(options), std::make_shared<pool_spawner>(pool),
      [&](sizewalk::folder_size::walk_outcome ended) {
        const std::lock_guard guard(lock);
        outcome.emplace(std::move(ended));
        ready.notify_all();
      });
  std::unique_lock guard(lock);
  ready.wait(guard, [&] { return outcome.has_value(); });
  if (!*outcome) {
    std::fprintf(stderr, "%s\n", outcome->error().error.reason().c_str());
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

// Reads, sectors and the weighted milliseconds in queue of one disk so far.
struct disk_reading {
  double reads = 0;
  double sectors = 0;
  double queued_ms = 0;
};

disk_reading read_disk() {
  std::ifstream stats("/proc/diskstats");
  std::string line;
  std::optional<disk_reading> first;
  while (std::getline(stats, line)) {
    std::istringstream fields(line);
    std::string major, minor, name;
    double f[11] = {};
    fields >> major >> minor >> name;
    for (double& v : f) fields >> v;
    const disk_reading r{f[0], f[2], f[10]};
    if (name == "vda") return r;
    if (!first && name.rfind("loop", 0) != 0 && name.rfind("ram", 0) != 0 &&
        name.rfind("zram", 0) != 0) {
      first = r;
    }
  }
  return first.value_or(disk_reading{});
}

// Whether the page cache could be dropped.
bool drop_caches() {
  ::sync();
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "3\n";
  drop.flush();
  return static_cast<bool>(drop);
}

int cold_main(const std::string& root, int rounds) {
  using sizewalk::folder_size::cold_rule;
  if (!drop_caches()) {
    std::printf(
        "cold runs skipped: /proc/sys/vm/drop_caches is not writable\n");
    return 0;
  }
  constexpr std::size_t tasks = 15;
  sizewalk::runtime::background_runtime pool(tasks, 8 * tasks);
  const auto expected = sizewalk::folder_size::get_folder_size(root);
  if (!expected) {
    std::fprintf(stderr, "%s\n", expected.error().reason().c_str());
    return 1;
  }
  struct variant {
    const char* name;
    std::optional<cold_rule> rule;  // none: get_folder_size
    std::vector<double> ms;
    disk_reading disk;
  };
  std::vector<variant> variants = {
      {"get_folder_size", std::nullopt, {}, {}},
      {"15 tasks, never", cold_rule::never, {}, {}},
      {"15 tasks, detect", cold_rule::detect, {}, {}},
      {"15 tasks, always", cold_rule::always, {}, {}},
  };
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < variants.size(); ++k) {
      variant& v =
          variants[(k + static_cast<std::size_t>(round)) % variants.size()];
      (void)drop_caches();
      const disk_reading before = read_disk();
      const auto started = std::chrono::steady_clock::now();
      std::optional<std::uint64_t> bytes;
      if (v.rule) {
        bytes = count_bytes(pool, root, {tasks, std::nullopt}, *v.rule);
      } else if (const auto total =
                     sizewalk::folder_size::get_folder_size(root)) {
        bytes = *total;
      }
      const double ms = std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - started)
                            .count();
      const disk_reading after = read_disk();
      if (bytes != *expected) {
        std::fprintf(stderr, "%s: wrong total\n", v.name);
        return 1;
      }
      v.ms.push_back(ms);
      v.disk.reads += after.reads - before.reads;
      v.disk.sectors += after.sectors - before.sectors;
      v.disk.queued_ms += after.queued_ms - before.queued_ms;
    }
  }
  double load[1] = {0};
  (void)::getloadavg(load, 1);
  std::printf("%s cold, %d rounds, load average %.1f at the end\n",
              root.c_str(), rounds, load[0]);
  std::printf("%-20s %10s %8s %8s %10s\n", "", "median ms", "reads", "MB",
              "queue");
  for (const variant& v : variants) {
    double total_ms = 0;
    for (const double ms : v.ms) total_ms += ms;
    std::printf("%-20s %10.1f %8.0f %8.1f %10.1f\n", v.name, median(v.ms),
                v.disk.reads / rounds, v.disk.sectors * 512 / 1e6 / rounds,
                v.disk.queued_ms / total_ms);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--cold") == 0) {
    return cold_main(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
  }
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

  // With waiters, as the addon's pool: a warm walk must keep off them.
  const std::size_t workers = std::max<std::size_t>(15, most_tasks);
  sizewalk::runtime::background_runtime pool(workers, 8 * workers);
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
        [&](sizewalk::folder_size::walk_outcome) {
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
          sizewalk::runtime::submit_awaited(pool, [queued, &waits, &lock] {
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
