// descriptor_budget: the directory handles that the split walks of one
// process may hold between them, so that many walks at once stay within the
// process's limit of open files instead of failing on it.
//
// A walk's handles come in leases. The walk's first task waits for its
// floor (the root's handle and the fewest a task can walk with) before it
// opens anything; every further task starts only with a lease of its own,
// and a task keeps to its lease by spilling frames. A walk that holds its
// floor never needs more to progress, so walks waiting for theirs are
// resumed as those ahead end: no deadlock.
//
// The process's budget is derived once, at first use, from the limit on
// open files (platform.h's open_file_limit): a quarter of it, at least
// least_process_budget, so that the host keeps most of it.
//
// An open that fails all the same for want of descriptors (the host's own
// use) is tried again after short pauses before the walk gives up on it.
//
// Thread-safety: every member may be called from any thread. A resume
// callback runs on the thread that gave handles back (or that cancelled),
// outside the budget's lock.
#pragma once

#include <cstddef>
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
  // What a process budget is at the least, whatever the limit says.
  static constexpr std::size_t least_process_budget = 32;
  // Without a limit to share (Windows, or none set): large enough never to
  // bind a real walk.
  static constexpr std::size_t unlimited_process_budget = 1 << 16;

  explicit descriptor_budget(std::size_t capacity) : capacity_(capacity) {}
  descriptor_budget(const descriptor_budget&) = delete;
  descriptor_budget& operator=(const descriptor_budget&) = delete;

  // The process's budget, made at the first call and never destroyed: tasks
  // on detached workers may give handles back at exit.
  [[nodiscard]] static descriptor_budget& process();
  // The process budget for a limit of `limit` open files (none known:
  // unlimited_process_budget).
  [[nodiscard]] static std::size_t budget_for(
      std::optional<std::size_t> limit) noexcept;

  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  // Descriptors leased now.
  [[nodiscard]] std::size_t in_use() const;

  // A lease of as many free descriptors as there are up to `at_most`, if at
  // least `at_least` are free; else an empty one.
  [[nodiscard]] descriptor_lease try_lease(std::size_t at_least,
                                           std::size_t at_most);

  // As try_lease, but only while no one waits (wait_for): a walk waiting
  // for its floor comes before the tasks more of walks that run.
  [[nodiscard]] descriptor_lease try_lease_spare(std::size_t at_least,
                                                 std::size_t at_most);

  // Calls `resume` once at least `at_least` descriptors may be free: at
  // once (on this thread) if they are, else later, on the thread that
  // gives descriptors back, or on the one calling resume_waiting(key). The
  // caller then asks again with try_lease. One waiter per key.
  void wait_for(std::size_t at_least, const void* key,
                move_only_function<void()> resume);

  // Calls the resume callback kept for `key` now, if any (a walk
  // cancelled while it waits).
  void resume_waiting(const void* key) noexcept;

 private:
  friend class descriptor_lease;
  struct waiter {
    std::size_t at_least;
    const void* key;
    move_only_function<void()> resume;
  };

  [[nodiscard]] std::size_t free_locked() const noexcept {
    return in_use_ < capacity_ ? capacity_ - in_use_ : 0;
  }
  void give_back(std::size_t count) noexcept;
  static void run_resume(move_only_function<void()>& resume) noexcept;

  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::size_t in_use_ = 0;
  std::deque<waiter> waiting_;
};

// An open that failed with `code` for want of descriptors, which others of
// the process (the host's own, or other walks') may soon give back: waits a
// little and returns true while `attempt` (0 at first, counted here) is
// under the bound, a few tries within about 30 ms in all; else false.
[[nodiscard]] bool back_off_for_descriptors(os_error code,
                                            unsigned& attempt) noexcept;

}  // namespace sizewalk::folder_size
