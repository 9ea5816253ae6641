#include "addon/pool_spawner.h"

#include <utility>

#include "addon/runtime_slot.h"
#include "runtime/background_runtime.h"

namespace sizewalk::addon {

pool_spawner::pool_spawner() : waiters_(runtime_waiter_count()) {}

void pool_spawner::spawn(move_only_function<void()> work) {
  if (!spawned_.load(std::memory_order_relaxed)) {
    spawned_.store(true, std::memory_order_relaxed);
    if (!ensure_runtime_thread()) throw runtime::no_thread_text;
  }
  (void)try_submit_task(std::move(work));
}

void pool_spawner::spawn_blocking(move_only_function<void()> work) {
  (void)try_submit_blocking_task(std::move(work));
}

}  // namespace sizewalk::addon
