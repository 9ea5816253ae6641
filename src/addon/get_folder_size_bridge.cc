#include "addon/get_folder_size_bridge.h"

#include <utility>

#include "addon/call_bridge.h"
#include "addon/export_registry.h"
#include "addon/js_error.h"
#include "addon/string_from_js.h"
#include "folder_size/sequential/get_folder_size.h"

namespace sizewalk::addon {
namespace {

result<napi_value> create_get_folder_size(napi_env env) {
  return create_function(env, "getFolderSize", get_folder_size_handler,
                         "Failed to register function `get_folder_size`");
}

// This file is linked as an object, never from a static library: a static
// library member that nothing references is dropped by the linker, and this
// installer with it, without a word.
struct export_installer {
  export_installer() {
    register_export("getFolderSize", create_get_folder_size);
  }
} const installer;

// The steps of the handler; the first failure ends them.
result<napi_value> handle(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value argv[1] = {nullptr};
  napi_value receiver = nullptr;
  SIZEWALK_CALL(napi_get_cb_info(env, info, &argc, argv, &receiver, nullptr),
                "Failed to initialize napi function call.");
  SIZEWALK_ASSIGN_OR_RETURN(std::string path, string_from_js(env, argv[0]));
  // The walk takes a copy, made and freed on the worker: the captured text
  // goes with the call, on the JavaScript thread that made it. It starts
  // once the process's descriptor budget has its floor; until then it
  // waits there, holding no worker.
  return start_call(
      env,
      [path = std::move(path)](
          const std::atomic<bool>& environment_gone) -> call_step {
        auto& budget = folder_size::descriptor_budget::process();
        auto lease = budget.try_lease(folder_size::least_walk_descriptors,
                                      folder_size::most_walk_descriptors);
        if (!lease) {
          // The captured path is this call's own, a key no other waiter has.
          return call_step([&budget, key = static_cast<const void*>(&path)](
                               call_step::resume_function resume) {
            budget.wait_for(folder_size::least_walk_descriptors, key,
                            std::move(resume));
          });
        }
        return folder_size::get_folder_size_within(path, std::move(lease),
                                                   &environment_gone);
      });
}

}  // namespace

napi_value get_folder_size_handler(napi_env env, napi_callback_info info) {
  auto value = handle(env, info);
  if (value) return *value;
  throw_error(env, std::move(value.error()));
  return nullptr;
}

}  // namespace sizewalk::addon
