#include "runtime/background_runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
  // The job it runs, for the monitor: since when (0: none), and whether it
  // is a task (submit()), which by contract computes briefly.
  std::atomic<std::chrono::steady_clock::rep> job_since{0};
  std::atomic<bool> job_is_task{false};
};

struct pool_state {
  pool_state(std::size_t at_once, std::size_t most, const char* thread_name,
             thread_starter starter)
      : eager(std::min(at_once, most)),
        capacity(most),
        name(thread_name),
        start(starter),
        slots(most) {
    parked.reserve(most);  // parking never allocates
    for (std::size_t i = 0; i < most; ++i) {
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

  // Threads are started up to `eager` as soon as work finds none idle, and
  // past it, up to `capacity`, only in place of threads that seem stuck
  // (no job ended for stuck_after while work waited as long).
  const std::size_t eager;
  const std::size_t capacity;
  const char* const name;  // the workers' thread name
  const thread_starter start;
  std::vector<worker_slot> slots;  // fixed: never grows, never moves
  // Threads started: only grows, under grow_lock; slots below it are in use.
  std::atomic<std::size_t> started{0};
  // A thread the system refused; none is asked for again before
  // refused_until, so a limit is not hammered at every post.
  std::atomic<std::size_t> refused{0};
  std::atomic<pool_clock::rep> refused_until{0};
  // Threads started past `eager`, in place of stuck ones; and how many
  // seemed stuck at the monitor's last look.
  std::atomic<std::size_t> replacements{0};
  std::atomic<std::size_t> stuck{0};
  std::mutex grow_lock;
  // The monitor, which starts replacements: started on first need, waits
  // on monitor_signal under `lock`; monitor_idle while it waits without a
  // limit for work to be posted.
  std::condition_variable monitor_signal;
  std::atomic<bool> monitor_idle{false};
  std::atomic<bool> monitor_started{false};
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

// A thread whose task (submit(): a turn of a walk, brief by contract) has
// run stuck_after is taken for stuck (in a file system that stopped
// answering, say, from which no signal brings it back): while work waits
// and nobody is idle, the monitor, which looks every monitor_period while
// work waits, starts one more thread for each stuck one, up to the pool's
// capacity. Jobs that hold a thread on purpose (a getFolderSize call) are
// never taken for stuck. A refused thread is asked for again after
// refusal_pause at the earliest.
constexpr auto stuck_after = std::chrono::milliseconds(250);
constexpr auto monitor_period = std::chrono::milliseconds(50);
constexpr auto refusal_pause = std::chrono::seconds(1);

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
  [[nodiscard]] bool brief() const noexcept override { return true; }

 private:
  task work_;
};

// The end of a job that no thread could be started for.
task_outcome no_thread_end() noexcept {
  return task_outcome{task_outcome::kind::abnormal, no_thread_text, nullptr};
}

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

bool nobody_idle(const pool_state& pool) noexcept;
void on_nobody_idle(pool_state& pool) noexcept;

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
      const bool backlog = helper == nullptr && pool.head != nullptr;
      guard.unlock();
      if (helper != nullptr) helper->wake_signal.notify_one();
      // Work left waiting with nobody to wake: a thread more, or the
      // monitor's watch, as for a post that finds nobody idle (this worker
      // may be the one to get stuck).
      if (backlog && nobody_idle(pool)) on_nobody_idle(pool);
      slot.job_is_task.store(next->brief(), std::memory_order_relaxed);
      slot.job_since.store(pool_clock::now().time_since_epoch().count(),
                           std::memory_order_relaxed);
      run_job(*next, pool.name);
      slot.job_since.store(0, std::memory_order_relaxed);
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

// Wakes a parked worker for posted work, unless wake_unneeded; a thread
// more, or the monitor's watch, when nobody is idle.
void wake_for(pool_state& pool, bool urgent) {
  if (nobody_idle(pool)) {
    on_nobody_idle(pool);
    return;
  }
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

// Starts one more thread of `pool` (beside the others, detached, named),
// unless it has `limit` already or the system refused one within
// refusal_pause; true when one started. Never fatal: a refusal only means
// fewer threads.
bool add_thread(pool_state& pool, std::size_t limit) noexcept {
  const std::lock_guard guard(pool.grow_lock);
  const std::size_t index = pool.started.load();
  if (index >= std::min(limit, pool.capacity) || pool.closed.load()) {
    return false;
  }
  const auto now = pool_clock::now().time_since_epoch().count();
  if (pool.refused.load() != 0 && now < pool.refused_until.load()) return false;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  pthread_t thread;
  int rc = ::pthread_attr_setstacksize(&attributes, worker_stack_size);
  if (rc == 0) {
    rc = pool.start(&thread, &attributes, worker_main, &pool.slots[index]);
  }
  ::pthread_attr_destroy(&attributes);
  if (rc != 0) {
    ++pool.refused;
    pool.refused_until.store(
        now + std::chrono::duration_cast<pool_clock::duration>(refusal_pause)
                  .count());
    return false;
  }
  pool.started.store(index + 1);
  // Named here as well as by the thread itself, so the name is there as
  // soon as this returns; detached only then, since on Windows a detached
  // thread's handle, and with it the way to name it from here, is gone.
  name_thread(thread, pool.name);
  ::pthread_detach(thread);
  return true;
}

// Whether nobody is there for work posted now: no thread parked or
// searching. No lock; a hint.
bool nobody_idle(const pool_state& pool) noexcept {
  return pool.parked_count.load() == 0 && pool.searching.load() == 0;
}

// Threads whose task has run stuck_after or longer: a task computes for
// about a millisecond by contract, so such a one waits for something that
// does not come (a file system that stopped answering).
std::size_t stuck_threads(const pool_state& pool,
                          pool_clock::time_point now) noexcept {
  const std::size_t started = pool.started.load();
  const auto limit = (now - stuck_after).time_since_epoch().count();
  std::size_t stuck = 0;
  for (std::size_t i = 0; i < started; ++i) {
    const worker_slot& slot = pool.slots[i];
    const auto since = slot.job_since.load(std::memory_order_relaxed);
    if (since != 0 && since <= limit &&
        slot.job_is_task.load(std::memory_order_relaxed)) {
      ++stuck;
    }
  }
  return stuck;
}

// The monitor's loop: while work waits, looks every monitor_period whether
// the threads seem stuck (pool_state::eager), and starts one more if so.
void* monitor_main(void* argument) {
  pool_state& pool = *static_cast<pool_state*>(argument);
  std::unique_lock guard(pool.lock);
  while (!pool.closed.load()) {
    pool.take_inbox();
    if (pool.head == nullptr) {
      pool.monitor_idle.store(true);
      pool.monitor_signal.wait(guard, [&] {
        return pool.closed.load() || pool.head != nullptr ||
               pool.inbox.load() != nullptr;
      });
      pool.monitor_idle.store(false);
      continue;
    }
    const auto now = pool_clock::now();
    const std::size_t started = pool.started.load();
    const std::size_t stuck = stuck_threads(pool, now);
    pool.stuck.store(stuck, std::memory_order_relaxed);
    if (nobody_idle(pool) && started < pool.capacity &&
        stuck > started - std::min(started, pool.eager)) {
      guard.unlock();
      if (add_thread(pool, pool.capacity)) ++pool.replacements;
      guard.lock();
      // A job ended meanwhile or not, the next look is a period away: the
      // new thread takes the oldest job first.
    }
    pool.monitor_signal.wait_for(guard, monitor_period);
  }
  return nullptr;
}

// Starts the monitor if it is not running; a refused one is asked for
// again at the next need. Never fatal.
void start_monitor(pool_state& pool) noexcept {
  if (pool.monitor_started.load()) return;
  const std::lock_guard guard(pool.grow_lock);
  if (pool.monitor_started.load()) return;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return;
  // It only waits and looks: the least stack the system gives.
  (void)::pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t thread;
  const int rc = pool.start(&thread, &attributes, monitor_main, &pool);
  ::pthread_attr_destroy(&attributes);
  if (rc != 0) return;
  pool.monitor_started.store(true);
  name_thread(thread, monitor_thread_name);
  ::pthread_detach(thread);
}

// After a post that found nobody idle: a thread more while the pool has
// fewer than it starts at once, else the monitor's watch.
void on_nobody_idle(pool_state& pool) noexcept {
  if (pool.started.load() < pool.eager && add_thread(pool, pool.eager)) return;
  if (pool.started.load() >= pool.capacity) return;
  if (!pool.monitor_started.load()) {
    start_monitor(pool);
  } else if (pool.monitor_idle.load()) {
    const std::lock_guard guard(pool.lock);
    pool.monitor_signal.notify_one();
  }
}

}  // namespace

namespace {
// How many threads the workers may be joined by in place of stuck ones.
std::size_t spare_threads(std::size_t workers) noexcept {
  return std::max<std::size_t>(workers, 4);
}
}  // namespace

background_runtime::background_runtime(std::size_t workers, std::size_t waiters,
                                       const char* thread_name,
                                       thread_starter starter)
    : state_(new pool_state(workers == 0 ? 1 : workers,
                            (workers == 0 ? 1 : workers) +
                                spare_threads(workers == 0 ? 1 : workers),
                            thread_name, starter)),
      waiters_(std::min(waiters, most_waiters)),
      starter_(starter) {
  const std::size_t wanted = state_->eager;
  while (state_->started.load() < wanted && add_thread(*state_, wanted)) {
  }
  // Fewer than asked is a narrower pool; with none yet, each post asks for
  // one again (ensure_thread), and a job that cannot have one fails.
  workers_ = std::max<std::size_t>(state_->started.load(), 1);
}

background_runtime::background_runtime(lazy_tag, std::size_t most,
                                       const char* thread_name,
                                       thread_starter starter)
    : state_(new pool_state(most, most, thread_name, starter)),
      workers_(0),
      waiters_(0),
      starter_(starter) {}

background_runtime::~background_runtime() {
  shutdown();
  // Its workers use only its leaked state.
  delete waiter_pool_.load();
}

void background_runtime::submit(task work) {
  post(*new task_job(std::move(work)));
}

bool background_runtime::ensure_thread() noexcept {
  return state_->started.load() > 0 || add_thread(*state_, state_->eager);
}

void background_runtime::post(pool_job& job) {
  if (!ensure_thread()) {
    end_job(job, no_thread_end(), state_->name);
    return;
  }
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
    // Closed meanwhile: the new pool is shut down at once below. Its
    // threads start one by one, as the work finds none idle.
    waiter_pool_.store(new background_runtime(lazy_tag{}, waiters_,
                                              waiter_thread_name, starter_));
  });
  background_runtime* const pool = waiter_pool_.load();
  // A shutdown that closed us after the store shuts the new pool down
  // itself; one that closed us before it did not see it.
  if (state_->closed.load()) pool->shutdown();
  // Without a single waiter (the system refused the first), the work runs
  // on the workers: narrower, never lost.
  if (pool->state_->started.load() == 0 &&
      !add_thread(*pool->state_, pool->state_->eager)) {
    submit(std::move(work));
    return;
  }
  pool->submit(std::move(work));
}

background_runtime::thread_counts background_runtime::threads() const noexcept {
  thread_counts counts;
  counts.started = state_->started.load();
  counts.refused = state_->refused.load();
  counts.stuck = state_->stuck.load(std::memory_order_relaxed);
  counts.replacements = state_->replacements.load();
  if (const background_runtime* const pool = waiter_pool_.load()) {
    counts.waiters_started = pool->state_->started.load();
    counts.refused += pool->state_->refused.load();
    counts.stuck += pool->state_->stuck.load(std::memory_order_relaxed);
  }
  return counts;
}

bool background_runtime::task_running_since(
    pool_clock::time_point before) const noexcept {
  const auto held = [before](const pool_state& pool) {
    const auto limit = before.time_since_epoch().count();
    const std::size_t started = pool.started.load();
    for (std::size_t i = 0; i < started; ++i) {
      const worker_slot& slot = pool.slots[i];
      const auto since = slot.job_since.load(std::memory_order_relaxed);
      if (since != 0 && since <= limit &&
          slot.job_is_task.load(std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  };
  if (held(*state_)) return true;
  const background_runtime* const pool = waiter_pool_.load();
  return pool != nullptr && held(*pool->state_);
}

void background_runtime::shutdown() noexcept {
  {
    const std::lock_guard guard(state_->lock);
    if (state_->closed.load()) return;
    state_->closed.store(true);
  }
  for (worker_slot& slot : state_->slots) slot.wake_signal.notify_all();
  {
    const std::lock_guard guard(state_->lock);
    state_->monitor_signal.notify_all();
  }
  cancel_all(*state_);
  // After closing: a first submit_blocking either sees us closed or
  // started its pool before this load.
  if (background_runtime* const pool = waiter_pool_.load()) pool->shutdown();
}

}  // namespace sizewalk::runtime
