// Portable POSIX side, for the Unix systems that are not Linux: the
// thread's name where the system has a call for it (each has its own
// form), and the processors from the affinity mask where the system has
// one, else the processors online.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "runtime/thread_platform.h"

namespace sizewalk::runtime {

void name_thread([[maybe_unused]] pthread_t thread,
                 [[maybe_unused]] const char* name) noexcept {
#if defined(__APPLE__)
  // Only the calling thread can be named.
  if (::pthread_equal(thread, ::pthread_self()) != 0)
    ::pthread_setname_np(name);
#elif defined(__NetBSD__)
  ::pthread_setname_np(thread, "%s", const_cast<char*>(name));
#elif defined(__OpenBSD__)
  ::pthread_set_name_np(thread, name);
#elif defined(SIZEWALK_HAVE_PTHREAD_SETNAME_NP)
  // glibc, musl, FreeBSD, DragonFly, illumos: found by the build.
  ::pthread_setname_np(thread, name);
#endif
  // Elsewhere the thread keeps no name.
}

std::size_t logical_processor_count() noexcept {
#if defined(CPU_COUNT)
  // The processors the process may run on (glibc, FreeBSD 13.1 and later).
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
#endif
#if defined(_SC_NPROCESSORS_ONLN)
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<std::size_t>(online);
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace sizewalk::runtime
