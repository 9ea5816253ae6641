/*
 * Keeps one process-wide list of names and create callbacks, filled through register_export;
 * install_exports later walks it for each environment, making every value anew there and setting
 * it on that environment's exports object.
 */
#include "addon/export_registry.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "addon/js_error.h"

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
  // Built on first use, so installers in other source files can register whatever order their
  // static initialisers run in.
  static auto* const registry = new export_registry;
  return *registry;
}

result<void> install(napi_env env, napi_value exports,
                     const registry_entry& entry) {
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value value, entry.create(env));
  SIZEWALK_CALL(
      napi_set_named_property(env, exports, entry.name.c_str(), value),
      "Failed to register export `" + entry.name + "`");
  return {};
}

}  // namespace

void register_export(std::string_view name, create_callback create) {
  export_registry& registry = the_export_registry();
  const std::unique_lock guard(registry.lock);
  registry.entries.push_back(registry_entry{std::string(name), create});
}

void install_exports(napi_env env, napi_value exports) {
  export_registry& registry = the_export_registry();
  // Held while the create callbacks run, so none of them may call register_export or
  // install_exports: the lock is not recursive.
  const std::unique_lock guard(registry.lock);
  for (const registry_entry& entry : registry.entries) {
    if (auto done = install(env, exports, entry); !done) {
      throw_error(env, std::move(done.error()));
    }
  }
}

}  // namespace sizewalk::addon
