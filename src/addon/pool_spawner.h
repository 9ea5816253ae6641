// Where folderSize's walks run: the task_spawner that puts a walk's tasks on
// the process-wide pool (runtime_slot), and its cold turns on the pool's
// waiter threads. Once the pool has been shut down (at process exit) tasks
// are dropped, and the walk never ends, which nothing is left to notice.
// The first spawn throws when the pool has no thread and gets none (the
// system refused every one), so the walk fails to start; later ones find
// the thread the first had. Any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "common/move_only_function.h"
#include "folder_size/parallel/folder_size_walk.h"

namespace sizewalk::addon {

class pool_spawner final : public folder_size::task_spawner {
 public:
  pool_spawner();
  void spawn(move_only_function<void()> work) override;
  void spawn_blocking(move_only_function<void()> work) override;
  [[nodiscard]] std::size_t blocking_threads() const noexcept override {
    return waiters_;
  }

 private:
  // Read once: the slot's lock is not to be taken at every turn.
  std::size_t waiters_;
  // Set by the first spawn.
  std::atomic<bool> spawned_{false};
};

}  // namespace sizewalk::addon
