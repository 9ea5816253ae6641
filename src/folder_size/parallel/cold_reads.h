// cold_reads: how a folder_size_walk keeps more reads in flight than it has
// processors when its reads miss the cache.
//
// A walk of a tree that is not in memory waits on metadata reads: a
// directory's listing, then its entries' inodes, one after another in each
// task. With one task per processor, many of them wait, the processors idle
// and the disk sees a short queue, though it serves a long one several times
// faster. So each turn of a task is measured (turn_meter): how much of it
// its thread spent off the processor, having given it up to wait, in a turn
// that read from storage. While a walk's turns wait an eighth of their time
// or more (cold_gauge), it runs every extra task the blocking threads
// allow, and a turn that followed one
// that waited that much runs on the spawner's blocking threads: threads
// beyond the processors that mostly wait. Measured on a cold ext4 tree, a
// task waits only a fifth to a third of each turn there (the kernel's own
// work on each new inode is most of it), yet a queue of all the extra tasks
// walked it 1.4x faster than as many tasks as that share would keep busy.
// Any other turn goes back to the processors' pool, so the tasks of a walk
// found in the cache share max_tasks processors, and once its turns stop
// waiting, the tasks beyond max_tasks leave at the end of their piece of
// work.
//
// Thread-safety: a turn_meter belongs to one turn on one thread; cold_gauge
// may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "folder_size/parallel/folder_size_walk.h"
#include "folder_size/port/platform.h"

namespace sizewalk::folder_size {

// Tasks a walk may add per task of max_tasks while its turns block: the
// disk serves a queue of 64 and more several times faster than one of 8,
// and a blocked task keeps about one read in flight.
inline constexpr std::size_t blocked_tasks_per_core = 8;

// The share of a turn, in 1/share_scale, that its thread spent waiting in
// the kernel.
inline constexpr unsigned share_scale = 1024;

// From this waited share on, a walk is cold, and so a turn.
inline constexpr unsigned cold_share = share_scale / 8;

// Measures one turn of a task on the thread that runs it.
class turn_meter final {
 public:
  // At the turn's start, `now` being the time it started.
  void start(std::chrono::steady_clock::time_point now) noexcept;
  // At its end: the share of the turn's time that its thread did not run,
  // if it gave its processor up to wait at least once and read from storage,
  // else 0 (a thread that was only made to give it up, on a busy machine,
  // or that waited for a lock, did not wait for the disk). Also 0 where the
  // platform does not tell (read_thread_usage).
  [[nodiscard]] unsigned waited_share() const noexcept;

 private:
  std::chrono::steady_clock::time_point started_;
  std::optional<thread_usage> usage_;
};

// How much a walk's turns wait, and so how many tasks it may run.
class cold_gauge final {
 public:
  // `max_tasks` at least 1; `blocking_threads` those of the spawner.
  cold_gauge(std::size_t max_tasks, std::size_t blocking_threads,
             cold_rule rule) noexcept;

  // Counts one turn that ended, which waited `waited_share` of its time;
  // returns whether the task's next turn should run on a blocking thread:
  // it waited an eighth of the turn or more, and the walk is cold.
  bool note_turn(unsigned waited_share) noexcept;
  // Whether the walk's recent turns waited an eighth of their time or more
  // (always under cold_rule::always with blocking threads; never without
  // any): a task started now goes to a blocking thread.
  [[nodiscard]] bool cold() const noexcept {
    return extra_ != 0 &&
           (rule_ == cold_rule::always || waited() >= cold_share);
  }
  // How many tasks of the walk may be in flight now: max_tasks, and while
  // the walk is cold blocked_tasks_per_core more per task of max_tasks,
  // within the blocking threads.
  [[nodiscard]] std::size_t task_limit() const noexcept;

 private:
  // The walk's waited share, an average that gives the latest turn half of
  // the weight: a walk that starts cold is found so at its first turns,
  // where a slower average lost most of the gain, and one that warms up
  // leaves the blocking threads within a few.
  [[nodiscard]] unsigned waited() const noexcept {
    return average_.load(std::memory_order_relaxed);
  }

  const std::size_t max_tasks_;
  const std::size_t extra_;
  const cold_rule rule_;
  std::atomic<unsigned> average_{0};
};

}  // namespace sizewalk::folder_size
