/*
 * Turns the file lists and times a walk kept into JavaScript objects, arrays and numbers. Both
 * kinds of list go through files_to_js, which makes the property names once with keys_of and then
 * has file_to_js build an object per file. set_node_details works on an object its caller made,
 * adding properties to it. The caller's flags, not the files' contents, decide which optional
 * properties a file's object gets.
 */
#include "addon/folder_size_details.h"

#include <cstddef>

#include "addon/js_values.h"

namespace sizewalk::addon {
namespace {

using folder_size::folder_size_file;

// The property names of a file's object, made once per list: a list may
// hold millions of files, and setting a property by a C string makes its
// name anew each time.
struct file_keys {
  // Plain handles, valid only within the handle scope they were made in: make and use them up
  // inside one callback.
  napi_value name, bytes, allocated, modified, index;
};

// `key` is the property that will hold a file's name: "name" for a node's listed files, "path" for
// the largest files.
result<file_keys> keys_of(napi_env env, const char* key) {
  file_keys keys{};
  SIZEWALK_ASSIGN_OR_RETURN(keys.name, text_value(env, key));
  SIZEWALK_ASSIGN_OR_RETURN(keys.bytes, text_value(env, "bytes"));
  SIZEWALK_ASSIGN_OR_RETURN(keys.allocated, text_value(env, "allocated"));
  SIZEWALK_ASSIGN_OR_RETURN(keys.modified, text_value(env, "mtimeMs"));
  SIZEWALK_ASSIGN_OR_RETURN(keys.index, text_value(env, "index"));
  return keys;
}

// { <key>: name, bytes, allocated?, mtimeMs?, index? }, its properties
// defined at once, as plain data properties.
result<napi_value> file_to_js(napi_env env, const folder_size_file& file,
                              const file_keys& keys, bool allocated,
                              bool modified, bool index) {
  // One slot for each possible property. With `modified` alone asked for, `count` ends at 3 (name,
  // bytes, mtimeMs) and the last two slots stay unset, which is why `count` and not 5 goes to
  // napi_define_properties.
  napi_property_descriptor properties[5];
  std::size_t count = 0;
  const auto add = [&](napi_value key, napi_value value) {
    // The name goes in as a handle, so the C string field before it is null.
    // napi_default_jsproperty makes the property writable, enumerable and configurable, as an
    // assignment would; napi_default would make it none of these.
    properties[count++] = {
        nullptr, key, nullptr, nullptr, nullptr, value, napi_default_jsproperty,
        nullptr};
  };
  // `value` is reused below: each descriptor holds its own copy of the handle, so overwriting the
  // variable leaves earlier properties intact.
  SIZEWALK_ASSIGN_OR_RETURN(napi_value value, text_value(env, file.name));
  add(keys.name, value);
  SIZEWALK_ASSIGN_OR_RETURN(value, bigint_value(env, file.bytes));
  add(keys.bytes, value);
  if (allocated) {
    SIZEWALK_ASSIGN_OR_RETURN(value, bigint_value(env, file.allocated));
    add(keys.allocated, value);
  }
  if (modified) {
    SIZEWALK_ASSIGN_OR_RETURN(
        value, number_value(env, milliseconds_of(file.modified)));
    add(keys.modified, value);
  }
  if (index) {
    SIZEWALK_ASSIGN_OR_RETURN(value, count_value(env, file.index));
    add(keys.index, value);
  }
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value object, new_object(env));
  SIZEWALK_CALL(napi_define_properties(env, object, count, properties),
                "Failed to set a property of the result");
  return object;
}

result<napi_value> files_to_js(napi_env env,
                               const std::vector<folder_size_file>& files,
                               const char* key, bool allocated, bool modified,
                               bool index = false) {
  SIZEWALK_ASSIGN_OR_RETURN(const napi_value array,
                            new_array(env, files.size()));
  // An empty list needs no property names.
  if (files.empty()) return array;
  SIZEWALK_ASSIGN_OR_RETURN(const file_keys keys, keys_of(env, key));
  for (std::size_t i = 0; i < files.size(); ++i) {
    SIZEWALK_ASSIGN_OR_RETURN(
        const napi_value entry,
        file_to_js(env, files[i], keys, allocated, modified, index));
    SIZEWALK_RETURN_IF_ERROR(set_element(env, array, i, entry));
  }
  return array;
}

}  // namespace

double milliseconds_of(folder_size::file_time time) noexcept {
  // 12 s and 345,678,900 ns give 12000 + 345.6789 = 12345.6789: the part below a millisecond is
  // kept as a fraction.
  return static_cast<double>(time.seconds) * 1000 +
         static_cast<double>(time.nanoseconds) / 1'000'000;
}

result<void> set_node_details(
    napi_env env, napi_value object,
    const folder_size::folder_size_node_details& details,
    const folder_size::folder_size_totals::shown& shows) {
  // An empty list still gives `listedFiles`, as an empty array, so its absence means that no
  // listing was asked for.
  if (shows.files) {
    SIZEWALK_ASSIGN_OR_RETURN(
        const napi_value files,
        files_to_js(env, details.files, "name", shows.allocated, shows.modified,
                    shows.index));
    SIZEWALK_RETURN_IF_ERROR(set_property(env, object, "listedFiles", files));
    // Tests the number of files and not their bytes: three empty files left out still give
    // `otherFiles`, with bytes 0n and files 3.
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
  // Depends on the node's own value and not on `shows`: without a time the property is absent, not
  // zero.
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
