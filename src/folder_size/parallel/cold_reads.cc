#include "folder_size/parallel/cold_reads.h"

#include <algorithm>
#include <cstdint>

namespace sizewalk::folder_size {
namespace {

std::int64_t ns_of(width_gauge::clock::time_point t) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
      .count();
}

// How many tasks past max_tasks a walk may run.
std::size_t extra_tasks(std::size_t max_tasks,
                        std::size_t blocking_threads) noexcept {
  return std::min(blocking_threads, std::max(max_tasks * blocked_tasks_per_core,
                                             least_blocked_tasks));
}

}  // namespace

void turn_meter::start(std::chrono::steady_clock::time_point now) noexcept {
  started_ = now;
  usage_ = read_thread_usage();
}

std::optional<turn_usage> turn_meter::finish(
    std::chrono::steady_clock::time_point now) const noexcept {
  if (!usage_) return std::nullopt;
  const auto after = read_thread_usage();
  if (!after) return std::nullopt;
  const auto wall = static_cast<std::uint64_t>(std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_)
          .count(),
      0));
  turn_usage turn;
  turn.wall_ns = wall;
  turn.cpu_ns = std::min(after->cpu_ns - usage_->cpu_ns, wall);
  // Time off the processor is shared between the times the thread gave it
  // up and the times it was made to (preempted on a busy machine, which is
  // no wait), by their counts.
  const std::uint64_t waits = after->waits - usage_->waits;
  const std::uint64_t preemptions = after->preemptions - usage_->preemptions;
  if (waits != 0) {
    turn.waited_ns = (wall - turn.cpu_ns) * waits / (waits + preemptions);
  }
  turn.reads = after->reads - usage_->reads;
  return turn;
}

width_gauge::width_gauge(std::size_t max_tasks, std::size_t blocking_threads,
                         cold_rule rule, std::optional<std::size_t> fixed,
                         bool measured, clock::time_point now)
    : max_tasks_(std::max<std::size_t>(max_tasks, 1)),
      rule_(blocking_threads == 0 && rule == cold_rule::always
                ? cold_rule::never
                : rule),
      // A walk that does not split has no width to find; nor one whose
      // threads cannot be measured, or that has nowhere to widen to.
      controlled_(!fixed && max_tasks_ > 1 && measured &&
                  blocking_threads > 0 && rule_ == cold_rule::detect),
      width_(fixed ? std::max<std::size_t>(*fixed, 1) : max_tasks_),
      walk_start_ns_(ns_of(now)),
      window_start_ns_(walk_start_ns_),
      cap_(controlled_ ? max_tasks_ : SIZE_MAX),
      controller_(max_tasks_,
                  max_tasks_ + extra_tasks(max_tasks_, blocking_threads)),
      cap_controller_(max_tasks_,
                      max_tasks_ + extra_tasks(max_tasks_, blocking_threads),
                      width_controller::role::look_ups) {
  if (!fixed && rule_ == cold_rule::always) {
    width_.store(max_tasks_ + extra_tasks(max_tasks_, blocking_threads),
                 std::memory_order_relaxed);
  }
}

bool width_gauge::note_turn(const std::optional<turn_usage>& turn,
                            clock::time_point now, std::uint64_t entries,
                            shared_look_ups shared) noexcept {
  if (rule_ == cold_rule::always) return true;
  if (!turn) return false;
  const bool waited = turn->waited_share() >= cold_share;
  // A turn that looked names up in a shared directory is one of the
  // cap's tasks, the others the width's.
  const bool looked_up = shared.entries != 0;
  const bool blocking =
      waited &&
      (looked_up && controlled_ ? look_up_cap() : width()) > max_tasks_;
  if (!controlled_) return blocking;
  if (!looked_up) {
    cpu_ns_.fetch_add(turn->cpu_ns, std::memory_order_relaxed);
    turn_ns_.fetch_add(turn->wall_ns, std::memory_order_relaxed);
    waited_ns_.fetch_add(turn->waited_ns, std::memory_order_relaxed);
    if (turn->reads != 0) {
      reads_.fetch_add(turn->reads, std::memory_order_relaxed);
    }
  } else {
    shared_entries_.fetch_add(shared.entries, std::memory_order_relaxed);
    shared_cpu_ns_.fetch_add(turn->cpu_ns, std::memory_order_relaxed);
    shared_turn_ns_.fetch_add(turn->wall_ns, std::memory_order_relaxed);
    shared_waited_ns_.fetch_add(turn->waited_ns, std::memory_order_relaxed);
    if (turn->reads != 0) {
      shared_reads_.fetch_add(turn->reads, std::memory_order_relaxed);
    }
    shared_directories_.store(shared.directories, std::memory_order_relaxed);
    shared_total_.fetch_add(shared.entries, std::memory_order_relaxed);
  }
  const std::uint64_t turns =
      turns_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::int64_t at = ns_of(now);
  const std::int64_t started = window_start_ns_.load(std::memory_order_relaxed);
  if (at - started < std::chrono::nanoseconds(window_length).count()) {
    return blocking;
  }
  // Whoever comes first closes the window; the others go on. (A flag, not
  // a mutex's try_lock: the prebuilt binaries bind no newer glibc than
  // they must.)
  if (closing_.exchange(true, std::memory_order_acquire)) return blocking;
  struct reopen {
    std::atomic<bool>& flag;
    ~reopen() { flag.store(false, std::memory_order_release); }
  } const done{closing_};
  // Another closed it meanwhile, or this turn's count of entries is older
  // than the one that window started from.
  if (window_start_ns_.load(std::memory_order_relaxed) != started ||
      entries < entries_at_start_) {
    return blocking;
  }
  // Turns that wait end unevenly: a window holds two turns of each task
  // (or lasts its longest), so that one long turn weighs little.
  const std::uint64_t counted = entries - entries_at_start_;
  if ((counted < width_controller::least_entries || turns < 2 * width()) &&
      at - started < std::chrono::nanoseconds(longest_window).count()) {
    return blocking;
  }
  // The width's window: the other turns, and the entries they counted.
  const std::uint64_t shared_total =
      shared_total_.load(std::memory_order_relaxed);
  const std::uint64_t shared_counted =
      std::min(shared_total - shared_at_start_, counted);
  shared_at_start_ = shared_total;
  width_window window;
  window.elapsed_ns = static_cast<std::uint64_t>(at - started);
  window.entries = counted - shared_counted;
  window.cpu_ns = cpu_ns_.exchange(0, std::memory_order_relaxed);
  window.turn_ns = turn_ns_.exchange(0, std::memory_order_relaxed);
  window.waited_ns = waited_ns_.exchange(0, std::memory_order_relaxed);
  window.reads = reads_.exchange(0, std::memory_order_relaxed);
  turns_.store(0, std::memory_order_relaxed);
  entries_at_start_ = entries;
  window_start_ns_.store(at, std::memory_order_relaxed);
  controller_.observe(window);
  // The look-ups in shared directories, per directory in work: what one
  // directory's tasks did.
  width_window shared_window;
  shared_window.elapsed_ns = window.elapsed_ns;
  const std::uint64_t in_work = std::max<std::size_t>(
      shared_directories_.exchange(0, std::memory_order_relaxed), 1);
  shared_window.entries =
      shared_entries_.exchange(0, std::memory_order_relaxed) / in_work;
  shared_window.cpu_ns =
      shared_cpu_ns_.exchange(0, std::memory_order_relaxed) / in_work;
  shared_window.turn_ns =
      shared_turn_ns_.exchange(0, std::memory_order_relaxed) / in_work;
  shared_window.waited_ns =
      shared_waited_ns_.exchange(0, std::memory_order_relaxed) / in_work;
  shared_window.reads =
      shared_reads_.exchange(0, std::memory_order_relaxed) / in_work;
  // None in work: the cap keeps what it learned.
  if (shared_window.turn_ns != 0) {
    cap_controller_.observe(shared_window);
    cap_.store(cap_controller_.width(), std::memory_order_relaxed);
  }
  const std::uint64_t all_waited = window.waited_ns + shared_window.waited_ns;
  const std::uint64_t all_turns = window.turn_ns + shared_window.turn_ns;
  waiting_.store(all_waited * 8 >= all_turns && all_turns > 0,
                 std::memory_order_relaxed);
  width_.store(controller_.width(), std::memory_order_relaxed);
  return blocking;
}

}  // namespace sizewalk::folder_size
