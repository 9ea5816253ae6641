// internalConstants(): what the package's JavaScript must agree on with the
// addon, read from the C++ definitions so that neither side keeps a copy by
// hand. Not part of the package's interface.
//
//   internalConstants() -> {
//     folderSizeFlags: { hardLinksOnce: { bit, option, value }, ... },
//       // startFolderSize's flags (folder_size_flag_table): `bit` is set
//       // when folderSize's option `option` is `value` (true when there
//       // is no `value`)
//     errorCodes: ['Ok', ..., 'Unknown'],  // every `code` an error can carry
//     folderSizeMaxDepth: 4096,  // the deepest breakdown startFolderSize takes
//   }
//
// Made anew at each call, so no caller can change what another one reads.
// JavaScript thread only, as every Node-API callback.
#include <cstdint>
#include <string_view>
#include <utility>

#include "addon/export_registry.h"
#include "addon/folder_size_bridge.h"
#include "addon/host_call.h"
#include "addon/js_error.h"
#include "addon/js_values.h"
#include "common/addon_status.h"
#include "folder_size/parallel/folder_size_walk.h"

namespace sizewalk::addon {
namespace {

// folderSizeFlags: each row of folder_size_flag_table as
// { bit, option, value }, without `value` for a boolean option.
result<napi_value> flags_object(napi_env env) {
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value object, new_object(env));
  for (const folder_size_flag& flag : folder_size_flag_table) {
    SIZEWALK_ASSIGN_OR_RETURN(const napi_value row, new_object(env));
    SIZEWALK_ASSIGN_OR_RETURN(napi_value field, number_value(env, flag.bit));
    SIZEWALK_RETURN_IF_ERROR(set_property(env, row, "bit", field));
    SIZEWALK_ASSIGN_OR_RETURN(field, text_value(env, flag.option));
    SIZEWALK_RETURN_IF_ERROR(set_property(env, row, "option", field));
    if (flag.value != nullptr) {
      SIZEWALK_ASSIGN_OR_RETURN(field, text_value(env, flag.value));
      SIZEWALK_RETURN_IF_ERROR(set_property(env, row, "value", field));
    }
    SIZEWALK_RETURN_IF_ERROR(set_property(env, object, flag.name, row));
  }
  return object;
}

// Every status name in the order of the statuses' numbers. The walk stops at
// the first number that status_from_napi maps to Unknown, so the list follows
// addon_status without a count of its own.
result<napi_value> code_array(napi_env env) {
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value array, new_array(env, 0));
  for (std::uint32_t number = 0;; ++number) {
    const addon_status status = status_from_napi(number);
    SIZEWALK_ASSIGN_OR_RETURN(const napi_value text,
                              text_value(env, status_name(status)));
    SIZEWALK_RETURN_IF_ERROR(set_element(env, array, number, text));
    if (status == addon_status::Unknown) return array;
  }
}

result<napi_value> constants(napi_env env) {
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value object, new_object(env));
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value flags, flags_object(env));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "folderSizeFlags", flags));
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value codes, code_array(env));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "errorCodes", codes));
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value depth,
                            count_value(env, folder_size::max_breakdown_depth));
  SIZEWALK_RETURN_IF_ERROR(
      set_property(env, object, "folderSizeMaxDepth", depth));
  return object;
}

napi_value constants_handler(napi_env env, napi_callback_info) {
  auto value = constants(env);
  if (value) return *value;
  throw_error(env, std::move(value.error()));
  return nullptr;
}

// Linked as an object, never from a static library (see CMakeLists.txt), so
// this installer is kept.
struct export_installer {
  export_installer() {
    register_export("internalConstants", [](napi_env env) {
      return create_function(env, "internalConstants", constants_handler,
                             "Failed to register function `internalConstants`");
    });
  }
} const installer;

}  // namespace
}  // namespace sizewalk::addon
