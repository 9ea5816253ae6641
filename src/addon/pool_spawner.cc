#include "addon/pool_spawner.h"

#include <utility>

#include "addon/runtime_slot.h"

namespace sizewalk::addon {

pool_spawner::pool_spawner() : waiters_(runtime_waiter_count()) {}

void pool_spawner::spawn(move_only_function<void()> work) {
  (void)try_submit_task(std::move(work));
}

void pool_spawner::spawn_blocking(move_only_function<void()> work) {
  (void)try_submit_blocking_task(std::move(work));
}

}  // namespace sizewalk::addon
