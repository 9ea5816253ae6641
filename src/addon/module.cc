// The module entry. Registration only: each export's bridge lives in its own
// file and adds itself to the registry during static initialisation.
#include "addon/module.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "addon/js_error.h"
#include "addon/runtime_slot.h"
#include "runtime/cpu_relax.h"

namespace sizewalk::addon {
namespace {

struct registry_entry {
  std::string name;  // c_str() gives the host its terminated property name
  create_callback create;
};

struct export_registry {
  std::shared_mutex lock;
  std::vector<registry_entry> entries;
};

// Never freed: entries are only appended, and it must outlive every caller.
export_registry& the_export_registry() {
  static auto* const registry = new export_registry;
  return *registry;
}

std::atomic<std::uint64_t> registration_count{0};
std::atomic<bool> first_registration_done{false};

void module_exit_handler() {
  if (registration_count.fetch_sub(1) - 1 != 0) return;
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

void register_export(std::string_view name, create_callback create) {
  export_registry& registry = the_export_registry();
  const std::unique_lock guard(registry.lock);
  registry.entries.push_back(registry_entry{std::string(name), create});
}

}  // namespace sizewalk::addon

extern "C" NAPI_MODULE_EXPORT napi_value
napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace sizewalk::addon;
  if (registration_count.fetch_add(1) != 0) {
    // Later environments wait until the first registration has ended whole.
    while (!first_registration_done.load()) sizewalk::runtime::cpu_relax();
  }
  {
    export_registry& registry = the_export_registry();
    const std::unique_lock guard(registry.lock);
    for (const registry_entry& entry : registry.entries) {
      auto value = entry.create(env);
      if (value) {
        const napi_status s =
            napi_set_named_property(env, exports, entry.name.c_str(), *value);
        if (auto ok =
                napi_check(s, "Failed to register export `" + entry.name + "`");
            !ok) {
          value = std::unexpected(std::move(ok.error()));
        }
      }
      if (!value) throw_error(env, std::move(value.error()));
    }
  }
  {
    runtime_slot& slot = the_runtime_slot();
    const std::unique_lock guard(slot.lock);
    if (!slot.runtime) {
      slot.runtime = std::make_unique<sizewalk::runtime::background_runtime>(
          sizewalk::runtime::worker_count_from_environment());
    }
  }
  first_registration_done.store(true);
  return exports;
}
