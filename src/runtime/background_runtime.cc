#include "runtime/background_runtime.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <typeinfo>
#include <utility>

#include "common/cpu_relax.h"
#include "common/fatal.h"
#include "common/write_all.h"
#include "runtime/thread_platform.h"

namespace sizewalk::runtime {

using sizewalk::fatal;

struct completion_state {
  std::mutex lock;
  std::condition_variable ended_signal;
  bool ended = false;
  task_end end;
  std::optional<continuation> waiter;  // set by submit_after
};

struct queued_task {
  task work;
  std::shared_ptr<completion_state> state;
};

struct pool_state {
  std::mutex lock;
  std::condition_variable work_available;
  std::deque<queued_task> queue;
  std::size_t idle = 0;      // workers asleep on work_available
  std::size_t spinning = 0;  // workers polling `queued` before they sleep
  std::atomic<std::size_t> queued{0};  // queue.size(), readable without lock
  std::atomic<bool> closed{false};     // written under the lock
};

namespace {

constexpr std::size_t worker_stack_size = 2 * 1024 * 1024;

// A worker that runs out of work polls for this long before it sleeps, and
// while it does, a posting wakes nobody: with short calls in quick
// succession most hand-offs then cost no futex wake. Bounded to one poller,
// so an idle pool burns at most one core for this long.
constexpr auto spin_time = std::chrono::microseconds(50);
constexpr std::size_t max_spinning = 1;

// Polls until work is queued, the pool closes or spin_time passes.
void spin_for_work(const pool_state& pool) {
  const auto until = std::chrono::steady_clock::now() + spin_time;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (pool.queued.load(std::memory_order_acquire) > 0 ||
          pool.closed.load(std::memory_order_relaxed)) {
        return;
      }
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

// The default report of an abnormal end.
void report_abnormal_end(const task_end& end) noexcept {
  std::string line = "thread '";
  line += worker_thread_name;
  line += "' ended a task abnormally: ";
  if (end.constant_text != nullptr) {
    line += end.constant_text;
  } else {
    try {
      std::rethrow_exception(end.payload);
    } catch (const std::exception& e) {
      line += e.what();
    } catch (...) {
      line += "an exception that is no std::exception";
    }
  }
  line += '\n';
  // Nothing to do when even this line cannot be written.
  (void)write_all(standard_error, line);
}

// Runs one piece of work at the task boundary and tells how it ended.
template <typename Work>
task_end run_guarded(Work&& work) noexcept {
  task_end end;
  try {
    std::forward<Work>(work)();
  } catch (const std::bad_alloc&) {
    fatal("memory allocation failed in a background task");
  } catch (const char* text) {
    end.how = task_end::kind::abnormal;
    end.constant_text = text;
  } catch (...) {
    end.how = task_end::kind::abnormal;
    end.payload = std::current_exception();
  }
  if (end.how == task_end::kind::abnormal) report_abnormal_end(end);
  return end;
}

void finish(completion_state& state, task_end end);

void run_continuation(continuation then, task_end end,
                      std::shared_ptr<completion_state> own) {
  const task_end own_end = run_guarded([&] { then(std::move(end)); });
  finish(*own, own_end);
}

// Records the end and hands it to a waiting continuation, which runs here.
void finish(completion_state& state, task_end end) {
  std::optional<continuation> waiter;
  {
    const std::lock_guard guard(state.lock);
    state.ended = true;
    state.end = end;
    waiter.swap(state.waiter);
  }
  state.ended_signal.notify_all();
  if (waiter) (*waiter)(std::move(end));
}

// Invariant: every queued task is either within reach of a polling worker
// (queue.size() <= spinning) or an idle worker has been woken for it.
void* worker_main(void* argument) {
  auto* pool = static_cast<pool_state*>(argument);
  name_thread(::pthread_self(), worker_thread_name);
  std::unique_lock guard(pool->lock);
  bool polled = false;
  for (;;) {
    if (pool->closed) return nullptr;
    if (!pool->queue.empty()) {
      queued_task next = std::move(pool->queue.front());
      pool->queue.pop_front();
      pool->queued.store(pool->queue.size(), std::memory_order_release);
      const bool wake_another =
          pool->queue.size() > pool->spinning && pool->idle > 0;
      guard.unlock();
      if (wake_another) pool->work_available.notify_one();
      const task_end end = run_guarded(next.work);
      next.work = nullptr;  // the task's captures go before the watcher runs
      finish(*next.state, end);
      next.state.reset();
      polled = false;
      guard.lock();
      continue;
    }
    if (!polled && pool->spinning < max_spinning) {
      ++pool->spinning;
      guard.unlock();
      spin_for_work(*pool);
      guard.lock();
      --pool->spinning;
      polled = true;
      continue;
    }
    polled = false;
    ++pool->idle;
    pool->work_available.wait(guard);
    --pool->idle;
  }
}

// Queues work; false when the pool is closed.
bool enqueue(pool_state& pool, queued_task item) {
  std::unique_lock guard(pool.lock);
  if (pool.closed) return false;
  pool.queue.push_back(std::move(item));
  pool.queued.store(pool.queue.size(), std::memory_order_release);
  const bool wake = pool.queue.size() > pool.spinning && pool.idle > 0;
  guard.unlock();
  if (wake) pool.work_available.notify_one();
  return true;
}

}  // namespace

task_end completion_handle::wait() const {
  std::unique_lock guard(state_->lock);
  state_->ended_signal.wait(guard, [&] { return state_->ended; });
  return state_->end;
}

background_runtime::background_runtime(std::size_t workers)
    : state_(new pool_state), workers_(workers == 0 ? 1 : workers) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0 ||
      ::pthread_attr_setstacksize(&attributes, worker_stack_size) != 0) {
    fatal("creating the runtime failed: thread attributes refused");
  }
  for (std::size_t i = 0; i < workers_; ++i) {
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attributes, worker_main, state_);
    if (rc != 0) {
      std::string diagnostic =
          "the operating system refused to start a worker thread: ";
      diagnostic += std::strerror(rc);
      fatal(diagnostic);
    }
    // Named here as well as by the thread itself, so the name is there as
    // soon as the constructor returns; detached only then, since on Windows
    // a detached thread's handle, and with it the way to name it from here,
    // is gone.
    name_thread(thread, worker_thread_name);
    ::pthread_detach(thread);
  }
  ::pthread_attr_destroy(&attributes);
}

background_runtime::~background_runtime() { shutdown(); }

completion_handle background_runtime::submit(task work) {
  auto state = std::make_shared<completion_state>();
  if (!enqueue(*state_, queued_task{std::move(work), state})) {
    finish(*state, task_end{task_end::kind::cancelled, nullptr, nullptr});
  }
  return completion_handle(std::move(state));
}

completion_handle background_runtime::submit_after(completion_handle awaited,
                                                   continuation then) {
  auto own = std::make_shared<completion_state>();
  completion_state& target = *awaited.state_;
  std::unique_lock guard(target.lock);
  if (!target.ended) {
    target.waiter.emplace([then = std::move(then), own](task_end end) mutable {
      run_continuation(std::move(then), std::move(end), own);
    });
    return completion_handle(std::move(own));
  }
  const task_end end = target.end;
  guard.unlock();
  auto work = [then = std::move(then), end]() mutable { then(end); };
  if (!enqueue(*state_, queued_task{std::move(work), own})) {
    finish(*own, task_end{task_end::kind::cancelled, nullptr, nullptr});
  }
  return completion_handle(std::move(own));
}

void background_runtime::shutdown() noexcept {
  std::deque<queued_task> dropped;
  {
    const std::lock_guard guard(state_->lock);
    if (state_->closed) return;
    state_->closed = true;
    dropped.swap(state_->queue);
  }
  state_->work_available.notify_all();
  for (auto& item : dropped) {
    item.work = nullptr;
    finish(*item.state, task_end{task_end::kind::cancelled, nullptr, nullptr});
  }
}

}  // namespace sizewalk::runtime
