// The small makers of JavaScript values that the addon's results are built
// from (the walk's totals, its handle, the shared constants): each is one
// Node-API call whose failure comes back as a result with the step's reason.
// JavaScript thread only, inside a Node-API callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "addon/host_call.h"

namespace sizewalk::addon {

[[nodiscard]] result<napi_value> new_object(napi_env env);
[[nodiscard]] result<napi_value> new_array(napi_env env, std::size_t length);

// A Number; exact up to 2^53, more files than any file system holds.
[[nodiscard]] result<napi_value> number_value(napi_env env, double value);
[[nodiscard]] result<napi_value> count_value(napi_env env, std::uint64_t value);
[[nodiscard]] result<napi_value> bool_value(napi_env env, bool value);
[[nodiscard]] result<napi_value> bigint_value(napi_env env,
                                              std::uint64_t value);
// A string of the UTF-8 bytes of `text`.
// A Buffer holding a copy of `bytes`.
[[nodiscard]] result<napi_value> buffer_value(napi_env env,
                                              std::string_view bytes);
// A Buffer over the bytes of `bytes` themselves, which it keeps alive until
// it is collected; a copy where the host allows no such Buffer (Electron's
// sandbox).
[[nodiscard]] result<napi_value> shared_buffer_value(
    napi_env env, std::shared_ptr<const std::string> bytes);
[[nodiscard]] result<napi_value> text_value(napi_env env,
                                            std::string_view text);

[[nodiscard]] result<void> set_property(napi_env env, napi_value object,
                                        const char* name, napi_value value);
[[nodiscard]] result<void> set_element(napi_env env, napi_value array,
                                       std::size_t index, napi_value value);

}  // namespace sizewalk::addon
