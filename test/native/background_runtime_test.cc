#include "runtime/background_runtime.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/awaited_task.h"
#include "runtime/task_outcome.h"

namespace sizewalk::runtime {
namespace {

TEST(BackgroundRuntime, TellsHowEachTaskEnded) {
  background_runtime pool(2);
  auto completed = submit_awaited(pool, [] {});
  auto constant = submit_awaited(pool, [] { throw "constant text"; });
  auto other =
      submit_awaited(pool, [] { throw std::runtime_error("formatted 7"); });
  auto number = submit_awaited(pool, [] { throw 7; });

  EXPECT_EQ(completed.wait().how, task_outcome::kind::completed);
  const task_outcome c = constant.wait();
  EXPECT_EQ(c.how, task_outcome::kind::abnormal);
  EXPECT_STREQ(c.constant_text, "constant text");
  for (const auto* handle : {&other, &number}) {
    const task_outcome e = handle->wait();
    EXPECT_EQ(e.how, task_outcome::kind::abnormal);
    EXPECT_EQ(e.constant_text, nullptr);
    EXPECT_TRUE(e.payload);
  }
  // The workers survived and serve later tasks.
  std::atomic<int> ran{0};
  std::vector<awaited_task> later;
  for (int i = 0; i < 8; ++i)
    later.push_back(submit_awaited(pool, [&] { ++ran; }));
  for (const auto& handle : later) {
    EXPECT_EQ(handle.wait().how, task_outcome::kind::completed);
  }
  EXPECT_EQ(ran.load(), 8);
}

TEST(BackgroundRuntime, TheReportOfAnAbnormalEndNamesTheThreadsItRanOn) {
  background_runtime pool(1, 1);
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "on a waiter" : "on a worker");
    std::promise<void> done;
    auto ended = done.get_future();
    // The task's end reaches no handle, so a second task on the same
    // thread tells when the report has been written.
    auto failing = [] { throw "task failure"; };
    auto after = [&done] { done.set_value(); };
    ::testing::internal::CaptureStderr();
    if (blocking) {
      pool.submit_blocking(failing);
      pool.submit_blocking(after);
    } else {
      pool.submit(failing);
      pool.submit(after);
    }
    ended.wait();
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, std::string("thread '") +
                        (blocking ? waiter_thread_name : worker_thread_name) +
                        "' ended a task abnormally: task failure\n");
  }
}

#ifndef _WIN32
TEST(BackgroundRuntime, AFullStandardErrorHoldsNoWorkerForGood) {
  // Standard error a blocking pipe that is full and that nobody drains.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int flags = ::fcntl(fds[1], F_GETFL);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK), 0);
  const std::string chunk(4096, 'x');
  while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, flags), 0);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[1], 2), 0);

  bool served = false;
  {
    background_runtime pool(1);
    std::promise<void> done;
    auto later = done.get_future();
    pool.submit([] { throw "task failure"; });
    pool.submit([&done] { done.set_value(); });
    // A generous limit that only tells a hang: the report goes to the
    // process's line writer, which holds up no worker.
    served =
        later.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    ::dup2(saved, 2);
    // Lets a worker stuck on the pipe go, so that the pool can close.
    const int read_flags = ::fcntl(fds[0], F_GETFL);
    ::fcntl(fds[0], F_SETFL, read_flags | O_NONBLOCK);
    char sink[4096];
    while (!served && ::read(fds[0], sink, sizeof sink) > 0) {
    }
    if (!served) later.wait();
  }
  // The line writer may still hold the report for the pipe (for up to a
  // second) when it closes: a write then fails with EPIPE, as in Node,
  // which ignores SIGPIPE, rather than end this process.
  ::signal(SIGPIPE, SIG_IGN);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(served);
}
#endif

TEST(BackgroundRuntime, ShutdownCancelsQueuedTasksWithoutWaiting) {
  auto* pool = new background_runtime(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> started{false};
  auto running = submit_awaited(*pool, [&, gate] {
    started = true;
    gate.wait();
  });
  auto queued =
      submit_awaited(*pool, [] { ADD_FAILURE() << "ran after shutdown"; });
  while (!started) std::this_thread::yield();
  delete pool;  // returns although a task is still running
  EXPECT_EQ(queued.wait().how, task_outcome::kind::cancelled);
  release.set_value();
  EXPECT_EQ(running.wait().how, task_outcome::kind::completed);
}

// A job that records how often it ran and ended, how, and on which threads.
class recording_job final : public pool_job {
 public:
  explicit recording_job(bool throws = false) : throws_(throws) {}

  void run() override {
    ran_on_ = std::this_thread::get_id();
    runs_.fetch_add(1);
    if (throws_) throw "job failure";
  }
  void ended(task_outcome end) override {
    ended_on_ = std::this_thread::get_id();
    how_ = end.how;
    text_ = end.constant_text;
    ends_.fetch_add(1);
    if (all_ended_ != nullptr) all_ended_->arrive();
  }

  // Counts ends across jobs, for a test to wait on.
  struct tally {
    std::mutex lock;
    std::condition_variable changed;
    int ended = 0;
    // Notifies under the lock: a waiter that has seen the count may free
    // the tally at once.
    void arrive() {
      const std::lock_guard hold(lock);
      ++ended;
      changed.notify_all();
    }
    // False if the count is not reached within a guard that only a lost job
    // could exhaust.
    [[nodiscard]] bool wait_for(int count) {
      std::unique_lock hold(lock);
      return changed.wait_for(hold, std::chrono::seconds(30),
                              [&] { return ended >= count; });
    }
  };
  void report_to(tally& t) { all_ended_ = &t; }

  int runs() const { return runs_.load(); }
  int ends() const { return ends_.load(); }
  task_outcome::kind how() const { return how_; }
  const char* text() const { return text_; }
  std::thread::id ran_on() const { return ran_on_; }
  std::thread::id ended_on() const { return ended_on_; }

 private:
  bool throws_;
  tally* all_ended_ = nullptr;
  std::atomic<int> runs_{0};
  std::atomic<int> ends_{0};
  task_outcome::kind how_ = task_outcome::kind::completed;
  const char* text_ = nullptr;
  std::thread::id ran_on_;
  std::thread::id ended_on_;
};

TEST(BackgroundRuntime, APostedJobEndsOnceOnTheWorkerThatRanIt) {
  background_runtime pool(2);
  recording_job::tally tally;
  recording_job fine;
  recording_job failing(/*throws=*/true);
  fine.report_to(tally);
  failing.report_to(tally);
  pool.post(fine);
  pool.post(failing);
  ASSERT_TRUE(tally.wait_for(2));
  for (const auto* job : {&fine, &failing}) {
    EXPECT_EQ(job->runs(), 1);
    EXPECT_EQ(job->ends(), 1);
    EXPECT_EQ(job->ended_on(), job->ran_on());
    EXPECT_NE(job->ran_on(), std::this_thread::get_id());
  }
  EXPECT_EQ(fine.how(), task_outcome::kind::completed);
  EXPECT_EQ(failing.how(), task_outcome::kind::abnormal);
  EXPECT_STREQ(failing.text(), "job failure");
}

TEST(BackgroundRuntime, JobsPostedWhileThePoolClosesEndOnceEach) {
  // Posters race the shutdown: each job either runs and completes or never
  // runs and ends cancelled, and none is lost or ended twice. Each poster
  // keeps its last job until the pool has closed, so that some are
  // cancelled however the threads are scheduled.
  constexpr int posters = 4;
  constexpr int per_poster = 500;
  std::vector<recording_job> jobs(posters * per_poster);
  recording_job::tally tally;
  for (auto& job : jobs) job.report_to(tally);
  auto* pool = new background_runtime(4);
  std::atomic<int> posted{0};
  std::atomic<bool> closed{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_poster; ++i) {
        if (i == per_poster - 1) {
          while (!closed.load()) std::this_thread::yield();
        }
        pool->post(jobs[p * per_poster + i]);
        posted.fetch_add(1);
      }
    });
  }
  while (posted.load() < posters * per_poster / 2) std::this_thread::yield();
  pool->shutdown();
  closed.store(true);
  for (auto& t : threads) t.join();
  ASSERT_TRUE(tally.wait_for(posters * per_poster)) << tally.ended;
  int cancelled = 0;
  for (const auto& job : jobs) {
    EXPECT_EQ(job.ends(), 1);
    if (job.how() == task_outcome::kind::cancelled) {
      ++cancelled;
      EXPECT_EQ(job.runs(), 0);
    } else {
      EXPECT_EQ(job.how(), task_outcome::kind::completed);
      EXPECT_EQ(job.runs(), 1);
    }
  }
  EXPECT_GE(cancelled, posters);

  // Posted once closed: ended at once, cancelled, on the posting thread.
  recording_job late;
  pool->post(late);
  EXPECT_EQ(late.ends(), 1);
  EXPECT_EQ(late.how(), task_outcome::kind::cancelled);
  EXPECT_EQ(late.ended_on(), std::this_thread::get_id());
  EXPECT_EQ(late.runs(), 0);
  // A task submitted once closed is dropped there too, with its captures.
  auto captured = std::make_shared<int>(0);
  pool->submit([captured] { ADD_FAILURE() << "ran after shutdown"; });
  EXPECT_EQ(captured.use_count(), 1);
  delete pool;
}

// A stand-in for pthread_create that lets `allowed` threads start, then
// refuses as a process limit does. Tests set `allowed` first.
std::atomic<int> allowed_threads{0};
std::atomic<int> refused_threads{0};
int limited_start(pthread_t* thread, const pthread_attr_t* attributes,
                  void* (*entry)(void*), void* argument) {
  if (allowed_threads.fetch_sub(1) <= 0) {
    ++refused_threads;
    return EAGAIN;
  }
  return ::pthread_create(thread, attributes, entry, argument);
}
// A pool for the tests below, whose threads may outlive the test (one held
// in a task, a start asked for again): kept reachable to the end, as the
// addon keeps its own, so that nothing they touch is freed under them.
template <class... Args>
background_runtime* kept_pool(Args&&... args) {
  static auto* const kept = new std::vector<background_runtime*>;
  kept->push_back(new background_runtime(std::forward<Args>(args)...));
  return kept->back();
}

TEST(BackgroundRuntime, ARefusedThreadMeansFewerThreadsNeverAnAbort) {
  // Cases: threads the system lets start, workers asked for, waiters; the
  // workers and waiters there must be in the end. Every task runs in any
  // case, the blocking ones on the workers when no waiter could start.
  struct limit_case {
    int allowed;
    std::size_t workers;
    std::size_t waiters;
    std::size_t workers_started;
  };
  const limit_case cases[] = {
      {2, 4, 8, 2},   // fewer workers than asked, and no waiter
      {4, 4, 8, 4},   // every worker, no waiter
      {6, 2, 16, 2},  // the workers, and what is left for waiters
      {1, 1, 0, 1},   // no waiters asked for
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.allowed << " allowed, " << c.workers
                                    << " workers, " << c.waiters << " waiters");
    allowed_threads.store(c.allowed);
    refused_threads.store(0);
    // Leaked as every pool: what a detached thread may touch.
    auto* pool =
        kept_pool(c.workers, c.waiters, worker_thread_name, limited_start);
    EXPECT_EQ(pool->worker_count(), c.workers_started);
    // Blocking tasks that hold their threads until all have started: more
    // of them than the waiters that can start.
    constexpr int tasks = 12;
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
    int ran = 0;
    bool release = false;
    for (int i = 0; i < tasks; ++i) {
      pool->submit_blocking([&] {
        std::unique_lock guard(lock);
        ++running;
        changed.notify_all();
        changed.wait_for(guard, std::chrono::seconds(30),
                         [&] { return release; });
        ++ran;
        changed.notify_all();
      });
    }
    {
      std::unique_lock guard(lock);
      // However many threads there are, at least one task runs.
      EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(30),
                                   [&] { return running > 0; }));
      release = true;
      changed.notify_all();
      EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(30),
                                   [&] { return ran == tasks; }));
    }
    const auto counts = pool->threads();
    EXPECT_EQ(counts.started, c.workers_started);
    const int left = std::max(0, c.allowed - static_cast<int>(c.workers));
    EXPECT_LE(counts.waiters_started,
              std::min<std::size_t>(c.waiters, static_cast<std::size_t>(left)));
    if (c.waiters > 0 && left > 0) {
      EXPECT_GE(counts.waiters_started, 1u);
    }
    if (c.allowed < static_cast<int>(c.workers)) {
      EXPECT_GE(counts.refused, 1u);
    }
    pool->shutdown();
  }
}

TEST(BackgroundRuntime, APoolThatGetsNoThreadFailsItsJobsNotTheProcess) {
  allowed_threads.store(0);
  auto* pool = kept_pool(2, 8, worker_thread_name, limited_start);
  EXPECT_EQ(pool->threads().started, 0u);
  EXPECT_FALSE(pool->ensure_thread());
  // Posted, a job ends at once, abnormally, with the text a call rejects
  // with; a task is dropped unrun, blocking or not.
  recording_job job;
  pool->post(job);
  EXPECT_EQ(job.ends(), 1);
  EXPECT_EQ(job.runs(), 0);
  EXPECT_EQ(job.how(), task_outcome::kind::abnormal);
  EXPECT_STREQ(job.text(), no_thread_text);
  EXPECT_EQ(job.ended_on(), std::this_thread::get_id());
  auto captured = std::make_shared<int>(0);
  pool->submit([captured] { ADD_FAILURE() << "ran without a thread"; });
  pool->submit_blocking(
      [captured] { ADD_FAILURE() << "ran without a thread"; });
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_GE(pool->threads().refused, 1u);
  pool->shutdown();
}

TEST(BackgroundRuntime, WaitersStartAsTheWorkNeedsThemWithinTheirCeiling) {
  auto* pool = kept_pool(1, 64);
  EXPECT_EQ(pool->threads().waiters_started, 0u);
  // One blocking task after another: never more waiters than tasks, where
  // a pool that started them whole would have 64.
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    pool->submit_blocking([&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
  }
  EXPECT_GE(pool->threads().waiters_started, 1u);
  EXPECT_LE(pool->threads().waiters_started, 20u);
  pool->shutdown();
  // Asked for more than the ceiling, a pool may start no more than it.
  auto* huge = kept_pool(1, most_waiters * 20);
  EXPECT_EQ(huge->waiter_count(), most_waiters);
  huge->shutdown();
}

TEST(BackgroundRuntime, ATaskStuckInItsThreadIsReplacedNotWaitedFor) {
  auto* pool = kept_pool(1);
  // The one worker is stuck in a task that never comes back unless told.
  std::mutex lock;
  std::condition_variable changed;
  bool stuck = false;
  bool release = false;
  bool left = false;
  pool->submit([&] {
    std::unique_lock guard(lock);
    stuck = true;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
    left = true;
    changed.notify_all();
  });
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30),
                                 [&] { return stuck; }));
  }
  // Work posted behind it is served by a thread started in its place.
  std::promise<void> served;
  pool->submit([&] { served.set_value(); });
  EXPECT_EQ(served.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  // The new thread may serve the work before its starter has counted it.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pool->threads().replacements == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto counts = pool->threads();
  EXPECT_EQ(counts.replacements, 1u);
  EXPECT_EQ(counts.started, 2u);
  EXPECT_GE(counts.stuck, 1u);
  // Shutdown does not wait for the stuck one.
  pool->shutdown();
  // Let go, and gone before what it uses goes.
  std::unique_lock guard(lock);
  release = true;
  changed.notify_all();
  EXPECT_TRUE(
      changed.wait_for(guard, std::chrono::seconds(30), [&] { return left; }));
}

TEST(BackgroundRuntime, TellsATaskHeldSinceAMomentFromOneBegunAfterIt) {
  auto* pool = kept_pool(2);
  std::mutex lock;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  const auto before = std::chrono::steady_clock::now();
  pool->submit([&] {
    std::unique_lock guard(lock);
    held = true;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
  });
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30),
                                 [&] { return held; }));
  }
  EXPECT_TRUE(pool->task_running_since(std::chrono::steady_clock::now()));
  // Begun after `before`: not held since then.
  EXPECT_FALSE(pool->task_running_since(before));
  {
    std::lock_guard guard(lock);
    release = true;
  }
  changed.notify_all();
  // Once it ends, nothing is held; the worker clears its mark after the task.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pool->task_running_since(std::chrono::steady_clock::now()) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(pool->task_running_since(std::chrono::steady_clock::now()));
  pool->shutdown();
}

}  // namespace
}  // namespace sizewalk::runtime
