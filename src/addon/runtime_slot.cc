#include "addon/runtime_slot.h"

#include <mutex>

#include "common/fatal.h"
#include "runtime/worker_count.h"

namespace sizewalk::addon {

runtime_slot& the_runtime_slot() {
  static runtime_slot* const slot = [] {
    auto* made = new runtime_slot;
    // No lock is needed: a static local is initialised once while other callers wait, so no other
    // thread can see the slot yet.
    made->runtime = make_runtime();
    return made;
  }();
  return *slot;
}

std::unique_ptr<runtime::background_runtime> make_runtime() {
  const std::size_t workers = runtime::worker_count_from_environment();
  return std::make_unique<runtime::background_runtime>(
      workers, runtime::waiter_count_from_environment(workers));
}

void post_job(runtime::pool_job& job) {
  runtime_slot& slot = the_runtime_slot();
  // Held until the post is done, so the runtime cannot be moved out between the test and its use.
  const std::shared_lock guard(slot.lock);
  if (!slot.runtime) fatal("access to the runtime failed when spawning a task");
  slot.runtime->post(job);
}

bool try_post_job(runtime::pool_job& job) {
  runtime_slot& slot = the_runtime_slot();
  const std::shared_lock guard(slot.lock);
  if (!slot.runtime) return false;
  slot.runtime->post(job);
  return true;
}

bool try_submit_task(runtime::task work) {
  runtime_slot& slot = the_runtime_slot();
  std::shared_lock guard(slot.lock);
  // `work` was taken by value, so a refused task is destroyed without being run.
  if (!slot.runtime) return false;
  slot.runtime->submit(std::move(work));
  return true;
}

bool try_submit_blocking_task(runtime::task work) {
  runtime_slot& slot = the_runtime_slot();
  std::shared_lock guard(slot.lock);
  if (!slot.runtime) return false;
  slot.runtime->submit_blocking(std::move(work));
  return true;
}

bool ensure_runtime_thread() {
  runtime_slot& slot = the_runtime_slot();
  std::shared_lock guard(slot.lock);
  return !slot.runtime || slot.runtime->ensure_thread();
}

bool runtime_task_running_since(std::chrono::steady_clock::time_point before) {
  runtime_slot& slot = the_runtime_slot();
  std::shared_lock guard(slot.lock);
  return slot.runtime && slot.runtime->task_running_since(before);
}

std::size_t runtime_waiter_count() {
  runtime_slot& slot = the_runtime_slot();
  std::shared_lock guard(slot.lock);
  return slot.runtime ? slot.runtime->waiter_count() : 0;
}

std::size_t runtime_worker_count() {
  runtime_slot& slot = the_runtime_slot();
  std::shared_lock guard(slot.lock);
  if (slot.runtime) return slot.runtime->worker_count();
  // make_runtime sizes its pool with this same function.
  return runtime::worker_count_from_environment();
}

}  // namespace sizewalk::addon
