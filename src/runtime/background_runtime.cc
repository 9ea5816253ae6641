#include "runtime/background_runtime.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/cpu_relax.h"
#include "common/fatal.h"
#include "common/line_writer.h"
#include "runtime/thread_platform.h"

namespace sizewalk::runtime {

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
  pool_state(std::size_t count, const char* thread_name)
      : workers(count), name(thread_name), slots(count) {
    parked.reserve(count);  // parking never allocates
    for (std::size_t i = 0; i < count; ++i) {
      slots[i].pool = this;
      slots[i].index = i;
    }
  }

  // Any thread, no lock: puts `job` on the inbox.
  void post(pool_job& job) noexcept {
    job.queued_at_ = pool_clock::now();
    queued.fetch_add(1, std::memory_order_relaxed);
    pool_job* newest = inbox.load(std::memory_order_relaxed);
    do {
      job.next_ = newest;
    } while (!inbox.compare_exchange_weak(newest, &job));
  }
  // Under the lock: moves what the inbox holds, oldest first, behind the
  // queue (all of it was posted after what the queue holds).
  void take_inbox() noexcept {
    pool_job* newest = inbox.exchange(nullptr);
    if (newest == nullptr) return;
    pool_job* const last = newest;
    pool_job* first = nullptr;
    while (newest != nullptr) {
      pool_job* const older = newest->next_;
      newest->next_ = first;
      first = newest;
      newest = older;
    }
    (tail != nullptr ? tail->next_ : head) = first;
    tail = last;
    queue_filled.store(true, std::memory_order_relaxed);
  }
  // Under the lock: unlinks the oldest job, or returns null.
  pool_job* take() noexcept {
    take_inbox();
    pool_job* const job = head;
    if (job != nullptr) {
      head = job->next_;
      if (head == nullptr) tail = nullptr;
      queued.fetch_sub(1, std::memory_order_relaxed);
    }
    queue_filled.store(head != nullptr, std::memory_order_relaxed);
    return job;
  }
  // Under the lock: unlinks every job, queued or posted; returns the oldest.
  pool_job* take_all() noexcept {
    take_inbox();
    pool_job* const first = head;
    std::size_t count = 0;
    for (const pool_job* job = first; job != nullptr; job = job->next_) ++count;
    head = tail = nullptr;
    queue_filled.store(false, std::memory_order_relaxed);
    queued.fetch_sub(count, std::memory_order_relaxed);
    return first;
  }
  // No lock needed; a hint unless the lock is held.
  [[nodiscard]] bool has_work() const noexcept {
    return queue_filled.load(std::memory_order_relaxed) ||
           inbox.load(std::memory_order_relaxed) != nullptr;
  }
  [[nodiscard]] static pool_clock::time_point queued_at(
      const pool_job& job) noexcept {
    return job.queued_at_;
  }
  [[nodiscard]] static pool_job* next_of(const pool_job& job) noexcept {
    return job.next_;
  }

  const std::size_t workers;
  const char* const name;          // the workers' thread name
  std::vector<worker_slot> slots;  // fixed: never grows, never moves
  // Posted jobs not yet queued, newest first: posting takes no lock.
  std::atomic<pool_job*> inbox{nullptr};
  // Jobs posted and not yet taken (inbox and queue): a hint, beside inbox,
  // which a post writes as well.
  std::atomic<std::size_t> queued{0};
  std::mutex lock;
  // Guarded by `lock`.
  pool_job* head = nullptr;  // the queue, oldest first, linked in place
  pool_job* tail = nullptr;
  std::vector<std::size_t> parked;  // slots of parked workers, newest last
  // Written under the lock (but for running and last_return), read without
  // it by posters and spinners. The sequentially consistent order between a
  // post (inbox, then searching and parked_count) and a park (parked_count,
  // then inbox) makes sure one of the two sees the other.
  std::atomic<bool> queue_filled{false};     // head != nullptr
  std::atomic<std::size_t> parked_count{0};  // parked.size()
  // Spinning, or picked by a waker and not yet up.
  std::atomic<std::size_t> searching{0};
  std::atomic<std::size_t> running{0};  // running a job
  std::atomic<bool> watchdog{false};    // a parked worker waits with a limit
  // When a worker last ended a job.
  std::atomic<pool_clock::time_point> last_return{};
  std::atomic<bool> closed{false};
};

namespace {

constexpr std::size_t worker_stack_size = 2 * 1024 * 1024;

// Waking a parked worker costs tens of microseconds, and hundreds on a busy
// virtual machine (measured: 100 to 300 µs there), while a hand-off to an
// awake worker costs next to nothing; and a worker woken for a burst of
// short jobs comes up when the burst is over, only to park again. Hence:
// - A worker that runs out of work spins for spin_time before it parks, and
//   while anyone spins, a posting wakes nobody. At most max_spinners spin.
// - Work posted while a worker ended a job within the last hand_off_window
//   wakes nobody: a running worker is about to come back for it, and a
//   watchdog (a parked worker whose wait runs out after watchdog_period)
//   takes it over if it is still waiting. Work that has waited
//   hand_off_window, or that finds every running worker deep in a long job,
//   wakes one at once.
// - Work that has waited hand_off_window wakes one more worker as long as
//   more jobs wait than workers are on their way to them, not only when
//   nobody is: a backlog that the awake workers do not drain would
//   otherwise gain one worker per wake-up's latency, and be served by a few
//   workers while the rest stay parked (measured: 64 calls in flight on an
//   empty folder waited 150-310 µs in the queue with 15 workers, 3-4 of
//   them busy).
// - The most recently parked worker is woken first: it wakes fastest, and
//   the work stays on as few threads as the load needs.
constexpr auto spin_time = std::chrono::microseconds(50);
constexpr auto hand_off_window = std::chrono::microseconds(100);
constexpr auto watchdog_period = std::chrono::milliseconds(1);
constexpr std::size_t max_spinners = 4;

// Polls until work is posted or the pool closes (true), or spin_time passes.
bool spin_for_work(const pool_state& pool) {
  const auto until = pool_clock::now() + spin_time;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (pool.has_work() || pool.closed.load(std::memory_order_relaxed)) {
        return true;
      }
      cpu_relax();
    }
    if (pool_clock::now() >= until) return false;
  }
}

// Counts the caller as searching when fewer than max_spinners are.
bool join_search(pool_state& pool) noexcept {
  std::size_t now = pool.searching.load(std::memory_order_relaxed);
  while (now < max_spinners) {
    if (pool.searching.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

// No lock: whether work would wake nobody anyway, as nobody is parked, or
// someone searches (for `urgent` work: as many search as jobs wait), or, the
// work not being urgent, a running worker will soon be back and the
// watchdog covers a wrong guess.
bool wake_unneeded(const pool_state& pool, bool urgent) noexcept {
  if (pool.parked_count.load() == 0) return true;
  const std::size_t searching = pool.searching.load();
  if (urgent) return pool.queued.load(std::memory_order_relaxed) <= searching;
  if (searching != 0) return true;
  return pool.watchdog.load() && pool.running.load() > 0 &&
         pool_clock::now() - pool.last_return.load(std::memory_order_relaxed) <
             hand_off_window;
}

// Under the lock, with work queued or posted: picks a parked worker to wake,
// or none when wake_unneeded. The picked worker counts as searching at once,
// so later postings wake nobody for the job it will take. The caller
// notifies the returned slot after unlocking.
worker_slot* pick_worker_to_wake(pool_state& pool, bool urgent) {
  if (pool.parked.empty() || wake_unneeded(pool, urgent)) return nullptr;
  worker_slot& slot = pool.slots[pool.parked.back()];
  pool.parked.pop_back();
  pool.parked_count.store(pool.parked.size());
  slot.woken = true;
  ++pool.searching;
  return &slot;
}

// The default report of an abnormal end of a job of the pool whose threads
// are named `thread_name` (a walk's turns also run on the waiters). Through
// the process's line writer, so a reader that never drains standard error
// holds up no worker at all.
void report_abnormal_end(const task_outcome& end,
                         const char* thread_name) noexcept {
  std::string line = "thread '";
  line += thread_name;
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
  (void)write_own_line(std::move(line), standard_error);
}

// Runs one piece of work at the task boundary and tells how it ended.
template <typename Work>
task_outcome run_guarded(Work&& work, const char* thread_name) noexcept {
  task_outcome end;
  try {
    std::forward<Work>(work)();
  } catch (const std::bad_alloc&) {
    fatal("memory allocation failed in a background task");
  } catch (const char* text) {
    end.how = task_outcome::kind::abnormal;
    end.constant_text = text;
  } catch (...) {
    end.how = task_outcome::kind::abnormal;
    end.payload = std::current_exception();
  }
  if (end.how == task_outcome::kind::abnormal) {
    report_abnormal_end(end, thread_name);
  }
  return end;
}

// What submit() queues: the task, in the one allocation a task costs.
class task_job final : public pool_job {
 public:
  explicit task_job(task work) : work_(std::move(work)) {}

  void run() override { work_(); }
  void ended(task_outcome) override { delete this; }

 private:
  task work_;
};

task_outcome cancelled_end() noexcept {
  return task_outcome{task_outcome::kind::cancelled, nullptr, nullptr};
}

// Hands a job's end to it at the task boundary.
void end_job(pool_job& job, const task_outcome& end,
             const char* thread_name) noexcept {
  (void)run_guarded([&] { job.ended(end); }, thread_name);
}

// Runs a taken job and hands it its end; lock not held.
void run_job(pool_job& job, const char* thread_name) noexcept {
  end_job(job, run_guarded([&] { job.run(); }, thread_name), thread_name);
}

// Under the lock: parks the calling worker until a waker picks it or the
// pool closes (true). Work posted meanwhile, which its poster may have left
// to a worker it did not yet see parked, ends it at once (false). The first
// to park while jobs run is the watchdog: whenever its wait runs out after
// watchdog_period, it takes over the oldest job if that has waited
// hand_off_window or nothing runs (false: no longer parked), and otherwise
// waits on, so it does not join a set of workers that keeps up. Once
// nothing runs it waits without a limit.
bool park(worker_slot& slot, std::unique_lock<std::mutex>& guard) {
  pool_state& pool = *slot.pool;
  const auto unpark = [&] {
    std::erase(pool.parked, slot.index);
    pool.parked_count.store(pool.parked.size());
  };
  pool.parked.push_back(slot.index);
  pool.parked_count.store(pool.parked.size());
  if (pool.inbox.load() != nullptr || pool.head != nullptr) {
    unpark();
    return false;
  }
  const auto up = [&] { return slot.woken || pool.closed.load(); };
  for (;;) {
    if (pool.watchdog.load() || pool.running.load() == 0) {
      slot.wake_signal.wait(guard, up);
      break;
    }
    pool.watchdog.store(true);
    const bool picked = slot.wake_signal.wait_for(guard, watchdog_period, up);
    pool.watchdog.store(false);
    if (picked) break;
    pool.take_inbox();
    if (pool.head != nullptr &&
        (pool.running.load() == 0 ||
         pool_clock::now() - pool_state::queued_at(*pool.head) >=
             hand_off_window)) {
      unpark();
      return false;
    }
  }
  slot.woken = false;
  return true;
}

void* worker_main(void* argument) {
  worker_slot& slot = *static_cast<worker_slot*>(argument);
  pool_state& pool = *slot.pool;
  name_thread(::pthread_self(), pool.name);
  bool searching = false;  // counted in pool.searching
  bool polled = false;     // spun in vain since the last job or wake
  for (;;) {
    // Without the lock: waits for work while it may come soon, so a post
    // finds a worker awake and an idle worker takes the lock only once.
    if (!searching && !polled && !pool.has_work()) {
      searching = join_search(pool);
    }
    if (searching && !spin_for_work(pool)) {
      searching = false;
      --pool.searching;
      polled = true;
    }
    std::unique_lock guard(pool.lock);
    if (pool.closed.load()) return nullptr;
    if (pool_job* const next = pool.take(); next != nullptr) {
      if (searching) {
        searching = false;
        --pool.searching;
      }
      ++pool.running;
      // The inbox counts too: a post made while this worker still counted
      // as searching woke nobody, and only this worker can see it now.
      worker_slot* helper = nullptr;
      if (pool.head != nullptr || pool.inbox.load() != nullptr) {
        const bool waited =
            pool_clock::now() - pool_state::queued_at(*next) >= hand_off_window;
        helper = pick_worker_to_wake(pool, waited);
      }
      guard.unlock();
      if (helper != nullptr) helper->wake_signal.notify_one();
      run_job(*next, pool.name);
      polled = false;
      pool.last_return.store(pool_clock::now(), std::memory_order_relaxed);
      --pool.running;
      continue;
    }
    // Saw work that another worker took first: searches on.
    if (searching) continue;
    if (park(slot, guard)) {
      searching = true;  // counted by the waker
      polled = false;
    }
  }
}

// Wakes a parked worker for posted work, unless wake_unneeded.
void wake_for(pool_state& pool, bool urgent) {
  if (wake_unneeded(pool, urgent)) return;
  std::unique_lock guard(pool.lock);
  worker_slot* helper = pick_worker_to_wake(pool, urgent);
  guard.unlock();
  if (helper != nullptr) helper->wake_signal.notify_one();
}

// Ends every job queued or posted, cancelled, on the calling thread.
void cancel_all(pool_state& pool) noexcept {
  pool_job* dropped = nullptr;
  {
    const std::lock_guard guard(pool.lock);
    dropped = pool.take_all();
  }
  while (dropped != nullptr) {
    pool_job& job = *dropped;
    dropped = pool_state::next_of(job);  // read first: ended() may free it
    end_job(job, cancelled_end(), pool.name);
  }
}

}  // namespace

background_runtime::background_runtime(std::size_t workers, std::size_t waiters,
                                       const char* thread_name)
    : state_(new pool_state(workers == 0 ? 1 : workers, thread_name)),
      workers_(workers == 0 ? 1 : workers),
      waiters_(waiters) {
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
    name_thread(thread, thread_name);
    ::pthread_detach(thread);
  }
  ::pthread_attr_destroy(&attributes);
}

background_runtime::~background_runtime() {
  shutdown();
  // Its workers use only its leaked state.
  delete waiter_pool_.load();
}

void background_runtime::submit(task work) {
  post(*new task_job(std::move(work)));
}

void background_runtime::post(pool_job& job) {
  state_->post(job);
  // A post that the closing missed is cancelled here: shutdown marks the
  // pool closed before it takes what was posted.
  if (state_->closed.load()) {
    cancel_all(*state_);
    return;
  }
  wake_for(*state_, false);
}

void background_runtime::submit_blocking(task work) {
  if (waiters_ == 0 || state_->closed.load()) {
    submit(std::move(work));
    return;
  }
  std::call_once(waiters_started_, [this] {
    // Closed meanwhile: the new pool is shut down at once below.
    waiter_pool_.store(new background_runtime(waiters_, 0, waiter_thread_name));
  });
  background_runtime* const pool = waiter_pool_.load();
  // A shutdown that closed us after the store shuts the new pool down
  // itself; one that closed us before it did not see it.
  if (state_->closed.load()) pool->shutdown();
  pool->submit(std::move(work));
}

void background_runtime::shutdown() noexcept {
  {
    const std::lock_guard guard(state_->lock);
    if (state_->closed.load()) return;
    state_->closed.store(true);
  }
  for (std::size_t i = 0; i < state_->workers; ++i) {
    state_->slots[i].wake_signal.notify_all();
  }
  cancel_all(*state_);
  // After closing: a first submit_blocking either sees us closed or
  // started its pool before this load.
  if (background_runtime* const pool = waiter_pool_.load()) pool->shutdown();
}

}  // namespace sizewalk::runtime
