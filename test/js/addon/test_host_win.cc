// Windows only: the Node-API functions that the test exports call beyond the
// module's own (host_binding_win.cc binds those), looked up once in the
// host, and poolThreadCount(), the pool seen from outside: the threads of the
// process whose description is the pool's thread name.
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "addon/export_registry.h"
#include "addon/host_call.h"
#include "runtime/background_runtime.h"
#include "test_support.h"
#include "win32/pool_threads_win.h"

namespace {

// Looks the name up among the exports of the module the process was started from, which is what a
// null module name selects. The cast goes through void (*)() because that serves as a generic
// function pointer, which compilers let turn into another function type without a mismatch
// warning.
template <typename Function>
Function host_function(const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(nullptr), name)));
}

}  // namespace

// Defines a function under the header's own name and signature, so decltype(&::name) gives the
// pointer type and #name the text to look up. The static local is set on the first call and kept,
// and its initialisation is thread-safe.
#define SIZEWALK_TEST_FORWARD(name, parameters, arguments)             \
  extern "C" napi_status NAPI_CDECL name parameters {                  \
    static const auto bound = host_function<decltype(&::name)>(#name); \
    return bound arguments;                                            \
  }

SIZEWALK_TEST_FORWARD(napi_create_uint32,
                      (napi_env env, uint32_t value, napi_value* result),
                      (env, value, result))
SIZEWALK_TEST_FORWARD(napi_get_array_length,
                      (napi_env env, napi_value value, uint32_t* result),
                      (env, value, result))
SIZEWALK_TEST_FORWARD(napi_get_element,
                      (napi_env env, napi_value object, uint32_t index,
                       napi_value* result),
                      (env, object, index, result))

namespace sizewalk::addon {

// Widens the name one character at a time, which is right only for ASCII. The buffer takes at most
// 63 characters and the terminator.
std::uint32_t test_support::pool_threads() {
  wchar_t name[64];
  std::size_t i = 0;
  for (; runtime::worker_thread_name[i] != '\0'; ++i) {
    name[i] = static_cast<wchar_t>(runtime::worker_thread_name[i]);
  }
  // The loop stops before copying the terminator, so i is the name's length here.
  name[i] = L'\0';
  return static_cast<std::uint32_t>(testing::threads_described_as(name));
}

namespace {

napi_value pool_thread_count(napi_env env, napi_callback_info) {
  napi_value result = nullptr;
  SIZEWALK_TEST_CHECK(
      napi_create_uint32(env, test_support::pool_threads(), &result));
  return result;
}

struct windows_test_exports {
  windows_test_exports() {
    // Runs as a static initialiser when the addon is loaded.
    register_export("poolThreadCount", [](napi_env env) {
      return create_function(env, "poolThreadCount", pool_thread_count,
                             "Failed to create a test function");
    });
  }
} const installer;

}  // namespace
}  // namespace sizewalk::addon
