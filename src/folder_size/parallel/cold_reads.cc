#include "folder_size/parallel/cold_reads.h"

#include <algorithm>

namespace sizewalk::folder_size {

void turn_meter::start(std::chrono::steady_clock::time_point now) noexcept {
  started_ = now;
  usage_ = read_thread_usage();
}

unsigned turn_meter::waited_share() const noexcept {
  if (!usage_) return 0;
  const auto now = read_thread_usage();
  // Waiting for a lock or for work is no sign of a cold tree: a warm walk
  // whose threads contend would take on the blocking threads and crowd its
  // own processors. A turn waited only if it also read from storage.
  if (!now || now->waits == usage_->waits || now->reads == usage_->reads) {
    return 0;
  }
  const auto wall = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - started_)
          .count());
  const std::uint64_t cpu = now->cpu_ns - usage_->cpu_ns;
  if (wall == 0 || cpu >= wall) return 0;
  return static_cast<unsigned>((wall - cpu) * share_scale / wall);
}

cold_gauge::cold_gauge(std::size_t max_tasks, std::size_t blocking_threads,
                       cold_rule rule) noexcept
    : max_tasks_(max_tasks),
      extra_(
          rule == cold_rule::never
              ? 0
              : std::min(blocking_threads, max_tasks * blocked_tasks_per_core)),
      rule_(rule) {}

bool cold_gauge::note_turn(unsigned waited_share) noexcept {
  if (extra_ == 0) return false;
  if (rule_ == cold_rule::always) return true;
  unsigned average = average_.load(std::memory_order_relaxed);
  unsigned next = 0;
  do {
    next = average - average / 2 + waited_share / 2;
  } while (next != average && !average_.compare_exchange_weak(
                                  average, next, std::memory_order_relaxed));
  return waited_share >= cold_share && cold();
}

std::size_t cold_gauge::task_limit() const noexcept {
  return cold() ? max_tasks_ + extra_ : max_tasks_;
}

}  // namespace sizewalk::folder_size
