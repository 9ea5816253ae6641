// pool_spawner: the task_spawner of the native tests and benchmarks, on a
// real background_runtime, with a wait for a walk's outcome and its text.
#pragma once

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
  explicit pool_spawner(runtime::background_runtime& pool) : pool_(pool) {}
  void spawn(std::move_only_function<void()> work) override {
    if (on_spawn) on_spawn();
    pool_.submit(std::move(work));
  }
  // Called on the spawning thread before each spawn; set before the walk.
  std::function<void()> on_spawn;

 private:
  runtime::background_runtime& pool_;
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
