// How the pool hands work to its workers: no task is lost whatever the
// timing, no more run at once than there are workers, each of as many long
// tasks gets a worker of its own, and an idle pool does nothing.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/awaited_task.h"
#include "runtime/background_runtime.h"

namespace sizewalk::runtime {
namespace {

using namespace std::chrono_literals;

// Guards waits that only a lost task could make endless, so that such a
// fault fails the test instead of hanging it. Not a measure of speed.
constexpr auto deadlock_guard = 30s;

// A count that tests wait on.
class counter {
 public:
  void add() {
    {
      const std::lock_guard hold(lock_);
      ++value_;
    }
    changed_.notify_all();
  }
  // True once the count reaches `target`, false if the guard ran out.
  [[nodiscard]] bool wait_for(int target) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, deadlock_guard,
                             [&] { return value_ >= target; });
  }
  [[nodiscard]] int value() {
    const std::lock_guard hold(lock_);
    return value_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int value_ = 0;
};

// Processor time (clock ticks) and context switches of a thread.
struct thread_usage {
  long ticks = 0;
  long switches = 0;
  bool operator==(const thread_usage&) const = default;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The usage of each thread of `tids` that is named as a pool worker, read
// from its own entry (a listing of /proc/self/task may skip a thread when
// another exits meanwhile).
std::map<std::string, thread_usage> usage_of(
    const std::vector<std::string>& tids) {
  std::map<std::string, thread_usage> found;
  for (const auto& tid : tids) {
    const std::string dir = "/proc/self/task/" + tid + "/";
    const std::string stat = read_file(dir + "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != worker_thread_name) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    thread_usage usage;
    // After the name: state is field 3; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) usage.ticks += std::stol(field);
    }
    std::istringstream status(read_file(dir + "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        usage.switches += std::stol(line.substr(line.find(':') + 1));
      }
    }
    found[tid] = usage;
  }
  return found;
}

// The thread ids of `pool`'s workers: as many tasks as it has workers, each
// held until all have started, so that each is on a worker of its own.
std::vector<std::string> worker_tids(background_runtime& pool) {
  const int workers = static_cast<int>(pool.worker_count());
  counter arrived;
  std::mutex lock;
  std::vector<std::string> tids;
  std::vector<awaited_task> handles;
  for (int i = 0; i < workers; ++i) {
    handles.push_back(submit_awaited(pool, [&] {
      {
        const std::lock_guard hold(lock);
        tids.push_back(std::to_string(::gettid()));
      }
      arrived.add();
      (void)arrived.wait_for(workers);
    }));
  }
  for (const auto& h : handles) (void)h.wait();
  std::ranges::sort(tids);
  const auto [first, last] = std::ranges::unique(tids);
  tids.erase(first, last);
  return tids;
}

// What thread `tid` of this process waits in, from its syscall file: "at
// rest" when it is blocked in a futex wait without a time limit (a parked
// worker of an idle pool), else the file's first line ("running", or a call
// and its arguments: number, then six arguments, the stack and the program
// counter).
std::string wait_of(const std::string& tid) {
  std::istringstream line(read_file("/proc/self/task/" + tid + "/syscall"));
  std::vector<std::string> fields{std::istream_iterator<std::string>(line),
                                  std::istream_iterator<std::string>()};
  // futex(word, op, value, timeout, ...): no timeout, no limit.
  if (fields.size() > 4 && fields[0] == std::to_string(SYS_futex) &&
      fields[4] == "0x0") {
    return "at rest";
  }
  std::string shown;
  for (const auto& field : fields) shown += (shown.empty() ? "" : " ") + field;
  return shown.empty() ? "(no syscall file)" : shown;
}

// Waits until every thread of `tids` is parked without a time limit, as the
// workers of a pool without work end up within a few milliseconds; returns
// an empty text then, or, once deadlock_guard has passed, what each thread
// not at rest was doing.
std::string wait_until_at_rest(const std::vector<std::string>& tids) {
  const auto until = std::chrono::steady_clock::now() + deadlock_guard;
  for (;;) {
    std::string busy;
    for (const auto& tid : tids) {
      const std::string wait = wait_of(tid);
      if (wait != "at rest") busy += "thread " + tid + ": " + wait + "\n";
    }
    if (busy.empty()) return busy;
    if (std::chrono::steady_clock::now() >= until) return busy;
    std::this_thread::sleep_for(100us);
  }
}

TEST(PoolScaling, EveryTaskRunsWhateverTheTiming) {
  // Bursts with pauses let the workers spin out and park between them: a
  // pause lasts until every worker is parked without a limit, however long
  // the spinning and the watchdog take on this machine. Chains have each
  // task submit the next from a worker.
  enum class pattern { back_to_back, bursts, chains };
  const struct {
    std::size_t workers;
    int submitters;
    pattern how;
  } cases[] = {
      {1, 1, pattern::back_to_back}, {1, 4, pattern::bursts},
      {1, 2, pattern::chains},       {4, 1, pattern::bursts},
      {4, 4, pattern::back_to_back}, {4, 4, pattern::chains},
      {15, 8, pattern::bursts},      {15, 8, pattern::back_to_back},
      {15, 3, pattern::chains},
  };
  constexpr int per_submitter = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.workers << " workers, " << c.submitters
                 << " submitters, pattern " << static_cast<int>(c.how));
    background_runtime pool(c.workers);
    const std::vector<std::string> tids = worker_tids(pool);
    ASSERT_EQ(tids.size(), c.workers);
    counter ran;
    counter submitted;
    std::mutex handles_lock;
    std::vector<awaited_task> handles;
    const auto keep = [&](awaited_task h) {
      {
        const std::lock_guard hold(handles_lock);
        handles.push_back(std::move(h));
      }
      submitted.add();
    };
    // A chain link counts, then submits the next link.
    std::function<void(int)> link = [&](int left) {
      ran.add();
      if (left > 1)
        keep(submit_awaited(pool, [&link, left] { link(left - 1); }));
    };
    std::vector<std::thread> submitters;
    for (int s = 0; s < c.submitters; ++s) {
      submitters.emplace_back([&] {
        if (c.how == pattern::chains) {
          keep(submit_awaited(pool, [&link] { link(per_submitter); }));
          return;
        }
        for (int i = 0; i < per_submitter; ++i) {
          keep(submit_awaited(pool, [&] { ran.add(); }));
          if (c.how == pattern::bursts && i % 16 == 15) {
            // Other submitters may post meanwhile: the pool rests once they
            // all pause.
            const std::string busy = wait_until_at_rest(tids);
            EXPECT_EQ(busy, "") << "the pool never came to rest between bursts";
          }
        }
      });
    }
    for (auto& t : submitters) t.join();
    const int total = c.submitters * per_submitter;
    ASSERT_TRUE(ran.wait_for(total)) << ran.value() << " of " << total;
    ASSERT_TRUE(submitted.wait_for(total));
    for (const auto& h : handles) {
      EXPECT_EQ(h.wait().how, task_outcome::kind::completed);
    }
  }
}

TEST(PoolScaling, NoMoreTasksRunAtOnceThanWorkers) {
  for (const std::size_t workers : {1, 3, 8}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    background_runtime pool(workers);
    std::atomic<std::size_t> inside{0};
    std::atomic<std::size_t> most{0};
    std::vector<awaited_task> handles;
    for (std::size_t i = 0; i < 6 * workers; ++i) {
      handles.push_back(submit_awaited(pool, [&] {
        const std::size_t now = ++inside;
        std::size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(1ms);
        --inside;
      }));
    }
    for (const auto& h : handles) {
      EXPECT_EQ(h.wait().how, task_outcome::kind::completed);
    }
    EXPECT_LE(most.load(), workers);
    EXPECT_GE(most.load(), 1u);
  }
}

TEST(PoolScaling, LongTasksEachGetAWorker) {
  // As many tasks as workers, each held until all of them run at once: a
  // pool that left one queued while a worker parked never gets there. Warm:
  // a stream of short tasks runs meanwhile, so the pool has just had work
  // and may expect a running worker back soon.
  for (const std::size_t workers : {2, 4, 8}) {
    for (const bool warm : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << workers << " workers" << (warm ? ", warm" : ""));
      background_runtime pool(workers);
      std::atomic<bool> streaming{warm};
      counter streamed;
      std::thread stream([&] {
        while (streaming) {
          (void)submit_awaited(pool, [] {}).wait();
          streamed.add();
        }
      });
      // Warm once the stream has kept the pool busy a while, whatever the
      // machine's speed.
      if (warm) {
        EXPECT_TRUE(streamed.wait_for(200)) << streamed.value();
      }
      counter arrived;
      std::vector<awaited_task> handles;
      std::atomic<int> all_seen{0};
      for (std::size_t i = 0; i < workers; ++i) {
        handles.push_back(submit_awaited(pool, [&] {
          arrived.add();
          if (arrived.wait_for(static_cast<int>(workers))) ++all_seen;
        }));
      }
      for (const auto& h : handles) (void)h.wait();
      streaming = false;
      stream.join();
      EXPECT_EQ(all_seen.load(), static_cast<int>(workers));
    }
  }
}

TEST(PoolScaling, WorkBehindALongTaskDoesNotWaitForIt) {
  // One worker is held by a task that only ends once the next task has run;
  // the next is posted right after short tasks, when the pool may count on a
  // worker coming back: the other worker must take it all the same.
  background_runtime pool(2);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 20; ++i) (void)submit_awaited(pool, [] {}).wait();
    counter next_ran;
    std::atomic<bool> held_until_next{false};
    auto held =
        submit_awaited(pool, [&] { held_until_next = next_ran.wait_for(1); });
    auto next = submit_awaited(pool, [&] { next_ran.add(); });
    EXPECT_EQ(next.wait().how, task_outcome::kind::completed);
    (void)held.wait();
    ASSERT_TRUE(held_until_next);
  }
}

TEST(PoolScaling, AnIdlePoolDoesNothing) {
  background_runtime pool(4);
  const std::vector<std::string> tids = worker_tids(pool);
  ASSERT_EQ(tids.size(), 4u);
  std::vector<std::thread> submitters;
  for (int s = 0; s < 3; ++s) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) (void)submit_awaited(pool, [] {}).wait();
    });
  }
  for (auto& t : submitters) t.join();
  // Spinning and the last timed wait end within a few milliseconds (later on
  // a loaded machine); from then on nothing may wake a worker.
  const std::string busy = wait_until_at_rest(tids);
  ASSERT_EQ(busy, "") << "the workers never all parked without a limit";
  const auto idle_start = usage_of(tids);
  ASSERT_EQ(idle_start.size(), 4u);
  std::this_thread::sleep_for(500ms);
  const auto idle_end = usage_of(tids);
  for (const auto& [tid, usage] : idle_start) {
    SCOPED_TRACE("thread " + tid);
    ASSERT_TRUE(idle_end.contains(tid));
    EXPECT_EQ(idle_end.at(tid).switches, usage.switches)
        << "an idle worker woke up";
    EXPECT_EQ(idle_end.at(tid).ticks, usage.ticks)
        << "an idle worker used processor time";
  }
}

}  // namespace
}  // namespace sizewalk::runtime
