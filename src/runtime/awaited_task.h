// awaited_task: a task posted to a background_runtime as a job of its own,
// with a handle that waits for how it ended. The pool tells a job's end only
// to the job; a caller that waits for a task (the native tests, the
// benchmarks) gets it here. Header only: the addon does not use it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/background_runtime.h"
#include "runtime/task_outcome.h"

namespace sizewalk::runtime {

class awaited_task {
 public:
  // Blocks the calling thread until the task has ended; never call it on a
  // worker of the pool. Any thread, any number of times.
  [[nodiscard]] task_outcome wait() const {
    std::unique_lock hold(state_->lock);
    state_->ended_signal.wait(hold, [&] { return state_->ended; });
    return state_->end;
  }

 private:
  struct state {
    std::mutex lock;
    std::condition_variable ended_signal;
    bool ended = false;
    task_outcome end;
  };

  // Runs the task; frees itself, and the task's captures, before the end is
  // told, so a waiter that returns finds them gone.
  class job final : public pool_job {
   public:
    job(task work, std::shared_ptr<state> told)
        : work_(std::move(work)), told_(std::move(told)) {}
    void run() override { work_(); }
    void ended(task_outcome end) override {
      const std::shared_ptr<state> told = std::move(told_);
      delete this;
      {
        const std::lock_guard hold(told->lock);
        told->ended = true;
        told->end = std::move(end);
      }
      told->ended_signal.notify_all();
    }

   private:
    task work_;
    std::shared_ptr<state> told_;
  };

  explicit awaited_task(std::shared_ptr<state> told)
      : state_(std::move(told)) {}
  friend awaited_task submit_awaited(background_runtime& pool, task work);

  std::shared_ptr<state> state_;
};

// Posts `work` to `pool`; the handle tells how it ended (cancelled when the
// pool is shut down before it starts). Any thread.
inline awaited_task submit_awaited(background_runtime& pool, task work) {
  auto told = std::make_shared<awaited_task::state>();
  pool.post(*new awaited_task::job(std::move(work), told));
  return awaited_task(std::move(told));
}

}  // namespace sizewalk::runtime
