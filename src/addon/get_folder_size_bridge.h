// The bridge behind getFolderSize: the handler turns a JavaScript call into
// a background computation and returns a Promise at once; the computation's
// outcome comes back through the call's promise_settler (a thread-safe
// function) and settles the Promise on the JavaScript thread.
#pragma once

#include <cstdint>
#include <functional>

#include "addon/napi.h"

namespace sizewalk::addon {

// What runs on a worker for one call; may throw (an abnormal end).
using computation = std::move_only_function<result<std::uint64_t>()>;

// The Node-API callback of getFolderSize.
napi_value get_folder_size_handler(napi_env env, napi_callback_info info);

// Creates the Promise and the settler, submits the computation and its
// failure_watcher, and returns the Promise; throws and returns null when a
// step fails. JavaScript thread only.
napi_value start_call(napi_env env, computation compute);

}  // namespace sizewalk::addon
