// The process-wide slot that holds the background_runtime, or nothing after
// a shutdown. Created, with a runtime in it, on its first use.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>

#include "runtime/background_runtime.h"

namespace sizewalk::addon {

struct runtime_slot {
  std::shared_mutex lock;
  std::unique_ptr<runtime::background_runtime> runtime;
};

// The slot, made on first use with a runtime of worker_count_from_environment()
// workers (fatal if that fails). Never destroyed: detached workers and late
// exit handlers may still reach it.
[[nodiscard]] runtime_slot& the_runtime_slot();

// The process's runtime: worker_count_from_environment() workers and
// waiter_count_from_environment() waiters for them.
[[nodiscard]] std::unique_ptr<runtime::background_runtime> make_runtime();

// Posts a job, which the caller keeps alive until its ended() has run, to
// the runtime under the slot's read lock. Fatal, the job untouched, when the
// slot is empty (the runtime has been shut down at exit).
void post_job(runtime::pool_job& job);
// As post_job, but an empty slot leaves the job untouched and answers false.
bool try_post_job(runtime::pool_job& job);

// Submits a task to the runtime under the slot's read lock; an empty slot
// drops it and answers false, since tasks that a running walk spawns may
// meet the shutdown at exit.
bool try_submit_task(runtime::task work);

// As try_submit_task, for a task expected to wait more than it computes
// (background_runtime::submit_blocking).
bool try_submit_blocking_task(runtime::task work);

// Whether the runtime has a thread, starting its first if it has none (the
// system refused every one so far); true once it has been shut down, when
// nothing runs anyway.
[[nodiscard]] bool ensure_runtime_thread();

// Whether a thread of the runtime has been in one task since `before` or
// earlier (background_runtime::task_running_since); false once it has been
// shut down.
[[nodiscard]] bool runtime_task_running_since(
    std::chrono::steady_clock::time_point before);

// The runtime's waiter count (0 once it has been shut down).
[[nodiscard]] std::size_t runtime_waiter_count();

// The runtime's worker count; that of the runtime the slot will hold when it
// is empty.
[[nodiscard]] std::size_t runtime_worker_count();

}  // namespace sizewalk::addon
