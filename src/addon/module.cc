// The module entry and its exit handler. Registration only: each export's
// bridge lives in its own file and adds itself to the export registry during
// static initialisation.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "addon/call_bridge.h"
#include "addon/export_registry.h"
#include "addon/host_binding.h"
#include "addon/runtime_slot.h"
#include "common/cpu_relax.h"
#include "runtime/worker_count.h"

namespace sizewalk::addon {
namespace {

std::atomic<std::uint64_t> registration_count{0};
std::atomic<bool> first_registration_done{false};

void module_exit_handler() {
  if (registration_count.fetch_sub(1) - 1 != 0) return;
  if (other_threads_ended()) return;  // nothing left to stop
  std::unique_ptr<runtime::background_runtime> taken;
  {
    runtime_slot& slot = the_runtime_slot();
    const std::unique_lock guard(slot.lock);
    taken = std::move(slot.runtime);
  }
  // Shuts down without joining: a walk still running finishes on its own,
  // and the pool state it touches is never freed.
  taken.reset();
}

struct exit_handler_installer {
  exit_handler_installer() { std::atexit(module_exit_handler); }
} const installer;

}  // namespace
}  // namespace sizewalk::addon

extern "C" NAPI_MODULE_EXPORT napi_value
napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace sizewalk::addon;
  bind_to_host();
  if (registration_count.fetch_add(1) != 0) {
    // Later environments wait until the first registration has ended whole.
    while (!first_registration_done.load()) sizewalk::cpu_relax();
  }
  install_exports(env, exports);
  watch_environment(env);
  {
    runtime_slot& slot = the_runtime_slot();
    const std::unique_lock guard(slot.lock);
    if (!slot.runtime) {
      slot.runtime = make_runtime();
    }
  }
  first_registration_done.store(true);
  return exports;
}
