// A gate on the directory opens of the addon's walks: the test-only addon is
// linked with --wrap=openat (CMakeLists.txt), so every openat of its
// objects (the walks' platform_linux.cc) comes here first.
//
//   holdOpens(nth): the nth openat from now on, on whatever thread, waits
//     until releaseOpens() (or 60 s), then goes on.
//   releaseOpens(next?): lets the held calls go on; with `next`, the next-th
//     openat after this one is held in turn, armed before any held call
//     moves, so that a walk cannot run past the next hold meanwhile.
//   openGate() -> { waiting, calls }: whether a call waits at the gate, and
//     the openat calls made since holdOpens().
#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "addon/export_registry.h"
#include "test_support.h"

extern "C" int __real_openat(int dirfd, const char* name, int flags, ...);

namespace sizewalk::addon {
namespace {

using namespace test_support;

struct gate_state {
  std::mutex lock;
  std::condition_variable changed;
  std::uint32_t hold_at = 0;  // 0: no call is held
  std::uint32_t calls = 0;
  std::uint32_t waiting = 0;
  // Bumped by each release: a held call waits for the one after its own.
  std::uint64_t releases = 0;
};

gate_state& gate() {
  static auto* const state = new gate_state;  // walks may open at exit
  return *state;
}

void pass_gate() {
  gate_state& g = gate();
  std::unique_lock guard(g.lock);
  ++g.calls;
  if (g.hold_at == 0 || g.calls != g.hold_at) return;
  const std::uint64_t held_in = g.releases;
  ++g.waiting;
  g.changed.wait_for(guard, std::chrono::seconds(60),
                     [&] { return g.releases != held_in; });
  --g.waiting;
}

napi_value hold_opens(napi_env env, napi_callback_info info) {
  gate_state& g = gate();
  const std::lock_guard guard(g.lock);
  g.hold_at = number(env, arg(env, info, 0));
  g.calls = 0;
  return undefined(env);
}

napi_value release_opens(napi_env env, napi_callback_info info) {
  gate_state& g = gate();
  napi_value next = arg(env, info, 0);
  const std::uint32_t then =
      type_of(env, next) == napi_undefined ? 0 : number(env, next);
  {
    const std::lock_guard guard(g.lock);
    ++g.releases;
    g.hold_at = then == 0 ? 0 : g.calls + then;
  }
  g.changed.notify_all();
  return undefined(env);
}

napi_value open_gate(napi_env env, napi_callback_info) {
  bool waiting = false;
  std::uint32_t calls = 0;
  {
    gate_state& g = gate();
    const std::lock_guard guard(g.lock);
    waiting = g.waiting > 0;
    calls = g.calls;
  }
  napi_value seen = nullptr;
  napi_value count = nullptr;
  SIZEWALK_TEST_CHECK(napi_create_object(env, &seen));
  SIZEWALK_TEST_CHECK(napi_create_uint32(env, calls, &count));
  SIZEWALK_TEST_CHECK(
      napi_set_named_property(env, seen, "waiting", boolean(env, waiting)));
  SIZEWALK_TEST_CHECK(napi_set_named_property(env, seen, "calls", count));
  return seen;
}

struct open_gate_exports {
  open_gate_exports() {
    register_export("holdOpens", make_function<hold_opens>);
    register_export("releaseOpens", make_function<release_opens>);
    register_export("openGate", make_function<open_gate>);
  }
} const installer;

}  // namespace
}  // namespace sizewalk::addon

extern "C" int __wrap_openat(int dirfd, const char* name, int flags, ...) {
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  sizewalk::addon::pass_gate();
  return __real_openat(dirfd, name, flags, mode);
}
