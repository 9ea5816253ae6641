// pool_threads() on Linux: the threads of /proc/self/task whose name is the
// pool's thread name.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "addon/export_registry.h"
#include "addon/runtime_slot.h"
#include "runtime/background_runtime.h"
#include "test_support.h"

namespace sizewalk::addon::test_support {

// Matches by name alone, so waiters and the monitor, named otherwise, are left out. The count is a
// snapshot, as threads may start or exit during the listing; 0 also stands for a directory that
// could not be opened.
std::uint32_t pool_threads() {
  std::uint32_t count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return count;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string comm =
        std::string("/proc/self/task/") + entry->d_name + "/comm";
    const int fd = ::open(comm.c_str(), O_RDONLY | O_CLOEXEC);
    // A thread may exit between the listing and this open; it is then simply not counted.
    if (fd < 0) continue;
    char name[32] = {};
    const ssize_t n = ::read(fd, name, sizeof name - 1);
    ::close(fd);
    // The kernel ends comm with a newline, hence the one added here. The name's 15 characters are
    // the most Linux keeps, so a longer one would be cut and never match.
    if (n > 0 && std::string_view(name, static_cast<std::size_t>(n)) ==
                     std::string(runtime::worker_thread_name) + "\n") {
      ++count;
    }
  }
  ::closedir(tasks);
  return count;
}

namespace {

// threadCounts() -> { started, waitersStarted, refused, stuck,
//   replacements }: the pool's background_runtime::threads(), or null
// once it is shut down.
napi_value thread_counts(napi_env env, napi_callback_info) {
  runtime_slot& slot = the_runtime_slot();
  // Held until return, so nobody holding the lock exclusively can empty the slot between the null
  // test and the use of the pool.
  const std::shared_lock guard(slot.lock);
  napi_value result = nullptr;
  if (!slot.runtime) {
    SIZEWALK_TEST_CHECK(napi_get_null(env, &result));
    return result;
  }
  const auto counts = slot.runtime->threads();
  SIZEWALK_TEST_CHECK(napi_create_object(env, &result));
  const auto put = [&](const char* name, std::size_t value) {
    napi_value number = nullptr;
    SIZEWALK_TEST_CHECK(
        napi_create_uint32(env, static_cast<std::uint32_t>(value), &number));
    SIZEWALK_TEST_CHECK(napi_set_named_property(env, result, name, number));
  };
  put("started", counts.started);
  put("waitersStarted", counts.waiters_started);
  put("refused", counts.refused);
  put("stuck", counts.stuck);
  put("replacements", counts.replacements);
  return result;
}

// The constructor of the one static instance registers the export during static initialization, so
// no other code has to call it.
struct thread_count_exports {
  thread_count_exports() {
    register_export("threadCounts", make_function<thread_counts>);
  }
} const installer;

}  // namespace

}  // namespace sizewalk::addon::test_support
