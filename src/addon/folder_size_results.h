// What a folderSize walk hands back to JavaScript: its totals (with the
// breakdown and the failures passed over), its progress, and its failure as
// an Error with the fields of Node's own fs errors. JavaScript thread only,
// inside a Node-API callback.
#pragma once

#include "addon/host_call.h"
#include "folder_size/parallel/folder_size_walk.h"

namespace sizewalk::addon {

// { bytes, files, directories, errors, children? }: bytes a BigInt, errors
// the collected failures in walk order, each { path, message, reason,
// errno, code, syscall }; children (with a breakdown) the root's nodes, each
// { name, bytes, files, directories, children }.
[[nodiscard]] result<napi_value> totals_to_js(
    napi_env env, const folder_size::folder_size_totals& totals);

// { bytes, files, directories }.
[[nodiscard]] result<napi_value> counts_to_js(
    napi_env env, const folder_size::walk_counts& counts);

// The Error a failed walk rejects with: error_to_js of its error and, when
// the system refused a directory, `code` the system's ("EACCES") in place of
// the status name, with `errno`, `syscall`, `path` and `reason` beside it.
[[nodiscard]] result<napi_value> failure_to_js(
    napi_env env, folder_size::walk_failure failure);

}  // namespace sizewalk::addon
