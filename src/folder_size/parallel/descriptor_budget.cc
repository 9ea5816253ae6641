/*
 * Counts descriptors leased out of a fixed capacity and queues callbacks for callers that found
 * too few free. A lease adds to in_use_ when taken and hands its size to give_back when reset,
 * which then wakes waiters from the front of the queue. Waking reserves nothing: the callback has
 * to ask for a lease again. The count and the queue share one mutex, and callbacks run only after
 * it is released, since they may call back into the budget.
 */
#include "folder_size/parallel/descriptor_budget.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <thread>
#include <vector>

#include "common/fatal.h"
#include "folder_size/port/platform.h"

namespace sizewalk::folder_size {

descriptor_lease& descriptor_lease::operator=(
    descriptor_lease&& other) noexcept {
  if (this != &other) {
    // What this lease already holds goes back first; overwriting it would leave those descriptors
    // counted in in_use_ for good.
    reset();
    budget_ = std::exchange(other.budget_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// Only divides the count between two leases, so in_use_ stays the same and no lock is taken.
descriptor_lease descriptor_lease::split(std::size_t count) noexcept {
  count = std::min(count, size_);
  size_ -= count;
  return descriptor_lease(count == 0 ? nullptr : budget_, count);
}

void descriptor_lease::reset() noexcept {
  if (budget_ != nullptr && size_ != 0) budget_->give_back(size_);
  // Cleared so that a second reset, such as the destructor's, gives nothing back twice.
  budget_ = nullptr;
  size_ = 0;
}

descriptor_budget& descriptor_budget::process() {
  static auto* budget = new descriptor_budget(budget_for(open_file_limit()));
  return *budget;
}

std::size_t descriptor_budget::budget_for(
    std::optional<std::size_t> limit) noexcept {
  if (!limit) return unlimited_process_budget;
  // A limit of 1024 gives 256; a limit of 100 gives 25, raised to 32.
  return std::clamp(*limit / 4, least_process_budget, unlimited_process_budget);
}

std::size_t descriptor_budget::in_use() const {
  const std::lock_guard guard(lock_);
  return in_use_;
}

descriptor_lease descriptor_budget::try_lease(std::size_t at_least,
                                              std::size_t at_most) {
  const std::lock_guard guard(lock_);
  const std::size_t free = free_locked();
  if (free < at_least) return {};
  const std::size_t size = std::min(free, at_most);
  in_use_ += size;
  return descriptor_lease(this, size);
}

descriptor_lease descriptor_budget::try_lease_spare(std::size_t at_least,
                                                    std::size_t at_most) {
  const std::lock_guard guard(lock_);
  const std::size_t free = waiting_.empty() ? free_locked() : 0;
  if (free < at_least) return {};
  const std::size_t size = std::min(free, at_most);
  in_use_ += size;
  return descriptor_lease(this, size);
}

void descriptor_budget::wait_for(std::size_t at_least, const void* key,
                                 move_only_function<void()> resume) {
  {
    const std::lock_guard guard(lock_);
    // Checked and queued under one lock, so a give_back cannot slip in between and leave this
    // waiter asleep.
    if (free_locked() < at_least) {
      waiting_.push_back({at_least, key, std::move(resume)});
      return;
    }
  }
  // Given back since the caller asked.
  run_resume(resume);
}

void descriptor_budget::resume_waiting(const void* key) noexcept {
  move_only_function<void()> resume;
  {
    const std::lock_guard guard(lock_);
    const auto found = std::ranges::find(waiting_, key, &waiter::key);
    if (found == waiting_.end()) return;
    resume = std::move(found->resume);
    // Whoever takes the entry out under the lock runs it, so a callback never runs from both here
    // and give_back.
    waiting_.erase(found);
  }
  run_resume(resume);
}

void descriptor_budget::run_resume(
    move_only_function<void()>& resume) noexcept {
  try {
    resume();
  } catch (const std::bad_alloc&) {
    // A walk that cannot resume would never end.
    fatal("out of memory resuming a walk");
  } catch (...) {
    // The spawner refused the turn (shut down at exit): as a task it drops
    // unrun.
  }
}

void descriptor_budget::give_back(std::size_t count) noexcept {
  std::vector<move_only_function<void()>> woken;
  {
    const std::lock_guard guard(lock_);
    in_use_ -= count;
    // As many waiters, first come first, as the free descriptors would let
    // in; each asks again, and one that lost a race waits anew.
    std::size_t free = free_locked();
    // Stops at the first waiter that does not fit, even if a later one would. With 10 free and
    // waiters for 4, 4 and 4, two wake and the third stays.
    while (!waiting_.empty() && waiting_.front().at_least <= free) {
      free -= waiting_.front().at_least;
      try {
        woken.push_back(std::move(waiting_.front().resume));
      } catch (...) {
        // No memory to wake it now: it waits for the next give-back.
        break;
      }
      waiting_.pop_front();
    }
  }
  for (auto& resume : woken) run_resume(resume);
}

bool back_off_for_descriptors(os_error code, unsigned& attempt) noexcept {
  // 2, 4, 8 and 16 ms: 30 ms in all.
  constexpr unsigned tries = 4;
  // The fifth call in a row finds attempt at 4 and returns false without sleeping.
  if (!is_out_of_descriptors(code) || attempt == tries) return false;
  ++attempt;
  std::this_thread::sleep_for(std::chrono::milliseconds(1u << attempt));
  return true;
}

}  // namespace sizewalk::folder_size
