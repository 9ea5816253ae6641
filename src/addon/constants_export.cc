// internalConstants(): what the package's JavaScript must agree on with the
// addon, read from the C++ definitions so that neither side keeps a copy by
// hand. Not part of the package's interface.
//
//   internalConstants() -> {
//     folderSizeFlags: { hardLinksOnce, allocatedSize, oneFileSystem,
//                        collectErrors },  // startFolderSize's flag bits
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
#include "common/addon_status.h"
#include "folder_size/parallel/folder_size_walk.h"

namespace sizewalk::addon {
namespace {

struct flag_name {
  const char* name;
  folder_size_flags bit;
};

// One per folder_size_flags member; the bits come from the enum.
constexpr flag_name flag_names[] = {
    {"hardLinksOnce", hard_links_once},
    {"allocatedSize", allocated_size},
    {"oneFileSystem", one_file_system},
    {"collectErrors", collect_errors},
};

result<void> set_property(napi_env env, napi_value object, const char* name,
                          napi_value value) {
  return check_call(napi_set_named_property(env, object, name, value),
                    "Failed to set a property of the constants");
}

result<napi_value> flags_object(napi_env env) {
  napi_value object = nullptr;
  SIZEWALK_CALL(napi_create_object(env, &object), "Failed to create an object");
  for (const auto& [name, bit] : flag_names) {
    napi_value number = nullptr;
    SIZEWALK_CALL(napi_create_double(env, bit, &number),
                  "Failed to create a number");
    SIZEWALK_RETURN_IF_ERROR(set_property(env, object, name, number));
  }
  return object;
}

// Every status name in the order of the statuses' numbers. The walk stops at
// the first number that status_from_napi maps to Unknown, so the list follows
// addon_status without a count of its own.
result<napi_value> code_array(napi_env env) {
  napi_value array = nullptr;
  SIZEWALK_CALL(napi_create_array_with_length(env, 0, &array),
                "Failed to create an array");
  for (std::uint32_t number = 0;; ++number) {
    const addon_status status = status_from_napi(number);
    const std::string_view name = status_name(status);
    napi_value text = nullptr;
    SIZEWALK_CALL(napi_create_string_utf8(env, name.data(), name.size(), &text),
                  "Failed to create a string");
    SIZEWALK_CALL(napi_set_element(env, array, number, text),
                  "Failed to set an element of the constants");
    if (status == addon_status::Unknown) return array;
  }
}

result<napi_value> constants(napi_env env) {
  napi_value object = nullptr;
  SIZEWALK_CALL(napi_create_object(env, &object), "Failed to create an object");
  auto flags = flags_object(env);
  if (!flags) return std::unexpected(std::move(flags.error()));
  SIZEWALK_RETURN_IF_ERROR(
      set_property(env, object, "folderSizeFlags", *flags));
  auto codes = code_array(env);
  if (!codes) return std::unexpected(std::move(codes.error()));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "errorCodes", *codes));
  napi_value depth = nullptr;
  SIZEWALK_CALL(
      napi_create_double(
          env, static_cast<double>(folder_size::max_breakdown_depth), &depth),
      "Failed to create a number");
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
