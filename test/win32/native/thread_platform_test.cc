/*
 * Checks through the system's thread list that pool workers are named, and that a worker can
 * rename itself.
 */
#include "runtime/thread_platform.h"

#include <gtest/gtest.h>

#include "runtime/awaited_task.h"
#include "runtime/background_runtime.h"
#include "win32/pool_threads_win.h"

namespace sizewalk::runtime {
namespace {

using sizewalk::testing::threads_described_as;

TEST(WindowsThreads, PoolWorkersCarryTheirNameAsThreadDescription) {
  // A baseline, so workers already alive in this process do not upset the counts.
  const std::size_t before = threads_described_as(L"sizewalk-worker");
  // Named by the constructor itself, so they show as soon as it returns.
  background_runtime pool(3);
  EXPECT_EQ(threads_described_as(L"sizewalk-worker"), before + 3);
  // Waiting for completion puts the rename before the counts below.
  EXPECT_EQ(sizewalk::runtime::submit_awaited(
                pool, [] { name_thread(::pthread_self(), "renamed"); })
                .wait()
                .how,
            task_outcome::kind::completed);
  EXPECT_EQ(threads_described_as(L"renamed"), 1u);
  EXPECT_EQ(threads_described_as(L"sizewalk-worker"), before + 2);
  pool.shutdown();
}

}  // namespace
}  // namespace sizewalk::runtime
