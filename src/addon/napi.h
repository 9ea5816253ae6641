// The one place that includes the host's Node-API header, and the helper that
// turns a Node-API status into a result with the step's reason.
#pragma once

#include <node_api.h>

#include <string>
#include <string_view>

#include "addon/addon_error.h"

namespace sizewalk::addon {

// Ok for napi_ok; otherwise the error (status_from_napi(status), reason).
[[nodiscard]] inline result<void> napi_check(napi_status status,
                                             std::string_view reason) {
  if (status == napi_ok) return {};
  return std::unexpected(addon_error(
      status_from_napi(static_cast<std::uint32_t>(status)), reason));
}

[[nodiscard]] inline addon_status to_status(napi_status status) noexcept {
  return status_from_napi(static_cast<std::uint32_t>(status));
}

// The UTF-8 text of a JavaScript string, read by length first, then into a
// buffer of length + 1; the text is the bytes written. A failing call gives
// (its status, empty reason).
[[nodiscard]] inline result<std::string> read_string_utf8(napi_env env,
                                                          napi_value string) {
  std::size_t length = 0;
  if (auto ok = napi_check(
          napi_get_value_string_utf8(env, string, nullptr, 0, &length), "");
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::string text(length + 1, '\0');
  std::size_t written = 0;
  if (auto ok = napi_check(napi_get_value_string_utf8(env, string, text.data(),
                                                      text.size(), &written),
                           "");
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  text.resize(written < text.size() ? written : text.size());
  return text;
}

// A JavaScript function for `callback`; fails with (status, reason).
[[nodiscard]] inline result<napi_value> create_function(
    napi_env env, std::string_view name, napi_callback callback,
    std::string_view reason) {
  napi_value function = nullptr;
  if (auto ok = napi_check(napi_create_function(env, name.data(), name.size(),
                                                callback, nullptr, &function),
                           reason);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return function;
}

}  // namespace sizewalk::addon
