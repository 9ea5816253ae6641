// Linux side: the thread's comm name, and the CPUs of the affinity mask.
#include <sched.h>

#include <thread>

#include "runtime/thread_platform.h"

namespace sizewalk::runtime {

void name_thread(pthread_t thread, const char* name) noexcept {
  ::pthread_setname_np(thread, name);
}

std::size_t logical_processor_count() noexcept {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace sizewalk::runtime
