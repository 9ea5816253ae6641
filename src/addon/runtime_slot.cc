#include "addon/runtime_slot.h"

#include <mutex>

#include "common/fatal.h"
#include "runtime/worker_count.h"

namespace sizewalk::addon {
namespace {

// Hands work to the runtime under the slot's read lock. When the slot is
// empty, the work is discarded (`discard`) and the process ends.
template <typename Give, typename Discard>
runtime::completion_handle give_to_runtime(Give give, Discard discard) {
  runtime_slot& slot = the_runtime_slot();
  std::shared_lock guard(slot.lock);
  if (!slot.runtime) {
    guard.unlock();
    discard();
    fatal("access to the runtime failed when spawning a task");
  }
  return give(*slot.runtime);
}

}  // namespace

runtime_slot& the_runtime_slot() {
  static runtime_slot* const slot = [] {
    auto* made = new runtime_slot;
    made->runtime = std::make_unique<runtime::background_runtime>(
        runtime::worker_count_from_environment());
    return made;
  }();
  return *slot;
}

runtime::completion_handle submit_task(runtime::task work) {
  return give_to_runtime(
      [&](runtime::background_runtime& pool) {
        return pool.submit(std::move(work));
      },
      [&] { work = nullptr; });
}

runtime::completion_handle submit_task_after(runtime::completion_handle awaited,
                                             runtime::continuation then) {
  return give_to_runtime(
      [&](runtime::background_runtime& pool) {
        return pool.submit_after(std::move(awaited), std::move(then));
      },
      [&] {
        then = nullptr;
        awaited = {};
      });
}

bool try_submit_task(runtime::task work) {
  runtime_slot& slot = the_runtime_slot();
  std::shared_lock guard(slot.lock);
  if (!slot.runtime) return false;
  (void)slot.runtime->submit(std::move(work));
  return true;
}

std::size_t runtime_worker_count() {
  runtime_slot& slot = the_runtime_slot();
  std::shared_lock guard(slot.lock);
  if (slot.runtime) return slot.runtime->worker_count();
  return runtime::worker_count_from_environment();
}

}  // namespace sizewalk::addon
