// Scaffolding shared by the test-only addon's files: reading arguments and
// making values, every host call checked. JavaScript thread only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "addon/host_call.h"
#include "common/addon_status.h"
#include "common/write_all.h"

namespace sizewalk::addon::test_support {

// A host call the scaffolding makes that fails ends the process, with the
// call and its status on standard error: a broken harness must never let a
// test pass. The calls under test are not checked here; their statuses are
// the business of the code under test.
[[noreturn]] inline void harness_failure(std::string_view what) noexcept {
  std::string line = "sizewalk_test: ";
  line += what;
  line += '\n';
  (void)write_all(standard_error, line);
  std::abort();
}

inline void check_or_abort(napi_status status, std::string_view call) noexcept {
  if (status == napi_ok) return;
  std::string what(call);
  what += " failed with status ";
  what += std::to_string(static_cast<int>(status));
  what += " (";
  what += status_name(to_status(status));
  what += ")";
  harness_failure(what);
}

#define SIZEWALK_TEST_CHECK(call) \
  ::sizewalk::addon::test_support::check_or_abort((call), #call)

inline constexpr std::size_t max_args = 5;

// Argument `index` (below max_args); undefined when the caller passed fewer.
inline napi_value arg(napi_env env, napi_callback_info info,
                      std::size_t index) {
  std::size_t argc = max_args;
  napi_value argv[max_args] = {};
  SIZEWALK_TEST_CHECK(
      napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
  return argv[index];
}

inline napi_value undefined(napi_env env) {
  napi_value value = nullptr;
  SIZEWALK_TEST_CHECK(napi_get_undefined(env, &value));
  return value;
}

inline napi_value boolean(napi_env env, bool flag) {
  napi_value value = nullptr;
  SIZEWALK_TEST_CHECK(napi_get_boolean(env, flag, &value));
  return value;
}

inline std::string text(napi_env env, napi_value value) {
  auto read = read_utf8(env, value);
  if (!read) check_or_abort(read.error().status, "read_utf8(env, value)");
  return std::move(*read);
}

inline std::uint32_t number(napi_env env, napi_value value) {
  std::uint32_t n = 0;
  SIZEWALK_TEST_CHECK(napi_get_value_uint32(env, value, &n));
  return n;
}

inline napi_valuetype type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  SIZEWALK_TEST_CHECK(napi_typeof(env, value, &type));
  return type;
}

// An export's create callback for the registry: a nameless function.
template <napi_callback callback>
result<napi_value> make_function(napi_env env) {
  return create_function(env, "", callback, "Failed to create a test function");
}

// The threads of this process that carry the pool's thread name, seen from
// outside the pool (pool_threads_linux.cc, test_host_win.cc). Any thread.
std::uint32_t pool_threads();

}  // namespace sizewalk::addon::test_support
