// pool_spawner: the task_spawner of the native tests and benchmarks, on a
// real background_runtime, with a wait for a walk's outcome and its text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "folder_size/parallel/folder_size_walk.h"
#include "runtime/background_runtime.h"

namespace sizewalk::testing {

class pool_spawner final : public folder_size::task_spawner {
 public:
  explicit pool_spawner(runtime::background_runtime& pool)
      : pool_(pool), turns_(std::make_shared<turns_in_flight>()) {}
  void spawn(move_only_function<void()> work) override {
    if (on_spawn) on_spawn();
    pool_.submit(counted_turn(turns_, std::move(work)));
  }
  // Called on the spawning thread before each spawn; set before the walk.
  std::function<void()> on_spawn;

  // Waits until every turn spawned has run and been destroyed, or been
  // dropped unrun, so that nothing of the walk runs any more; false if
  // that does not come within `guard`.
  [[nodiscard]] bool wait_until_no_turn_left(std::chrono::seconds guard) {
    std::unique_lock hold(turns_->lock);
    return turns_->none_left.wait_for(hold, guard,
                                      [&] { return turns_->count == 0; });
  }

 private:
  struct turns_in_flight {
    std::mutex lock;
    std::condition_variable none_left;
    int count = 0;
  };
  // A turn as the pool holds it: counted from its spawn until the turn
  // itself has been destroyed, run or not.
  class counted_turn {
   public:
    counted_turn(std::shared_ptr<turns_in_flight> turns,
                 move_only_function<void()> work)
        : turns_(std::move(turns)), work_(std::move(work)) {
      const std::lock_guard hold(turns_->lock);
      ++turns_->count;
    }
    counted_turn(counted_turn&& other) noexcept = default;
    counted_turn& operator=(counted_turn&&) = delete;
    ~counted_turn() {
      if (!turns_) return;  // moved from
      work_ = nullptr;
      const std::lock_guard hold(turns_->lock);
      if (--turns_->count == 0) turns_->none_left.notify_all();
    }
    void operator()() { work_(); }

   private:
    std::shared_ptr<turns_in_flight> turns_;
    move_only_function<void()> work_;
  };

  runtime::background_runtime& pool_;
  std::shared_ptr<turns_in_flight> turns_;
};

// The outcome of one walk, delivered by `done` and waited for.
class walk_outcome final {
 public:
  folder_size::folder_size_walk::done_callback callback() {
    return [this](folder_size::walk_outcome outcome) {
      const std::lock_guard guard(lock_);
      ++calls_;
      outcome_.emplace(std::move(outcome));
      ready_.notify_all();
    };
  }
  // Blocks until `done` ran; returns what it got.
  folder_size::walk_outcome& wait() {
    std::unique_lock guard(lock_);
    ready_.wait(guard, [&] { return outcome_.has_value(); });
    return *outcome_;
  }
  [[nodiscard]] int calls() {
    const std::lock_guard guard(lock_);
    return calls_;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::optional<folder_size::walk_outcome> outcome_;
  int calls_ = 0;
};

// A count's outcome in one line ("ok <bytes> bytes <files> files <dirs>
// dirs", or the status and reason), so that a table row compares in one line.
inline std::string text_of(const folder_size::walk_outcome& outcome) {
  if (!outcome) {
    return std::string(status_name(outcome.error().error.status())) + " " +
           outcome.error().error.reason();
  }
  return "ok " + std::to_string(outcome->bytes) + " bytes " +
         std::to_string(outcome->files) + " files " +
         std::to_string(outcome->directories) + " dirs";
}

// Walks `root` on `pool` to the end.
inline folder_size::walk_outcome walk_folder(
    runtime::background_runtime& pool, const std::string& root,
    folder_size::folder_size_options options) {
  walk_outcome outcome;
  const auto walk = folder_size::folder_size_walk::start(
      root, std::move(options), std::make_shared<pool_spawner>(pool),
      outcome.callback());
  return std::move(outcome.wait());
}

}  // namespace sizewalk::testing
