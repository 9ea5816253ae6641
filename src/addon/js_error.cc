/*
 * Converts between chains of addon_error and JavaScript values, in both directions. On the way in,
 * error_from_js runs capture, which recurses along `cause` and keeps a js_reference to the value
 * as the error's origin. On the way out, throw_error calls error_to_js, which hands back the
 * original Error or builds a new one; error_to_js and cause_to_js then call each other down the
 * chain. Conversion uses the error up, since taking the value releases its reference.
 */
#include "addon/js_error.h"

#include <string>

#include "addon/js_reference.h"
#include "common/fatal.h"

namespace sizewalk::addon {
namespace {

[[noreturn]] void fatal_status(std::string_view what, napi_status status) {
  fatal(std::string(what) + ": status " +
        std::to_string(static_cast<int>(status)));
}

addon_error capture(napi_env env, napi_value value, int depth) {
  auto origin = js_reference::create(env, value);
  // A value the host will not reference yields an error with no origin and no cause, so the
  // recursion also ends here.
  if (!origin) return std::move(origin.error());
  std::string reason;
  napi_value string = nullptr;
  if (napi_coerce_to_string(env, value, &string) == napi_ok) {
    reason = read_string_utf8(env, string).value_or(std::string());
  }
  addon_error error(addon_status::GenericFailure, reason);
  error.set_origin(std::move(*origin));
  // Depth starts at 0, so at depth 31 the test 32 >= 32 stops the descent and a chain holds at
  // most 32 errors.
  if (depth + 1 >= max_cause_depth) return error;
  napi_value object = nullptr;
  napi_value cause = nullptr;
  if (napi_coerce_to_object(env, value, &object) == napi_ok &&
      napi_get_named_property(env, object, "cause", &cause) == napi_ok) {
    error.set_cause(capture(env, cause, depth + 1));
  }
  return error;
}

}  // namespace

napi_value error_to_js(napi_env env, addon_error error) {
  if (auto origin = error.take_origin()) {
    const napi_value held =
        static_cast<js_reference&>(*origin).release_unchecked();
    bool is_error = false;
    // The reference is already released by now, whatever the answer. A captured value that is not
    // an Error, such as a thrown plain object, falls through to a new Error whose message is the
    // string form captured earlier.
    if (held != nullptr && napi_is_error(env, held, &is_error) == napi_ok &&
        is_error) {
      return held;
    }
  }
  const std::string_view code_text = status_name(error.status());
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value object = nullptr;
  napi_create_string_utf8(env, code_text.data(), code_text.size(), &code);
  napi_create_string_utf8(env, error.reason().data(), error.reason().size(),
                          &message);
  napi_create_error(env, code, message, &object);
  if (auto cause = error.take_cause()) {
    auto converted = cause_to_js(env, std::move(*cause));
    if (!converted) {
      fatal("Convert cause Error to napi_value should never error: " +
            converted.error().diagnostic());
    }
    napi_set_named_property(env, object, "cause", *converted);
  }
  return object;
}

result<napi_value> cause_to_js(napi_env env, addon_error cause) {
  held_value* origin = cause.origin();
  if (origin == nullptr) return error_to_js(env, std::move(cause));
  // On a failure `cause` is disposed with its reference still held on
  // return, so the disposal lines precede the caller's fatal diagnostic.
  return static_cast<js_reference*>(origin)->release_checked();
}

void throw_error(napi_env env, addon_error error) {
  if (error.status() == addon_status::PendingException) return;
  bool pending = false;
  if (const napi_status s = napi_is_exception_pending(env, &pending);
      s != napi_ok) {
    fatal_status("Check exception status failed", s);
  }
  if (pending) {
    // The pending exception has to be cleared first, because napi_throw refuses to run while one
    // is pending. `error` is dropped, and its destruction disposes of a reference it still holds.
    napi_throw(env, take_pending_exception(env));
    return;
  }
  napi_throw(env, error_to_js(env, std::move(error)));
}

addon_error error_from_js(napi_env env, napi_value value) {
  return capture(env, value, 0);
}

}  // namespace sizewalk::addon
