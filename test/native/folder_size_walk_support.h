// What the folder_size_walk tests share: the pool their walks run on, a
// spawner whose turns the test runs itself, the numbers of tasks they try,
// and the one-line texts that set a walk's outcome beside get_folder_size's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "folder_size/parallel/folder_size_walk.h"
#include "pool_spawner.h"
#include "runtime/background_runtime.h"

namespace sizewalk::testing {

inline constexpr std::size_t task_counts[] = {1, 2, 4, 15};

// Keeps the spawned turns for the test to run one at a time, oldest first,
// on its own thread. With `blocking_threads`, it says it has that many for
// turns that mostly wait; those go in the same queue, counted.
class manual_spawner final : public folder_size::task_spawner {
 public:
  explicit manual_spawner(std::size_t blocking_threads = 0)
      : blocking_threads_(blocking_threads) {}
  void spawn(move_only_function<void()> work) override {
    if (on_spawn) on_spawn();
    const std::lock_guard guard(lock_);
    queue_.push_back(std::move(work));
  }
  void spawn_blocking(move_only_function<void()> work) override {
    if (on_spawn) on_spawn();
    const std::lock_guard guard(lock_);
    ++blocking_;
    queue_.push_back(std::move(work));
  }
  [[nodiscard]] std::size_t blocking_threads() const noexcept override {
    return blocking_threads_;
  }
  // Called before each spawn, on the spawning thread.
  std::function<void()> on_spawn;
  // Runs the oldest turn; false when there is none.
  bool run_one() {
    move_only_function<void()> work;
    {
      const std::lock_guard guard(lock_);
      if (queue_.empty()) return false;
      work = std::move(queue_.front());
      queue_.erase(queue_.begin());
    }
    work();
    return true;
  }
  [[nodiscard]] std::size_t queued() {
    const std::lock_guard guard(lock_);
    return queue_.size();
  }
  // How many turns went to the blocking threads.
  [[nodiscard]] int blocking() {
    const std::lock_guard guard(lock_);
    return blocking_;
  }

 private:
  const std::size_t blocking_threads_;
  std::mutex lock_;
  std::vector<move_only_function<void()>> queue_;
  int blocking_ = 0;
};

// Leaked: its workers are detached and outlive the tests.
inline runtime::background_runtime& shared_pool() {
  static auto* pool = new runtime::background_runtime(15);
  return *pool;
}

inline folder_size::folder_size_options with_tasks(
    std::size_t tasks, folder_size::folder_size_options options = {}) {
  options.max_tasks = tasks;
  return options;
}

// get_folder_size's outcome in the same form as a walk's.
inline std::string text_of(const result<std::uint64_t>& outcome) {
  if (!outcome) {
    return std::string(status_name(outcome.error().status())) + " " +
           outcome.error().reason();
  }
  return "ok " + std::to_string(*outcome) + " bytes";
}

// The bytes part of a walk's text, to set beside get_folder_size's.
inline std::string bytes_of(const folder_size::walk_outcome& outcome) {
  if (!outcome) return text_of(outcome);
  return "ok " + std::to_string(outcome->bytes) + " bytes";
}

// A walk's text for these totals.
inline std::string totals(std::uint64_t bytes, std::uint64_t files,
                          std::uint64_t dirs) {
  return "ok " + std::to_string(bytes) + " bytes " + std::to_string(files) +
         " files " + std::to_string(dirs) + " dirs";
}

}  // namespace sizewalk::testing
