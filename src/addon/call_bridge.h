// The call bridge: a computation in, a Promise out. The computation runs on a
// worker of the background_runtime; its outcome comes back through the
// call's promise_settler (a thread-safe function) and settles the Promise on
// the JavaScript thread. Every export that works in the background goes
// through here.
#pragma once

#include <cstdint>
#include <functional>

#include "addon/host_call.h"

namespace sizewalk::addon {

// What runs on a worker for one call; may throw (an abnormal end, which
// rejects the Promise with GenericFailure). It is destroyed, with what it
// captures, when the call is done: on the JavaScript thread after the
// Promise settles, or on a worker when an environment's teardown cut the
// call off.
using computation = std::move_only_function<result<std::uint64_t>()>;

// Creates the Promise and the settler, posts the computation to the pool,
// and returns the Promise; throws and returns null when a step fails.
// JavaScript thread only.
napi_value start_call(napi_env env, computation compute);

// The last steps of every settler's callback: releases `settler` (so the
// event loop is let go first), then resolves `deferred` with `outcome`, or
// rejects it with outcome's error or with the failure of either step.
// JavaScript thread only.
void release_and_settle(napi_env env, napi_deferred deferred,
                        napi_threadsafe_function settler,
                        result<napi_value> outcome);

}  // namespace sizewalk::addon
