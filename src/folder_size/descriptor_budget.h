// descriptor_budget: the directory handles that the walks of one process
// (folderSize's split walks and getFolderSize's sequential ones) may hold
// between them, so that many walks at once stay within what the process may
// still open instead of failing on its limit.
//
// A walk's handles come in leases. A walk waits for its floor (the fewest
// it can walk with) before it opens anything; a split walk starts every
// further task only with a lease of its own, and a task keeps to its lease
// by spilling frames, as a sequential walk keeps its listings to its lease.
// A walk that holds its floor never needs more to progress, so walks
// waiting for theirs are resumed as those ahead end: no deadlock.
//
// Its size is what is free, not a share of the limit alone: at most a
// quarter of the limit on open files (at least least_share), and at most
// what the process does not hold already, counted (platform.h's
// open_file_count) when the budget is made, again whenever it is short (a
// lease that does not fit, an open that fails for want of descriptors), and
// before a lease when the last count is 100 ms old or more. Of what is free
// it leaves host_margin to the host's own use. While walks hold leases the
// count takes their open handles for the host's, so it errs low, never high,
// and is exact once none is out. Where nothing can be counted the share alone
// is the size; without a limit (Windows), unlimited_process_budget.
//
// A walk alone (no lease of the process out) gets its floor whatever the
// count says: nothing of ours would give a descriptor back, and its opens
// then fail, or not, on what the process really has.
//
// An open that fails all the same for want of descriptors (the host opened
// more since the count, or another process of the system) goes through a
// descriptor_shortage: the budget counts again, and the open is tried again
// after each descriptor given back to the budget and after short pauses,
// for as long as some walk that is not itself in such a wait holds a lease:
// it may give descriptors back. It fails only when nothing it can wait for
// will free one: no lease is out but those of walks waiting so (they wait
// on each other, or on the host), or no descriptor came back for
// stalled_wait_bound (all the threads that would run the others' turns
// wait), and then only after a few pauses within about 30 ms more for the
// host's own use to pass.
//
// Thread-safety: every member may be called from any thread. A resume
// callback runs on the thread that gave handles back (or that cancelled),
// outside the budget's lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "common/move_only_function.h"
#include "folder_size/port/platform.h"

namespace sizewalk::folder_size {

class descriptor_budget;

// Some descriptors of a budget, given back when the lease goes. Move-only.
class descriptor_lease final {
 public:
  descriptor_lease() noexcept = default;
  descriptor_lease(descriptor_lease&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  descriptor_lease& operator=(descriptor_lease&& other) noexcept;
  descriptor_lease(const descriptor_lease&) = delete;
  descriptor_lease& operator=(const descriptor_lease&) = delete;
  ~descriptor_lease() { reset(); }

  // How many descriptors it holds; 0 for none.
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  explicit operator bool() const noexcept { return size_ != 0; }

  // Moves `count` of its descriptors (at most size()) to a lease of their
  // own.
  [[nodiscard]] descriptor_lease split(std::size_t count) noexcept;

  // Gives every descriptor back to the budget, which may resume a waiter.
  void reset() noexcept;

 private:
  friend class descriptor_budget;
  descriptor_lease(descriptor_budget* budget, std::size_t size) noexcept
      : budget_(budget), size_(size) {}

  descriptor_budget* budget_ = nullptr;
  std::size_t size_ = 0;
};

class descriptor_budget final {
 public:
  // The share of the limit a budget never goes past is at least this.
  static constexpr std::size_t least_share = 32;
  // Without a limit to share (Windows, or none set): large enough never to
  // bind a real walk.
  static constexpr std::size_t unlimited_process_budget = 1 << 16;
  // What is left to the host of what is free: an eighth, at least this.
  static constexpr std::size_t least_host_margin = 4;
  // How long a wait for descriptors may see none come back before it counts
  // as having nothing to wait for.
  static constexpr std::chrono::milliseconds stalled_wait_bound{5000};

  // How the budget learns what the process may open: the limit on open
  // files, and how many are open now (none: not known).
  struct counter {
    std::optional<std::size_t> (*limit)() noexcept = open_file_limit;
    std::optional<std::size_t> (*open)() noexcept = open_file_count;
  };

  // A budget of `capacity` descriptors, never counted again.
  explicit descriptor_budget(std::size_t capacity) : capacity_(capacity) {}
  // A budget of what `count` says is free now, counted again when short.
  explicit descriptor_budget(counter count);
  descriptor_budget(const descriptor_budget&) = delete;
  descriptor_budget& operator=(const descriptor_budget&) = delete;

  // The process's budget, made at the first call and never destroyed: tasks
  // on detached workers may give handles back at exit.
  [[nodiscard]] static descriptor_budget& process();
  // The budget for a limit of `limit` open files of which `open` are open
  // (none known: the share alone; no limit: unlimited_process_budget).
  [[nodiscard]] static std::size_t budget_for(
      std::optional<std::size_t> limit,
      std::optional<std::size_t> open) noexcept;
  // What is left to the host of `free` descriptors.
  [[nodiscard]] static std::size_t host_margin(std::size_t free) noexcept {
    return std::max(least_host_margin, free / 8);
  }

  [[nodiscard]] std::size_t capacity() const;
  // Descriptors leased now.
  [[nodiscard]] std::size_t in_use() const;

  // A lease of as many free descriptors as there are up to `at_most`, if at
  // least `at_least` are free (counted again if not), or if no lease is out;
  // else an empty one.
  [[nodiscard]] descriptor_lease try_lease(std::size_t at_least,
                                           std::size_t at_most);

  // As try_lease, but only while no one waits (wait_for), and never past
  // what is free: a walk waiting for its floor comes before the tasks more
  // of walks that run.
  [[nodiscard]] descriptor_lease try_lease_spare(std::size_t at_least,
                                                 std::size_t at_most);

  // Calls `resume` once at least `at_least` descriptors may be free, or no
  // lease is out: at once (on this thread) if so, else later, on the thread
  // that gives descriptors back, or on the one calling resume_waiting(key).
  // The caller then asks again with try_lease. One waiter per key.
  void wait_for(std::size_t at_least, const void* key,
                move_only_function<void()> resume);

  // Calls the resume callback kept for `key` now, if any (a walk
  // cancelled while it waits).
  void resume_waiting(const void* key) noexcept;

  // Counts what is free again (a budget made of a fixed capacity keeps it).
  void count_again();

 private:
  friend class descriptor_lease;
  friend class descriptor_shortage;
  struct waiter {
    std::size_t at_least;
    const void* key;
    move_only_function<void()> resume;
  };

  [[nodiscard]] std::size_t free_locked() const noexcept {
    return in_use_ < capacity_ ? capacity_ - in_use_ : 0;
  }
  [[nodiscard]] descriptor_lease lease_locked(std::size_t size) noexcept {
    in_use_ += size;
    return descriptor_lease(this, size);
  }
  // Whether a count was made and is old enough to be made again.
  [[nodiscard]] bool count_is_old() const;
  void give_back(std::size_t count) noexcept;
  static void run_resume(move_only_function<void()>& resume) noexcept;

  const std::optional<counter> counter_;
  mutable std::mutex lock_;
  std::size_t capacity_;
  std::size_t in_use_ = 0;
  std::deque<waiter> waiting_;
  std::chrono::steady_clock::time_point counted_at_;
  // Descriptors held by walks waiting in a descriptor_shortage; how many
  // times descriptors came back, which those waits watch.
  std::size_t stalled_ = 0;
  std::uint64_t give_backs_ = 0;
  std::condition_variable given_back_;
};

// One open that failed for want of descriptors, and the tries that follow:
//   descriptor_shortage shortage(budget, lease.size());
//   auto opened = open(...);
//   while (!opened && shortage.again(opened.error())) opened = open(...);
// Costs nothing until an open fails so. `held`: the descriptors of the
// budget that the walk holds (its lease), which others may wait for.
// Belongs to one thread.
class descriptor_shortage final {
 public:
  descriptor_shortage(descriptor_budget& budget, std::size_t held) noexcept
      : budget_(budget), held_(held) {}
  descriptor_shortage(const descriptor_shortage&) = delete;
  descriptor_shortage& operator=(const descriptor_shortage&) = delete;
  ~descriptor_shortage();

  // After an open failed with `code`: false unless it failed for want of
  // descriptors; else waits as the budget says (descriptor_budget.h) and
  // returns true to try again, or false once nothing it can wait for will
  // free one.
  [[nodiscard]] bool again(os_error code);
  // Whether an open has failed for want of descriptors since it was made.
  [[nodiscard]] bool met() const noexcept { return stalled_; }

 private:
  descriptor_budget& budget_;
  std::size_t held_;
  bool stalled_ = false;
  unsigned waits_ = 0;
  unsigned host_pauses_ = 0;
  std::chrono::steady_clock::duration unanswered_{};
};

}  // namespace sizewalk::folder_size
