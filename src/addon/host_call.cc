/*
 * Carries out the shared Node-API steps: reading a string, taking a pending exception and making a
 * function. read_utf8 does the string work, and read_string_utf8 narrows its failure to a plain
 * addon_error. Failed statuses travel back as results, except in take_pending_exception, which
 * ends the process.
 */
#include "addon/host_call.h"

#include "common/fatal.h"

namespace sizewalk::addon {

std::expected<std::string, utf8_read_failure> read_utf8(napi_env env,
                                                        napi_value string) {
  std::size_t length = 0;
  if (const napi_status s =
          napi_get_value_string_utf8(env, string, nullptr, 0, &length);
      s != napi_ok) {
    return std::unexpected(
        utf8_read_failure{utf8_read_failure::step::length, s});
  }
  // The host ends its copy with a NUL that must fit in the buffer, so a buffer of just `length`
  // bytes would cut the text short. For "abc", length is 3, the buffer 4 and written 3, and the
  // resize below drops the spare byte.
  std::string text(length + 1, '\0');
  std::size_t written = 0;
  if (const napi_status s = napi_get_value_string_utf8(env, string, text.data(),
                                                       text.size(), &written);
      s != napi_ok) {
    return std::unexpected(utf8_read_failure{utf8_read_failure::step::copy, s});
  }
  text.resize(written < text.size() ? written : text.size());
  return text;
}

result<std::string> read_string_utf8(napi_env env, napi_value string) {
  auto text = read_utf8(env, string);
  if (!text) return std::unexpected(call_failure(text.error().status, ""));
  return std::move(*text);
}

napi_value take_pending_exception(napi_env env) {
  napi_value exception = nullptr;
  if (const napi_status s = napi_get_and_clear_last_exception(env, &exception);
      s != napi_ok) {
    fatal("Get and clear last exception failed: status " +
          std::to_string(static_cast<int>(s)));
  }
  return exception;
}

result<napi_value> create_function(napi_env env, std::string_view name,
                                   napi_callback callback,
                                   std::string_view reason) {
  napi_value function = nullptr;
  // The name is passed with its size, so the view need not end in a NUL.
  SIZEWALK_CALL(napi_create_function(env, name.data(), name.size(), callback,
                                     nullptr, &function),
                reason);
  return function;
}

}  // namespace sizewalk::addon
