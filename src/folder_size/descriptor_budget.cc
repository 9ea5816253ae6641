#include "folder_size/descriptor_budget.h"

#include <algorithm>
#include <exception>
#include <new>
#include <thread>
#include <vector>

#include "common/fatal.h"
#include "folder_size/port/platform.h"

namespace sizewalk::folder_size {
namespace {

// A count older than this is counted again before a lease: the host may
// have opened (or closed) many since. Not more often: a task more is asked
// for at every hand-over, and a count reads the whole descriptor table.
constexpr auto count_interval = std::chrono::milliseconds(100);

}  // namespace

descriptor_lease& descriptor_lease::operator=(
    descriptor_lease&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::exchange(other.budget_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

descriptor_lease descriptor_lease::split(std::size_t count) noexcept {
  count = std::min(count, size_);
  size_ -= count;
  return descriptor_lease(count == 0 ? nullptr : budget_, count);
}

void descriptor_lease::reset() noexcept {
  if (budget_ != nullptr && size_ != 0) budget_->give_back(size_);
  budget_ = nullptr;
  size_ = 0;
}

descriptor_budget::descriptor_budget(counter count)
    : counter_(count),
      capacity_(budget_for(count.limit(), count.open())),
      counted_at_(std::chrono::steady_clock::now()) {}

descriptor_budget& descriptor_budget::process() {
  static auto* budget = new descriptor_budget(counter{});
  return *budget;
}

std::size_t descriptor_budget::budget_for(
    std::optional<std::size_t> limit,
    std::optional<std::size_t> open) noexcept {
  if (!limit) return unlimited_process_budget;
  const std::size_t share =
      std::clamp(*limit / 4, least_share, unlimited_process_budget);
  if (!open) return share;
  const std::size_t free = *limit > *open ? *limit - *open : 0;
  const std::size_t margin = host_margin(free);
  return std::min(share, free > margin ? free - margin : 0);
}

std::size_t descriptor_budget::capacity() const {
  const std::lock_guard guard(lock_);
  return capacity_;
}

std::size_t descriptor_budget::in_use() const {
  const std::lock_guard guard(lock_);
  return in_use_;
}

void descriptor_budget::count_again() {
  if (!counter_) return;
  // Outside the lock: reading the descriptor table takes a while.
  const std::size_t counted = budget_for(counter_->limit(), counter_->open());
  const std::lock_guard guard(lock_);
  capacity_ = counted;
  counted_at_ = std::chrono::steady_clock::now();
}

bool descriptor_budget::count_is_old() const {
  const std::lock_guard guard(lock_);
  return counter_ &&
         std::chrono::steady_clock::now() - counted_at_ >= count_interval;
}

descriptor_lease descriptor_budget::try_lease(std::size_t at_least,
                                              std::size_t at_most) {
  if (count_is_old()) count_again();
  {
    const std::lock_guard guard(lock_);
    const std::size_t free = free_locked();
    if (free >= at_least) return lease_locked(std::min(free, at_most));
  }
  count_again();
  const std::lock_guard guard(lock_);
  const std::size_t free = free_locked();
  if (free >= at_least) return lease_locked(std::min(free, at_most));
  // Alone, a walk gets its floor: nothing of ours would give one back.
  if (in_use_ == 0) return lease_locked(at_least);
  return {};
}

descriptor_lease descriptor_budget::try_lease_spare(std::size_t at_least,
                                                    std::size_t at_most) {
  if (count_is_old()) count_again();
  const std::lock_guard guard(lock_);
  const std::size_t free = waiting_.empty() ? free_locked() : 0;
  if (free < at_least) return {};
  return lease_locked(std::min(free, at_most));
}

void descriptor_budget::wait_for(std::size_t at_least, const void* key,
                                 move_only_function<void()> resume) {
  {
    const std::lock_guard guard(lock_);
    if (free_locked() < at_least && in_use_ != 0) {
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
    ++give_backs_;
    // As many waiters, first come first, as the free descriptors would let
    // in; each asks again, and one that lost a race waits anew. With no
    // lease left out, the first gets its floor whatever is free.
    std::size_t free = free_locked();
    while (!waiting_.empty() && (waiting_.front().at_least <= free ||
                                 (in_use_ == 0 && woken.empty()))) {
      free -= std::min(free, waiting_.front().at_least);
      try {
        woken.push_back(std::move(waiting_.front().resume));
      } catch (...) {
        // No memory to wake it now: it waits for the next give-back.
        break;
      }
      waiting_.pop_front();
    }
  }
  given_back_.notify_all();
  for (auto& resume : woken) run_resume(resume);
}

descriptor_shortage::~descriptor_shortage() {
  if (!stalled_) return;
  const std::lock_guard guard(budget_.lock_);
  budget_.stalled_ -= held_;
}

bool descriptor_shortage::again(os_error code) {
  if (!is_out_of_descriptors(code)) return false;
  if (!stalled_) {
    // The count the budget was made of is out of date: no lease given from
    // now on goes past what the process has.
    budget_.count_again();
    const std::lock_guard guard(budget_.lock_);
    budget_.stalled_ += held_;
    stalled_ = true;
  }
  {
    std::unique_lock guard(budget_.lock_);
    // Some walk that holds descriptors of the budget and is not waiting so
    // may give them back (or close a handle within its lease).
    const bool others_run = budget_.in_use_ > budget_.stalled_;
    if (others_run && unanswered_ < descriptor_budget::stalled_wait_bound) {
      const std::uint64_t seen = budget_.give_backs_;
      // 2, 4, 8, then every 16 ms: a handle closed within a lease comes
      // back to no one, so the open is also tried again unasked.
      waits_ = std::min(waits_ + 1, 4u);
      const auto pause = std::chrono::milliseconds(1u << waits_);
      const auto waited_from = std::chrono::steady_clock::now();
      const bool answered = budget_.given_back_.wait_for(
          guard, pause, [&] { return budget_.give_backs_ != seen; });
      if (answered) {
        unanswered_ = {};
      } else {
        unanswered_ += std::chrono::steady_clock::now() - waited_from;
      }
      return true;
    }
  }
  // Nothing of ours to wait for: the host's own use may pass. 2, 4, 8 and
  // 16 ms: 30 ms in all.
  constexpr unsigned host_tries = 4;
  if (host_pauses_ == host_tries) return false;
  ++host_pauses_;
  std::this_thread::sleep_for(std::chrono::milliseconds(1u << host_pauses_));
  return true;
}

}  // namespace sizewalk::folder_size
