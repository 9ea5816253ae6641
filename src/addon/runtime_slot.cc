#include "addon/runtime_slot.h"

#include <mutex>

namespace sizewalk::addon {
namespace {

[[noreturn]] void no_runtime() {
  runtime::fatal("access to the runtime failed when spawning a task");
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
  runtime_slot& slot = the_runtime_slot();
  std::shared_lock guard(slot.lock);
  if (!slot.runtime) {
    guard.unlock();
    work = nullptr;
    no_runtime();
  }
  return slot.runtime->submit(std::move(work));
}

runtime::completion_handle submit_task_after(runtime::completion_handle awaited,
                                             runtime::continuation then) {
  runtime_slot& slot = the_runtime_slot();
  std::shared_lock guard(slot.lock);
  if (!slot.runtime) {
    guard.unlock();
    then = nullptr;
    no_runtime();
  }
  return slot.runtime->submit_after(std::move(awaited), std::move(then));
}

}  // namespace sizewalk::addon
