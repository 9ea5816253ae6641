// mallocInUse(): bytes that the C library's allocator has handed out and not
// had back, over all its arenas. A leak of our own shows here however small,
// while V8's heap, mapped apart, does not. glibc only, hence Linux only.
#include <malloc.h>

#include "addon/export_registry.h"
#include "test_support.h"

namespace sizewalk::addon {
namespace {

using namespace test_support;

// mallinfo, not mallinfo2: this addon also runs on glibc older than 2.33,
// and an int holds the few MiB in use here.
napi_value malloc_in_use(napi_env env, napi_callback_info) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const auto in_use = static_cast<unsigned>(::mallinfo().uordblks);
#pragma GCC diagnostic pop
  napi_value result = nullptr;
  SIZEWALK_TEST_CHECK(
      napi_create_double(env, static_cast<double>(in_use), &result));
  return result;
}

struct malloc_probe_export {
  malloc_probe_export() {
    register_export("mallocInUse", make_function<malloc_in_use>);
  }
} const installer;

}  // namespace
}  // namespace sizewalk::addon
