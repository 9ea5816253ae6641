#include "addon/folder_size_details.h"

#include <cstddef>

#include "addon/js_values.h"

namespace sizewalk::addon {
namespace {

using folder_size::folder_size_file;

// { <key>: name, bytes, allocated?, mtimeMs? }.
result<napi_value> file_to_js(napi_env env, const folder_size_file& file,
                              const char* key, bool allocated, bool modified) {
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value object, new_object(env));
  SIZEWALK_ASSIGN_OR_RETURN(napi_value value, text_value(env, file.name));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, object, key, value));
  SIZEWALK_ASSIGN_OR_RETURN(value, bigint_value(env, file.bytes));
  SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "bytes", value));
  if (allocated) {
    SIZEWALK_ASSIGN_OR_RETURN(value, bigint_value(env, file.allocated));
    SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "allocated", value));
  }
  if (modified) {
    SIZEWALK_ASSIGN_OR_RETURN(
        value, number_value(env, milliseconds_of(file.modified)));
    SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "mtimeMs", value));
  }
  return object;
}

result<napi_value> files_to_js(napi_env env,
                               const std::vector<folder_size_file>& files,
                               const char* key, bool allocated, bool modified) {
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value array,
                            new_array(env, files.size()));
  for (std::size_t i = 0; i < files.size(); ++i) {
    SIZEWALK_ASSIGN_OR_RETURN(
        const napi_value entry,
        file_to_js(env, files[i], key, allocated, modified));
    SIZEWALK_RETURN_IF_ERROR(set_element(env, array, i, entry));
  }
  return array;
}

}  // namespace

double milliseconds_of(folder_size::file_time time) noexcept {
  return static_cast<double>(time.seconds) * 1000 +
         static_cast<double>(time.nanoseconds) / 1'000'000;
}

result<void> set_node_details(
    napi_env env, napi_value object,
    const folder_size::folder_size_node_details& details,
    const folder_size::folder_size_totals::shown& shows) {
  if (shows.files) {
    SIZEWALK_ASSIGN_OR_RETURN(const napi_value files,
                              files_to_js(env, details.files, "name",
                                          shows.allocated, shows.modified));
    SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "listedFiles", files));
    if (details.rest.files != 0) {
      SIZEWALK_ASSIGN_OR_RETURN(const napi_value rest, new_object(env));
      SIZEWALK_ASSIGN_OR_RETURN(napi_value value,
                                bigint_value(env, details.rest.bytes));
      SIZEWALK_RETURN_IF_ERROR(set_property(env, rest, "bytes", value));
      SIZEWALK_ASSIGN_OR_RETURN(value, count_value(env, details.rest.files));
      SIZEWALK_RETURN_IF_ERROR(set_property(env, rest, "files", value));
      SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "otherFiles", rest));
    }
  }
  if (details.modified) {
    SIZEWALK_ASSIGN_OR_RETURN(
        const napi_value value,
        number_value(env, milliseconds_of(*details.modified)));
    SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "mtimeMs", value));
  }
  return {};
}

result<napi_value> largest_files_to_js(
    napi_env env, const std::vector<folder_size_file>& files, bool allocated,
    bool modified) {
  return files_to_js(env, files, "path", allocated, modified);
}

}  // namespace sizewalk::addon
