// How an addon_error leaves native code, and how a thrown JavaScript value
// becomes one. All of these run on the JavaScript thread of `env`, inside a
// Node-API callback.
#pragma once

#include "addon/host_call.h"

namespace sizewalk::addon {

// The Error object for `error`: its own captured Error object when it was
// captured from one (returned unchanged: no code, no cause added), otherwise
// a new Error with `message` = reason, `code` = status name and `cause` from
// the cause chain. Reports no failure; statuses are not examined.
[[nodiscard]] napi_value error_to_js(napi_env env, addon_error error);

// A cause's JavaScript value: the captured value unchanged when it holds one,
// otherwise error_to_js of it. Fails only when the host's reference calls
// fail; error_to_js treats that as fatal.
[[nodiscard]] result<napi_value> cause_to_js(napi_env env, addon_error cause);

// Throws `error` into JavaScript. PendingException throws nothing (the
// pending exception propagates); an exception already pending is rethrown in
// place of `error`. The caller then returns null from its callback.
void throw_error(napi_env env, addon_error error);

// Captures a thrown value: status GenericFailure, reason = its string form
// (empty when that fails), cause = the capture of its `cause` property, and a
// reference to the value itself. Never fails: a failed reference creation is
// itself the returned error.
[[nodiscard]] addon_error error_from_js(napi_env env, napi_value value);

// A capture follows `cause` properties at most this many levels deep, so a
// chain that leads back to itself (an error whose cause is itself) ends; the
// deepest captured error then has no cause.
inline constexpr int max_cause_depth = 32;

}  // namespace sizewalk::addon
