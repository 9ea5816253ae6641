// The one place that includes the host's Node-API header, and the helper that
// turns a Node-API status into a result with the step's reason.
#pragma once

#include <node_api.h>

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

}  // namespace sizewalk::addon
