// cold_reads: how wide a folder_size_walk runs, from what its turns show.
//
// Each turn of a task is measured on its thread (turn_meter): its wall
// time, its processor time, and how much of it the thread spent off the
// processor having given it up to wait (for a device, a FUSE or NFS reply,
// anything the kernel sleeps on), not made to give it up on a busy
// machine. The walk's width_gauge adds the turns up into windows of a few
// milliseconds, with the entries the walk counted meanwhile, and feeds them
// to its width_controller (width_controller.h), which sets how many tasks
// the walk may run: more than the caller's processors while the turns wait
// and the wider walk counts faster, fewer while they spin in the kernel.
//
// Past the processors, a turn that waited an eighth of its time or more
// runs next on the spawner's blocking threads (threads beyond the
// processors that mostly wait), so the turns that compute keep to the
// processors' pool; when the walk is narrowed, the tasks past the width
// wait (parallel_walk parks their next turns) until it widens again or
// others leave.
//
// Within one directory whose listing went out to several tasks (in parts
// or slices), the look-ups of its names are one shared resource: each
// takes the directory's dentry lock and reference, and past a handful at
// once, on a cold tree, more only spin. So the turns that looked names up
// in such a directory also make windows of their own, per directory in
// work, that a second width_controller reads as it reads the walk's: the
// width it finds is the walk's look-up cap, how many tasks may work in one
// such directory at once (parallel_walk keeps to it). It stays what it
// learned when no such directory is in work, for the next huge one.
//
// The controller acts only where the platform tells a thread's processor
// time (read_thread_usage; not on Windows, where a walk keeps to its
// processors), only for a walk that splits, and only with blocking threads
// to widen onto: without any (SIZEWALK_WAITER_THREADS=0) a walk keeps the
// width it was given, which is how the benchmarks fix a width.
//
// Thread-safety: a turn_meter belongs to one turn on one thread; every
// member of width_gauge may be called from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "folder_size/parallel/folder_size_walk.h"
#include "folder_size/parallel/width_controller.h"
#include "folder_size/port/platform.h"

namespace sizewalk::folder_size {

// Tasks a walk may add per task of max_tasks while its turns wait (a
// device serves a queue of 64 and more several times faster than one of
// 8), and at least this many in all (a file system across a network
// serves as many requests at once as its round trip allows, whatever the
// processors here), within the spawner's blocking threads.
inline constexpr std::size_t blocked_tasks_per_core = 8;
inline constexpr std::size_t least_blocked_tasks = 128;

// The share of a turn, in 1/share_scale, that its thread spent waiting.
inline constexpr unsigned share_scale = 1024;

// From this waited share on, a turn waited: its next one goes to a blocking
// thread once the walk is wider than its processors.
inline constexpr unsigned cold_share = share_scale / 8;

// One turn as its thread saw it.
struct turn_usage {
  std::uint64_t wall_ns = 0;
  std::uint64_t cpu_ns = 0;
  std::uint64_t waited_ns = 0;  // of wall_ns
  std::uint64_t reads = 0;      // blocks read from storage

  // waited_ns in 1/share_scale of wall_ns.
  [[nodiscard]] unsigned waited_share() const noexcept {
    return wall_ns == 0
               ? 0
               : static_cast<unsigned>(waited_ns * share_scale / wall_ns);
  }
};

// Measures one turn of a task on the thread that runs it.
class turn_meter final {
 public:
  // At the turn's start, `now` being the time it started.
  void start(std::chrono::steady_clock::time_point now) noexcept;
  // At its end, `now`. Time off the processor counts as waiting in the
  // share of the times the thread gave the processor up among all the
  // times it left it (a thread only preempted on a busy machine did not
  // wait for anything).
  // Nothing where the platform does not tell (read_thread_usage).
  [[nodiscard]] std::optional<turn_usage> finish(
      std::chrono::steady_clock::time_point now) const noexcept;

 private:
  std::chrono::steady_clock::time_point started_;
  std::optional<thread_usage> usage_;
};

// What a turn did in the directories shared out in parts or slices: the
// entries it counted there by looking their names up, and in how many such
// directories the walk's tasks were at work when it ended.
struct shared_look_ups {
  std::uint64_t entries = 0;
  std::size_t directories = 0;
};

// A walk's windows, its controller, and where its turns go.
class width_gauge final {
 public:
  using clock = std::chrono::steady_clock;

  // The shortest window; one with fewer entries than the controller needs,
  // or fewer than two turns of each task, goes on up to the longest.
  static constexpr auto window_length = std::chrono::milliseconds(5);
  static constexpr auto longest_window = std::chrono::milliseconds(40);

  // `max_tasks` at least 1; `blocking_threads` those of the spawner;
  // `fixed`: a width to keep (folder_size_options::width); `measured`:
  // whether the platform tells a thread's processor time. `now`: the
  // walk's start.
  width_gauge(std::size_t max_tasks, std::size_t blocking_threads,
              cold_rule rule, std::optional<std::size_t> fixed, bool measured,
              clock::time_point now);

  // Counts one turn that ended at `now`, when the walk had counted
  // `entries` in all; returns whether the task's next turn should run on a
  // blocking thread: the walk is wider than its processors and the turn
  // waited an eighth of its time or more.
  bool note_turn(const std::optional<turn_usage>& turn, clock::time_point now,
                 std::uint64_t entries, shared_look_ups shared = {}) noexcept;

  // How many tasks of the walk may be in flight now.
  [[nodiscard]] std::size_t width() const noexcept {
    return width_.load(std::memory_order_relaxed);
  }
  // Whether a task started now goes to a blocking thread: the walk is wider
  // than its processors and its last window waited.
  [[nodiscard]] bool cold() const noexcept {
    return rule_ == cold_rule::always ||
           (width() > max_tasks_ && waiting_.load(std::memory_order_relaxed));
  }
  // How many tasks may look names up in one shared directory at once:
  // no bound unless the controller sets the width.
  [[nodiscard]] std::size_t look_up_cap() const noexcept {
    return cap_.load(std::memory_order_relaxed);
  }
  // Whether the controller sets the width (else it is fixed).
  [[nodiscard]] bool controlled() const noexcept { return controlled_; }
  // Sets the width from outside, until the controller's next window (for
  // tests; a fixed width stays so set).
  void set_width(std::size_t width) noexcept {
    width_.store(std::max<std::size_t>(width, 1), std::memory_order_relaxed);
  }
  // The same for the look-up cap.
  void set_look_up_cap(std::size_t cap) noexcept {
    cap_.store(std::max<std::size_t>(cap, 1), std::memory_order_relaxed);
  }

 private:
  const std::size_t max_tasks_;
  const cold_rule rule_;
  const bool controlled_;
  std::atomic<std::size_t> width_;
  std::atomic<bool> waiting_{false};

  const std::int64_t walk_start_ns_;
  // The open window: its start, and the turns that ended in it.
  std::atomic<std::int64_t> window_start_ns_;
  std::atomic<std::uint64_t> cpu_ns_{0};
  std::atomic<std::uint64_t> turn_ns_{0};
  std::atomic<std::uint64_t> waited_ns_{0};
  std::atomic<std::uint64_t> reads_{0};
  std::atomic<std::uint64_t> turns_{0};
  // Of those, the turns that looked names up in shared directories.
  std::atomic<std::uint64_t> shared_entries_{0};
  std::atomic<std::uint64_t> shared_cpu_ns_{0};
  std::atomic<std::uint64_t> shared_turn_ns_{0};
  std::atomic<std::uint64_t> shared_waited_ns_{0};
  std::atomic<std::uint64_t> shared_reads_{0};
  std::atomic<std::size_t> shared_directories_{0};  // the latest turn's
  std::atomic<std::uint64_t> shared_total_{0};      // entries, since the start
  std::atomic<std::size_t> cap_;
  // Set by whoever closes a window, who alone touches what follows.
  std::atomic<bool> closing_{false};
  std::uint64_t entries_at_start_ = 0;
  std::uint64_t shared_at_start_ = 0;
  width_controller controller_;
  width_controller cap_controller_;
};

}  // namespace sizewalk::folder_size
