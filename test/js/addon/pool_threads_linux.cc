// pool_threads() on Linux: the threads of /proc/self/task whose name is the
// pool's thread name.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/background_runtime.h"
#include "test_support.h"

namespace sizewalk::addon::test_support {

std::uint32_t pool_threads() {
  std::uint32_t count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  // An unreadable task directory counts as no threads, not as an error.
  if (tasks == nullptr) return count;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string comm =
        std::string("/proc/self/task/") + entry->d_name + "/comm";
    const int fd = ::open(comm.c_str(), O_RDONLY | O_CLOEXEC);
    // A thread can exit between the directory listing and this open, so a missing entry is
    // skipped.
    if (fd < 0) continue;
    char name[32] = {};
    const ssize_t n = ::read(fd, name, sizeof name - 1);
    ::close(fd);
    // The kernel ends the name in comm with a newline, so the expected name gets one too; the
    // match is on the whole name, not a prefix.
    if (n > 0 && std::string_view(name, static_cast<std::size_t>(n)) ==
                     std::string(runtime::worker_thread_name) + "\n") {
      ++count;
    }
  }
  ::closedir(tasks);
  return count;
}

}  // namespace sizewalk::addon::test_support
