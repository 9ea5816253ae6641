// Where folderSize's walks run: the task_spawner that puts a walk's tasks on
// the process-wide pool (runtime_slot), and its cold turns on the pool's
// waiter threads. Once the pool has been shut down (at process exit) tasks
// are dropped, and the walk never ends, which nothing is left to notice.
// Any thread.
#pragma once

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
};

}  // namespace sizewalk::addon
