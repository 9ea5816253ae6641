#include "runtime/background_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sizewalk::runtime {
namespace {

TEST(BackgroundRuntime, TellsHowEachTaskEnded) {
  background_runtime pool(2);
  auto completed = pool.submit([] {});
  auto constant = pool.submit([] { throw "constant text"; });
  auto other = pool.submit([] { throw std::runtime_error("formatted 7"); });
  auto number = pool.submit([] { throw 7; });

  EXPECT_EQ(completed.wait().how, task_end::kind::completed);
  const task_end c = constant.wait();
  EXPECT_EQ(c.how, task_end::kind::abnormal);
  EXPECT_STREQ(c.constant_text, "constant text");
  for (const auto* handle : {&other, &number}) {
    const task_end e = handle->wait();
    EXPECT_EQ(e.how, task_end::kind::abnormal);
    EXPECT_EQ(e.constant_text, nullptr);
    EXPECT_TRUE(e.payload);
  }
  // The workers survived and serve later tasks.
  std::atomic<int> ran{0};
  std::vector<completion_handle> later;
  for (int i = 0; i < 8; ++i) later.push_back(pool.submit([&] { ++ran; }));
  for (const auto& handle : later) {
    EXPECT_EQ(handle.wait().how, task_end::kind::completed);
  }
  EXPECT_EQ(ran.load(), 8);
}

TEST(BackgroundRuntime, ContinuationsReceiveTheEndWithoutHoldingAWorker) {
  // One worker: a continuation that held it while waiting would deadlock.
  background_runtime pool(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto blocked = pool.submit([gate] {
    gate.wait();
    throw "late failure";
  });
  std::promise<std::string> seen;
  auto watcher = pool.submit_after(blocked, [&](task_end end) {
    seen.set_value(end.how == task_end::kind::abnormal ? end.constant_text
                                                       : "?");
  });
  auto after = pool.submit([] {});
  release.set_value();
  EXPECT_EQ(seen.get_future().get(), "late failure");
  EXPECT_EQ(watcher.wait().how, task_end::kind::completed);
  EXPECT_EQ(after.wait().how, task_end::kind::completed);

  // Awaiting a task that has already ended runs at once.
  std::promise<int> already;
  (void)pool.submit_after(after, [&](task_end end) {
    already.set_value(static_cast<int>(end.how));
  });
  EXPECT_EQ(already.get_future().get(),
            static_cast<int>(task_end::kind::completed));
}

TEST(BackgroundRuntime, ShutdownCancelsQueuedTasksWithoutWaiting) {
  auto* pool = new background_runtime(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> started{false};
  auto running = pool->submit([&, gate] {
    started = true;
    gate.wait();
  });
  auto queued = pool->submit([] { ADD_FAILURE() << "ran after shutdown"; });
  // The watcher of a dropped task still runs and sees it cancelled: one that
  // never ran would leave its caller's Promise unsettled.
  std::promise<task_end::kind> watcher_saw;
  auto watcher = pool->submit_after(
      queued, [&](task_end end) { watcher_saw.set_value(end.how); });
  while (!started) std::this_thread::yield();
  delete pool;  // returns although a task is still running
  EXPECT_EQ(queued.wait().how, task_end::kind::cancelled);
  EXPECT_EQ(watcher_saw.get_future().get(), task_end::kind::cancelled);
  EXPECT_EQ(watcher.wait().how, task_end::kind::completed);
  release.set_value();
  EXPECT_EQ(running.wait().how, task_end::kind::completed);
}

}  // namespace
}  // namespace sizewalk::runtime
