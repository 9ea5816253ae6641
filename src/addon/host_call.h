// The one place that includes the host's Node-API header, and the helpers
// every Node-API call site uses: a failed status becomes a result with the
// step's reason, in one line.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/addon_error.h"

namespace sizewalk::addon {

[[nodiscard]] inline addon_status to_status(napi_status status) noexcept {
  return status_from_napi(static_cast<std::uint32_t>(status));
}

// The error of a failed call: (status_from_napi(status), reason).
[[nodiscard]] inline addon_error call_failure(napi_status status,
                                              std::string_view reason) {
  return addon_error(to_status(status), reason);
}

// Ok for napi_ok; otherwise call_failure(status, reason).
[[nodiscard]] inline result<void> check_call(napi_status status,
                                             std::string_view reason) {
  if (status == napi_ok) return {};
  return std::unexpected(call_failure(status, reason));
}

// Inside a function that returns a result: makes the Node-API call and, when
// its status is not napi_ok, returns call_failure(status, reason).
#define SIZEWALK_CALL(call, reason)                                     \
  do {                                                                  \
    if (const napi_status sizewalk_status_ = (call);                    \
        sizewalk_status_ != napi_ok) {                                  \
      return std::unexpected(                                           \
          ::sizewalk::addon::call_failure(sizewalk_status_, (reason))); \
    }                                                                   \
  } while (false)

// Inside a function that returns a result: evaluates an expression of type
// result<...> and returns its error when it holds one.
#define SIZEWALK_RETURN_IF_ERROR(expression)                       \
  do {                                                             \
    if (auto sizewalk_result_ = (expression); !sizewalk_result_) { \
      return std::unexpected(std::move(sizewalk_result_.error())); \
    }                                                              \
  } while (false)

// Inside a function that returns a result: evaluates an expression of type
// result<T> and either returns its error or moves its value into `target`,
// a declaration (`auto name`) or an lvalue. One statement; `target` holds
// no comma.
#define SIZEWALK_ASSIGN_OR_RETURN(target, expression) \
  SIZEWALK_ASSIGN_OR_RETURN_IMPL_(                    \
      SIZEWALK_RESULT_NAME_(sizewalk_result_, __LINE__), target, expression)
#define SIZEWALK_RESULT_NAME_(prefix, line) SIZEWALK_RESULT_JOIN_(prefix, line)
#define SIZEWALK_RESULT_JOIN_(prefix, line) prefix##line
#define SIZEWALK_ASSIGN_OR_RETURN_IMPL_(held, target, expression) \
  auto held = (expression);                                       \
  if (!held) return std::unexpected(std::move(held.error()));     \
  target = std::move(*held)

// The failure of read_utf8: which of its two host calls failed, and how.
struct utf8_read_failure {
  enum class step : std::uint8_t { length, copy };
  step failed;
  napi_status status;
};

// The UTF-8 text of a JavaScript string, read by length first, then into a
// buffer of length + 1; the text is the bytes written, NULs included.
[[nodiscard]] std::expected<std::string, utf8_read_failure> read_utf8(
    napi_env env, napi_value string);

// read_utf8 for callers that need no step: a failure is (its status, empty
// reason).
[[nodiscard]] result<std::string> read_string_utf8(napi_env env,
                                                   napi_value string);

// Takes the pending exception out of `env`. When the host cannot give it,
// the process ends: the environment is then in a state nothing can mend.
[[nodiscard]] napi_value take_pending_exception(napi_env env);

// A JavaScript function for `callback`; fails with (status, reason).
[[nodiscard]] result<napi_value> create_function(napi_env env,
                                                 std::string_view name,
                                                 napi_callback callback,
                                                 std::string_view reason);

}  // namespace sizewalk::addon
