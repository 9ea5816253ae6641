#include "runtime/background_runtime.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <typeinfo>
#include <utility>
#include <vector>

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
  // Set by submit_after: runs on the worker that ends the task, then ends
  // then_state. Held here, so awaiting a task costs no allocation of its own.
  continuation then;
  std::shared_ptr<completion_state> then_state;
};

using pool_clock = std::chrono::steady_clock;

struct pool_state;

// One per worker. Its signal is waited on with pool_state::lock held.
struct worker_slot {
  pool_state* pool = nullptr;
  std::size_t index = 0;
  std::condition_variable wake_signal;
  bool woken = false;  // under the lock: picked by a waker, not yet up
};

struct pool_state {
  explicit pool_state(std::size_t count) : workers(count), slots(count) {
    parked.reserve(count);  // parking never allocates
    for (std::size_t i = 0; i < count; ++i) {
      slots[i].pool = this;
      slots[i].index = i;
    }
  }

  // Under the lock: links `job` at the back of the queue.
  void push(pool_job& job, pool_clock::time_point now) noexcept {
    job.next_ = nullptr;
    job.queued_at_ = now;
    (tail != nullptr ? tail->next_ : head) = &job;
    tail = &job;
    queued.store(++length, std::memory_order_relaxed);
  }
  // Under the lock, with the queue not empty: unlinks the front job.
  pool_job& pop() noexcept {
    pool_job& job = *head;
    head = job.next_;
    if (head == nullptr) tail = nullptr;
    queued.store(--length, std::memory_order_relaxed);
    return job;
  }
  [[nodiscard]] static pool_clock::time_point queued_at(
      const pool_job& job) noexcept {
    return job.queued_at_;
  }
  // Under the lock: unlinks every queued job; returns the first.
  pool_job* take_all() noexcept {
    pool_job* first = head;
    head = tail = nullptr;
    length = 0;
    queued.store(0, std::memory_order_relaxed);
    return first;
  }
  [[nodiscard]] static pool_job* next_of(const pool_job& job) noexcept {
    return job.next_;
  }

  const std::size_t workers;
  std::vector<worker_slot> slots;  // fixed: never grows, never moves
  std::mutex lock;
  // Everything below is guarded by `lock`, but for the two atomics.
  pool_job* head = nullptr;  // the queue, oldest first, linked in place
  pool_job* tail = nullptr;
  std::size_t length = 0;
  std::vector<std::size_t> parked;  // slots of parked workers, newest last
  std::size_t searching = 0;  // spinning, or picked by a waker and not yet up
  std::size_t running = 0;    // running a task
  bool watchdog = false;      // a parked worker waits with a time limit
  pool_clock::time_point last_return;  // when a worker last ended a task
  std::atomic<std::size_t> queued{0};  // length, for spinners
  std::atomic<bool> closed{false};     // written under the lock
};

namespace {

constexpr std::size_t worker_stack_size = 2 * 1024 * 1024;

// Waking a parked worker costs tens of microseconds, and hundreds on a busy
// virtual machine (measured: 100 to 300 µs there), while a hand-off to an
// awake worker costs next to nothing. Hence:
// - A worker that runs out of work spins for spin_time before it parks, and
//   while anyone spins, a posting wakes nobody. At most half the awake
//   workers spin, so spinning grows with the load and stops with it.
// - Work queued while a worker ended a task within the last hand_off_window
//   wakes nobody: a running worker is about to come back for it, and a
//   watchdog (a parked worker whose wait runs out after watchdog_period)
//   looks again if none does. Work that has waited hand_off_window, or that
//   finds every running worker deep in a long task, wakes one at once.
// - The most recently parked worker is woken first: it wakes fastest, and
//   the work stays on as few threads as the load needs.
constexpr auto spin_time = std::chrono::microseconds(50);
constexpr auto hand_off_window = std::chrono::microseconds(100);
constexpr auto watchdog_period = std::chrono::milliseconds(1);

// Polls until work is queued or the pool closes (true), or spin_time passes.
bool spin_for_work(const pool_state& pool) {
  const auto until = pool_clock::now() + spin_time;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (pool.queued.load(std::memory_order_relaxed) > 0 ||
          pool.closed.load(std::memory_order_relaxed)) {
        return true;
      }
      cpu_relax();
    }
    if (pool_clock::now() >= until) return false;
  }
}

// Under the lock, with work queued: picks a parked worker to wake, or none
// when one is searching already or, for work that is not `urgent`, when a
// running worker will soon be back (the watchdog covers a wrong guess). The
// picked worker counts as searching at once, so later postings wake nobody.
// The caller notifies the returned slot after unlocking.
worker_slot* pick_worker_to_wake(pool_state& pool, bool urgent) {
  if (pool.searching != 0 || pool.parked.empty()) return nullptr;
  if (!urgent && pool.watchdog && pool.running > 0 &&
      pool_clock::now() - pool.last_return < hand_off_window) {
    return nullptr;
  }
  worker_slot& slot = pool.slots[pool.parked.back()];
  pool.parked.pop_back();
  slot.woken = true;
  ++pool.searching;
  return &slot;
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
  continuation then;
  std::shared_ptr<completion_state> then_state;
  {
    const std::lock_guard guard(state.lock);
    state.ended = true;
    state.end = end;
    then.swap(state.then);
    then_state.swap(state.then_state);
  }
  state.ended_signal.notify_all();
  if (then) {
    run_continuation(std::move(then), std::move(end), std::move(then_state));
  }
}

// What submit() queues: the task and its watcher's state.
class task_job final : public pool_job {
 public:
  task_job(task work, std::shared_ptr<completion_state> state)
      : work_(std::move(work)), state_(std::move(state)) {}

  void run() override { work_(); }

  void ended(task_end end) override {
    const std::unique_ptr<task_job> self(this);
    work_ = nullptr;  // the task's captures go before the watcher runs
    finish(*state_, end);
  }

 private:
  task work_;
  std::shared_ptr<completion_state> state_;
};

task_end cancelled_end() noexcept {
  return task_end{task_end::kind::cancelled, nullptr, nullptr};
}

// Hands a job's end to it at the task boundary.
void end_job(pool_job& job, const task_end& end) noexcept {
  (void)run_guarded([&] { job.ended(end); });
}

// Runs a taken job and hands it its end; lock not held.
void run_job(pool_job& job) noexcept {
  end_job(job, run_guarded([&] { job.run(); }));
}

// Under the lock: parks the calling worker until a waker picks it or the
// pool closes (true). The first to park while tasks run is the watchdog: its
// wait runs out after watchdog_period, and then it is no longer parked
// (false), so it looks at the queue again.
bool park(worker_slot& slot, std::unique_lock<std::mutex>& guard) {
  pool_state& pool = *slot.pool;
  pool.parked.push_back(slot.index);
  const auto up = [&] { return slot.woken || pool.closed; };
  if (pool.watchdog || pool.running == 0) {
    slot.wake_signal.wait(guard, up);
  } else {
    pool.watchdog = true;
    const bool picked = slot.wake_signal.wait_for(guard, watchdog_period, up);
    pool.watchdog = false;
    if (!picked) {
      std::erase(pool.parked, slot.index);
      return false;
    }
  }
  slot.woken = false;
  return true;
}

void* worker_main(void* argument) {
  worker_slot& slot = *static_cast<worker_slot*>(argument);
  pool_state& pool = *slot.pool;
  name_thread(::pthread_self(), worker_thread_name);
  bool searching = false;  // counted in pool.searching
  bool polled = false;     // spun in vain since the last task or wake
  std::unique_lock guard(pool.lock);
  for (;;) {
    if (pool.closed) return nullptr;
    if (pool.head != nullptr) {
      pool_job& next = pool.pop();
      if (searching) {
        searching = false;
        --pool.searching;
      }
      ++pool.running;
      worker_slot* helper = nullptr;
      if (pool.head != nullptr) {
        const bool waited =
            pool_clock::now() - pool_state::queued_at(next) >= hand_off_window;
        helper = pick_worker_to_wake(pool, waited);
      }
      guard.unlock();
      if (helper != nullptr) helper->wake_signal.notify_one();
      run_job(next);
      polled = false;
      guard.lock();
      --pool.running;
      pool.last_return = pool_clock::now();
      continue;
    }
    if (!searching && !polled &&
        2 * pool.searching < pool.workers - pool.parked.size()) {
      searching = true;
      ++pool.searching;
    }
    if (searching) {
      guard.unlock();
      const bool seen = spin_for_work(pool);
      guard.lock();
      if (!seen) {
        searching = false;
        --pool.searching;
        polled = true;
      }
      continue;
    }
    if (park(slot, guard)) {
      searching = true;  // counted by the waker
      polled = false;
    }
  }
}

// Queues `job`; false when the pool is closed.
bool enqueue(pool_state& pool, pool_job& job) {
  std::unique_lock guard(pool.lock);
  if (pool.closed) return false;
  pool.push(job, pool_clock::now());
  worker_slot* helper = pick_worker_to_wake(pool, false);
  guard.unlock();
  if (helper != nullptr) helper->wake_signal.notify_one();
  return true;
}

}  // namespace

task_end completion_handle::wait() const {
  std::unique_lock guard(state_->lock);
  state_->ended_signal.wait(guard, [&] { return state_->ended; });
  return state_->end;
}

background_runtime::background_runtime(std::size_t workers)
    : state_(new pool_state(workers == 0 ? 1 : workers)),
      workers_(workers == 0 ? 1 : workers) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0 ||
      ::pthread_attr_setstacksize(&attributes, worker_stack_size) != 0) {
    fatal("creating the runtime failed: thread attributes refused");
  }
  for (std::size_t i = 0; i < workers_; ++i) {
    pthread_t thread;
    const int rc =
        ::pthread_create(&thread, &attributes, worker_main, &state_->slots[i]);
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
  post(*new task_job(std::move(work), state));
  return completion_handle(std::move(state));
}

void background_runtime::post(pool_job& job) {
  if (!enqueue(*state_, job)) end_job(job, cancelled_end());
}

completion_handle background_runtime::submit_after(completion_handle awaited,
                                                   continuation then) {
  auto own = std::make_shared<completion_state>();
  completion_state& target = *awaited.state_;
  std::unique_lock guard(target.lock);
  if (!target.ended) {
    target.then = std::move(then);
    target.then_state = own;
    return completion_handle(std::move(own));
  }
  const task_end end = target.end;
  guard.unlock();
  auto work = [then = std::move(then), end]() mutable { then(end); };
  post(*new task_job(std::move(work), own));
  return completion_handle(std::move(own));
}

void background_runtime::shutdown() noexcept {
  pool_job* dropped = nullptr;
  {
    const std::lock_guard guard(state_->lock);
    if (state_->closed) return;
    state_->closed = true;
    dropped = state_->take_all();
  }
  for (std::size_t i = 0; i < state_->workers; ++i) {
    state_->slots[i].wake_signal.notify_all();
  }
  while (dropped != nullptr) {
    pool_job& job = *dropped;
    dropped = pool_state::next_of(job);  // read first: ended() may free it
    end_job(job, cancelled_end());
  }
}

}  // namespace sizewalk::runtime
