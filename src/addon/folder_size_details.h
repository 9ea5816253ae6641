// The details a folderSize walk adds to its result when asked (listFiles,
// mtime, allocated, largestFiles): a node's listed files and newest time,
// and the walk's largest files. JavaScript thread only, inside a Node-API
// callback.
#pragma once

#include <vector>

#include "addon/host_call.h"
#include "folder_size/parallel/folder_size_walk.h"

namespace sizewalk::addon {

// Onto `object` (the result, or one of its nodes): `listedFiles`, each { name,
// bytes, allocated?, mtimeMs? }, with `listFiles`; `otherFiles` { bytes,
// files } when some were left out past the limit; `mtimeMs` with `mtime`,
// when something had a time.
[[nodiscard]] result<void> set_node_details(
    napi_env env, napi_value object,
    const folder_size::folder_size_node_details& details,
    const folder_size::folder_size_totals::shown& shows);

// [{ path, bytes, allocated?, mtimeMs? }...], as the walk ordered them.
[[nodiscard]] result<napi_value> largest_files_to_js(
    napi_env env, const std::vector<folder_size::folder_size_file>& files,
    bool allocated, bool modified);

// A time as Node's fs.Stats gives its mtimeMs: seconds * 1000 plus
// nanoseconds / 1e6, in doubles, so that the two compare equal.
[[nodiscard]] double milliseconds_of(folder_size::file_time time) noexcept;

}  // namespace sizewalk::addon
