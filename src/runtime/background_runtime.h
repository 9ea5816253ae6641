// background_runtime: the process-wide pool of worker threads that runs the
// walks. No Node-API here.
//
// One FIFO queue of jobs (pool_job, linked in place, or a move-only task
// wrapped in one) under one mutex; a job runs on one worker from start to
// end. Posting takes no lock unless it wakes a worker: a job goes on a
// lock-free inbox, which the workers move into the queue under the mutex.
//
// Waking a parked worker is what costs, so the pool wakes as few as the load
// needs: a worker that runs out of work spins briefly before it parks, a
// posting wakes nobody while a worker spins or a running one is about to
// come back, and the most recently parked worker is woken first; work kept
// waiting wakes workers one after another while more jobs wait than workers
// come for them. With long tasks every posting still finds a worker of its
// own. An idle pool uses no processor time: spinning ends within 50 µs and
// the last timed wait within 1 ms of the last task. The workers are started
// at creation, named "sizewalk-worker" unless told otherwise, with a 2 MiB
// stack; threads are a resource the system may refuse (a process limit, a
// pids cgroup): a refused worker means a pool of fewer, and a pool that
// gets none fails the jobs posted until it gets one (never the process).
//
// Threads that stop coming back (a task that runs stuck_after, 250 ms, in
// a file system that stopped answering) are left where they are, counted,
// and replaced by as many new threads, at most max(workers, 4) of them:
// a monitor thread ("sizewalk-watch"), started at the first post that
// finds no thread idle, looks while work waits. Jobs posted with post()
// (a getFolderSize call, which holds its worker to its end) are never
// taken for stuck; tasks (submit()) are, as a walk's turn computes for
// about a millisecond.
//
// The waiters (submit_blocking) are a second pool, started one thread at a
// time as work finds none idle, up to waiter_count(); a refused waiter
// means fewer, and with none the work runs on the workers.
//
// A task that throws ends abnormally: the worker catches it at the task
// boundary, reports it on standard error, hands it to the job's ended() and
// stays in service. std::bad_alloc ends the process instead: exhausted
// memory is never an ordinary failure.
//
// Shutdown never waits: it closes the queue, ends the jobs not yet started
// as cancelled, wakes the workers and returns. A worker still running a task
// finishes it and then exits; what it can touch (the pool's state) is never
// freed.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

#include "common/move_only_function.h"
#include "runtime/task_outcome.h"

namespace sizewalk::runtime {

struct pool_state;

inline constexpr const char* worker_thread_name = "sizewalk-worker";
// The threads that run only turns of walks that wait for reads (the
// addon's second, lazily started pool).
inline constexpr const char* waiter_thread_name = "sizewalk-waiter";
// The thread that watches a pool for stuck threads.
inline constexpr const char* monitor_thread_name = "sizewalk-watch";
// The most waiters a pool may have, whatever it is asked for: each holds a
// stack and a kernel task, and no walk gains from more (a file system
// across a network serves some hundreds of requests at once).
inline constexpr std::size_t most_waiters = 1024;

// The failure of a job posted to a pool that has no thread and gets none.
inline constexpr const char* no_thread_text =
    "The system refused to start a thread for the call";

// How a pool starts a thread: pthread_create, or a stand-in for tests that
// refuses as a process limit would.
using thread_starter = int (*)(pthread_t*, const pthread_attr_t*,
                               void* (*)(void*), void*);

// A unit of work that its owner keeps alive and the pool links into its queue
// in place: posting one allocates nothing. Made and posted on any thread;
// not posted again before ended() has run.
class pool_job {
 public:
  pool_job() = default;
  pool_job(const pool_job&) = delete;
  pool_job& operator=(const pool_job&) = delete;

  // The work, on a worker. Throwing is an abnormal end.
  virtual void run() = 0;
  // Called once, with how the job ended: right after run(), on the same
  // worker, or with kind::cancelled on the thread that drops it unstarted
  // (shutdown, or posting to a closed pool). Throwing is reported as an
  // abnormal end; the job is no longer the pool's once this is entered, so
  // it may free itself here.
  virtual void ended(task_outcome end) = 0;
  // Whether the job computes briefly, so that a thread long in it is
  // stuck (a task's); a job that holds its thread on purpose says no.
  [[nodiscard]] virtual bool brief() const noexcept { return false; }

 protected:
  ~pool_job() = default;

 private:
  friend struct pool_state;
  pool_job* next_ = nullptr;  // the queue's link, while queued
  std::chrono::steady_clock::time_point queued_at_;
};

// A move-only task, which submit() wraps in a job of its own.
using task = move_only_function<void()>;

class background_runtime {
 public:
  // Starts `workers` threads (at least 1) named `thread_name` (static text);
  // as many as the system lets start. With none, every post asks for one
  // again, and a job posted while none can be had ends at once, abnormally,
  // with no_thread_text.
  // `waiters`: how many threads submit_blocking() may start (at most
  // most_waiters).
  explicit background_runtime(std::size_t workers, std::size_t waiters = 0,
                              const char* thread_name = worker_thread_name,
                              thread_starter starter = ::pthread_create);
  background_runtime(const background_runtime&) = delete;
  background_runtime& operator=(const background_runtime&) = delete;
  // Shuts down without waiting, as shutdown().
  ~background_runtime();

  // Queues `work` for the workers, in one allocation (its job). After
  // shutdown the task is dropped, unrun, on the calling thread.
  void submit(task work);

  // Queues `job`, which the caller keeps alive until its ended() has run.
  // After shutdown it is ended at once, cancelled, on the calling thread;
  // on a pool that has no thread and gets none, abnormally (no_thread_text).
  void post(pool_job& job);

  // Whether the pool has a thread, starting its first if need be: once it
  // has one, it keeps one, and every job posted runs.
  [[nodiscard]] bool ensure_thread() noexcept;

  // Queues `work`, which is expected to wait in the kernel more than it
  // computes, on the waiters: a second pool of at most waiter_count()
  // threads named waiter_thread_name, beside the workers, started one by
  // one as work finds none idle. Without waiters, or when the system
  // refuses the first, as submit(). After shutdown the task is dropped,
  // unrun, on the calling thread.
  void submit_blocking(task work);

  // Shuts the waiters down too.
  void shutdown() noexcept;

  // The workers started at creation (replacements of stuck ones aside), at
  // least 1.
  [[nodiscard]] std::size_t worker_count() const noexcept { return workers_; }
  // How many waiters may start.
  [[nodiscard]] std::size_t waiter_count() const noexcept { return waiters_; }

  struct thread_counts {
    std::size_t started = 0;          // workers, replacements among them
    std::size_t waiters_started = 0;  // waiters
    std::size_t refused = 0;          // starts the system refused
    std::size_t stuck = 0;  // threads in a task for stuck_after, last looked
    std::size_t replacements = 0;  // workers started in place of stuck ones
  };
  [[nodiscard]] thread_counts threads() const noexcept;

  // Whether a thread of the pool (or of its waiters) has been in one task
  // (submit(), brief by contract) since `before` or earlier: a turn held in
  // a file system that stopped answering, not a walk that ends slowly.
  [[nodiscard]] bool task_running_since(
      std::chrono::steady_clock::time_point before) const noexcept;

 private:
  struct lazy_tag {};
  // A pool of at most `most` threads, none started yet.
  background_runtime(lazy_tag, std::size_t most, const char* thread_name,
                     thread_starter starter);

  pool_state* state_;  // leaked on purpose: detached workers use it to the end
  std::size_t workers_;
  std::size_t waiters_;
  thread_starter starter_;
  std::once_flag waiters_started_;
  // Set once, by the first submit_blocking; its own state is leaked as ours.
  std::atomic<background_runtime*> waiter_pool_{nullptr};
};

}  // namespace sizewalk::runtime
