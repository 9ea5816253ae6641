// Test-only stand-ins for what the addon takes from outside: every Node-API
// function it calls, and getenv. The test addon is linked with
// --wrap=<function> for each of them (CMakeLists.txt), so the addon's objects
// call __wrap_<function> here, which calls the real one through
// __real_<function> unless a test has asked for something else. The shipped
// addon is linked without them.
//
// Faults: injectFault(function, nth, status, name, after) makes the nth call
// of `function` from now on (counted on every thread; only calls whose name
// argument is `name`, when one is given) return `status`. The call is
// refused, doing nothing, unless `after` is true: then the host does the work
// first and reports the failure afterwards, for releases that a test must not
// leak. One fault at a time; it fires once. faultFired() tells whether it
// fired and clears it. The addon's own try_submit_task (runtime_slot.h),
// which queues a folderSize walk's tasks, is wrapped too: a fault on
// "try_submit_task" makes it throw std::runtime_error instead. deferredsLeft()
// tells how many deferreds the host made and has not freed (by settling
// them).
//
// Registration hold: Node loads addons under one process-wide lock held
// through the module's entry, so through Node a second registration never
// overlaps the first. A copy of this addon placed in the directory that
// SIZEWALK_TEST_HOLD_POOL_START names is a separate instance with its own
// state; its first read of the worker-count variable (as it creates its pool,
// inside its first registration) writes <dir>/held, waits for <dir>/loading
// and then a little longer, while another environment enters the copy's
// entry through registerModule(path), as a host without that lock would.
// registrationProbe() tells what threads other than the main thread did in
// this instance, during the hold and in all.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "addon/export_registry.h"
#include "addon/host_call.h"
#include "addon/js_error.h"
#include "runtime/background_runtime.h"
#include "runtime/worker_count.h"
#include "test_support.h"

// The C library's own getenv: this file's calls are wrapped too.
extern "C" char* __real_getenv(const char* name);

namespace sizewalk::addon {
namespace {

struct fault {
  std::string function;
  std::string name;  // empty: any call counts
  std::uint32_t nth = 1;
  napi_status status = napi_generic_failure;
  bool after = false;
};

struct fault_state {
  std::mutex lock;
  std::optional<fault> armed;
  std::uint32_t seen = 0;  // matching calls since arming
  bool fired = false;
};

fault_state& faults() {
  static auto* const state = new fault_state;  // wrapped calls run at exit
  return *state;
}

// Fast path: no lock on the calls made while nothing is armed.
std::atomic<bool> any_armed{false};

// Deferreds the host made and has not freed: each is freed only by settling
// it.
std::atomic<std::int32_t> deferreds_left{0};

napi_status count_deferreds(napi_status status, std::int32_t change) {
  if (status == napi_ok) deferreds_left.fetch_add(change);
  return status;
}

// The status to return in place of this call's, and whether the host must
// still do the work; nothing when the call is to go through.
struct injection {
  napi_status status;
  bool after;
};

std::optional<injection> take_injection(std::string_view function,
                                        std::string_view name) {
  if (!any_armed.load()) return std::nullopt;
  fault_state& state = faults();
  const std::lock_guard guard(state.lock);
  if (!state.armed || state.armed->function != function) return std::nullopt;
  if (!state.armed->name.empty() && state.armed->name != name) {
    return std::nullopt;
  }
  if (++state.seen != state.armed->nth) return std::nullopt;
  const injection chosen{state.armed->status, state.armed->after};
  state.armed.reset();
  state.fired = true;
  any_armed.store(false);
  return chosen;
}

template <typename Real>
napi_status through(std::string_view function, std::string_view name,
                    Real real) {
  if (const auto chosen = take_injection(function, name)) {
    if (chosen->after) (void)real();
    return chosen->status;
  }
  return real();
}

std::string_view name_of(const char* utf8name,
                         std::size_t length = NAPI_AUTO_LENGTH) {
  if (utf8name == nullptr) return {};
  return length == NAPI_AUTO_LENGTH ? std::string_view(utf8name)
                                    : std::string_view(utf8name, length);
}

// Counts of napi_create_function calls (one per export and environment in a
// registration) made by threads other than the main thread, in all and during
// the registration hold.
std::atomic<std::uint32_t> other_thread_creates{0};
std::atomic<std::uint32_t> other_thread_creates_in_hold{0};
std::atomic<bool> holding{false};
std::atomic<bool> hold_saw_loading{false};

bool on_main_thread() {
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

void note_create_function() {
  if (on_main_thread()) return;
  other_thread_creates.fetch_add(1);
  if (holding.load()) other_thread_creates_in_hold.fetch_add(1);
}

// Whether this instance of the addon is a copy in `dir`.
bool loaded_from(std::string_view dir) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&on_main_thread), &info) == 0 ||
      info.dli_fname == nullptr) {
    return false;
  }
  const std::string_view file(info.dli_fname);
  return file.size() > dir.size() && file.starts_with(dir) &&
         file[dir.size()] == '/';
}

bool exists(const std::string& file) {
  return ::access(file.c_str(), F_OK) == 0;
}

// The registration hold (see the top of this file): runs at the copy's first
// read of the worker-count variable, as it creates its pool.
void hold_pool_start() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* dir = __real_getenv("SIZEWALK_TEST_HOLD_POOL_START");
    if (dir == nullptr || !loaded_from(dir)) return;
    const std::string held = std::string(dir) + "/held";
    const std::string loading = std::string(dir) + "/loading";
    holding.store(true);
    if (const int fd =
            ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        fd >= 0) {
      ::close(fd);
    }
    using namespace std::chrono_literals;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!exists(loading) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    hold_saw_loading.store(exists(loading));
    // The other environment is about to enter the entry: time for it to get
    // as far as it can.
    std::this_thread::sleep_for(300ms);
    holding.store(false);
  });
}

}  // namespace
}  // namespace sizewalk::addon

using sizewalk::addon::name_of;
using sizewalk::addon::through;

extern "C" {

char* __wrap_getenv(const char* name) {
  if (name != nullptr &&
      std::string_view(name) == sizewalk::runtime::worker_count_variable) {
    sizewalk::addon::hold_pool_start();
  }
  return __real_getenv(name);
}

napi_status __real_napi_create_function(napi_env, const char*, size_t,
                                        napi_callback, void*, napi_value*);
napi_status __wrap_napi_create_function(napi_env env, const char* utf8name,
                                        size_t length, napi_callback cb,
                                        void* data, napi_value* result) {
  sizewalk::addon::note_create_function();
  return through("napi_create_function", name_of(utf8name, length), [&] {
    return __real_napi_create_function(env, utf8name, length, cb, data, result);
  });
}

napi_status __real_napi_set_named_property(napi_env, napi_value, const char*,
                                           napi_value);
napi_status __wrap_napi_set_named_property(napi_env env, napi_value object,
                                           const char* utf8name,
                                           napi_value value) {
  return through("napi_set_named_property", name_of(utf8name), [&] {
    return __real_napi_set_named_property(env, object, utf8name, value);
  });
}

napi_status __real_napi_get_named_property(napi_env, napi_value, const char*,
                                           napi_value*);
napi_status __wrap_napi_get_named_property(napi_env env, napi_value object,
                                           const char* utf8name,
                                           napi_value* result) {
  return through("napi_get_named_property", name_of(utf8name), [&] {
    return __real_napi_get_named_property(env, object, utf8name, result);
  });
}

napi_status __real_napi_create_string_utf8(napi_env, const char*, size_t,
                                           napi_value*);
napi_status __wrap_napi_create_string_utf8(napi_env env, const char* str,
                                           size_t length, napi_value* result) {
  return through("napi_create_string_utf8", {}, [&] {
    return __real_napi_create_string_utf8(env, str, length, result);
  });
}

napi_status __real_napi_get_cb_info(napi_env, napi_callback_info, size_t*,
                                    napi_value*, napi_value*, void**);
napi_status __wrap_napi_get_cb_info(napi_env env, napi_callback_info info,
                                    size_t* argc, napi_value* argv,
                                    napi_value* this_arg, void** data) {
  return through("napi_get_cb_info", {}, [&] {
    return __real_napi_get_cb_info(env, info, argc, argv, this_arg, data);
  });
}

napi_status __real_napi_get_value_string_utf8(napi_env, napi_value, char*,
                                              size_t, size_t*);
napi_status __wrap_napi_get_value_string_utf8(napi_env env, napi_value value,
                                              char* buf, size_t bufsize,
                                              size_t* result) {
  return through("napi_get_value_string_utf8", {}, [&] {
    return __real_napi_get_value_string_utf8(env, value, buf, bufsize, result);
  });
}

napi_status __real_napi_typeof(napi_env, napi_value, napi_valuetype*);
napi_status __wrap_napi_typeof(napi_env env, napi_value value,
                               napi_valuetype* result) {
  return through("napi_typeof", {},
                 [&] { return __real_napi_typeof(env, value, result); });
}

napi_status __real_napi_coerce_to_string(napi_env, napi_value, napi_value*);
napi_status __wrap_napi_coerce_to_string(napi_env env, napi_value value,
                                         napi_value* result) {
  return through("napi_coerce_to_string", {}, [&] {
    return __real_napi_coerce_to_string(env, value, result);
  });
}

napi_status __real_napi_coerce_to_object(napi_env, napi_value, napi_value*);
napi_status __wrap_napi_coerce_to_object(napi_env env, napi_value value,
                                         napi_value* result) {
  return through("napi_coerce_to_object", {}, [&] {
    return __real_napi_coerce_to_object(env, value, result);
  });
}

napi_status __real_napi_get_global(napi_env, napi_value*);
napi_status __wrap_napi_get_global(napi_env env, napi_value* result) {
  return through("napi_get_global", {},
                 [&] { return __real_napi_get_global(env, result); });
}

napi_status __real_napi_get_undefined(napi_env, napi_value*);
napi_status __wrap_napi_get_undefined(napi_env env, napi_value* result) {
  return through("napi_get_undefined", {},
                 [&] { return __real_napi_get_undefined(env, result); });
}

napi_status __real_napi_call_function(napi_env, napi_value, napi_value, size_t,
                                      const napi_value*, napi_value*);
napi_status __wrap_napi_call_function(napi_env env, napi_value recv,
                                      napi_value func, size_t argc,
                                      const napi_value* argv,
                                      napi_value* result) {
  return through("napi_call_function", {}, [&] {
    return __real_napi_call_function(env, recv, func, argc, argv, result);
  });
}

napi_status __real_napi_create_promise(napi_env, napi_deferred*, napi_value*);
napi_status __wrap_napi_create_promise(napi_env env, napi_deferred* deferred,
                                       napi_value* promise) {
  return through("napi_create_promise", {}, [&] {
    return sizewalk::addon::count_deferreds(
        __real_napi_create_promise(env, deferred, promise), 1);
  });
}

napi_status __real_napi_resolve_deferred(napi_env, napi_deferred, napi_value);
napi_status __wrap_napi_resolve_deferred(napi_env env, napi_deferred deferred,
                                         napi_value resolution) {
  return through("napi_resolve_deferred", {}, [&] {
    return sizewalk::addon::count_deferreds(
        __real_napi_resolve_deferred(env, deferred, resolution), -1);
  });
}

napi_status __real_napi_reject_deferred(napi_env, napi_deferred, napi_value);
napi_status __wrap_napi_reject_deferred(napi_env env, napi_deferred deferred,
                                        napi_value rejection) {
  return through("napi_reject_deferred", {}, [&] {
    return sizewalk::addon::count_deferreds(
        __real_napi_reject_deferred(env, deferred, rejection), -1);
  });
}

napi_status __real_napi_create_threadsafe_function(
    napi_env, napi_value, napi_value, napi_value, size_t, size_t, void*,
    napi_finalize, void*, napi_threadsafe_function_call_js,
    napi_threadsafe_function*);
napi_status __wrap_napi_create_threadsafe_function(
    napi_env env, napi_value func, napi_value async_resource,
    napi_value async_resource_name, size_t max_queue_size,
    size_t initial_thread_count, void* thread_finalize_data,
    napi_finalize thread_finalize_cb, void* context,
    napi_threadsafe_function_call_js call_js_cb,
    napi_threadsafe_function* result) {
  return through("napi_create_threadsafe_function", {}, [&] {
    return __real_napi_create_threadsafe_function(
        env, func, async_resource, async_resource_name, max_queue_size,
        initial_thread_count, thread_finalize_data, thread_finalize_cb, context,
        call_js_cb, result);
  });
}

napi_status __real_napi_call_threadsafe_function(
    napi_threadsafe_function, void*, napi_threadsafe_function_call_mode);
napi_status __wrap_napi_call_threadsafe_function(
    napi_threadsafe_function func, void* data,
    napi_threadsafe_function_call_mode is_blocking) {
  return through("napi_call_threadsafe_function", {}, [&] {
    return __real_napi_call_threadsafe_function(func, data, is_blocking);
  });
}

napi_status __real_napi_release_threadsafe_function(
    napi_threadsafe_function, napi_threadsafe_function_release_mode);
napi_status __wrap_napi_release_threadsafe_function(
    napi_threadsafe_function func, napi_threadsafe_function_release_mode mode) {
  return through("napi_release_threadsafe_function", {}, [&] {
    return __real_napi_release_threadsafe_function(func, mode);
  });
}

napi_status __real_napi_create_bigint_uint64(napi_env, uint64_t, napi_value*);
napi_status __wrap_napi_create_bigint_uint64(napi_env env, uint64_t value,
                                             napi_value* result) {
  return through("napi_create_bigint_uint64", {}, [&] {
    return __real_napi_create_bigint_uint64(env, value, result);
  });
}

napi_status __real_napi_create_error(napi_env, napi_value, napi_value,
                                     napi_value*);
napi_status __wrap_napi_create_error(napi_env env, napi_value code,
                                     napi_value msg, napi_value* result) {
  return through("napi_create_error", {}, [&] {
    return __real_napi_create_error(env, code, msg, result);
  });
}

napi_status __real_napi_is_error(napi_env, napi_value, bool*);
napi_status __wrap_napi_is_error(napi_env env, napi_value value, bool* result) {
  return through("napi_is_error", {},
                 [&] { return __real_napi_is_error(env, value, result); });
}

napi_status __real_napi_throw(napi_env, napi_value);
napi_status __wrap_napi_throw(napi_env env, napi_value error) {
  return through("napi_throw", {},
                 [&] { return __real_napi_throw(env, error); });
}

napi_status __real_napi_is_exception_pending(napi_env, bool*);
napi_status __wrap_napi_is_exception_pending(napi_env env, bool* result) {
  return through("napi_is_exception_pending", {},
                 [&] { return __real_napi_is_exception_pending(env, result); });
}

napi_status __real_napi_get_and_clear_last_exception(napi_env, napi_value*);
napi_status __wrap_napi_get_and_clear_last_exception(napi_env env,
                                                     napi_value* result) {
  return through("napi_get_and_clear_last_exception", {}, [&] {
    return __real_napi_get_and_clear_last_exception(env, result);
  });
}

napi_status __real_napi_create_reference(napi_env, napi_value, uint32_t,
                                         napi_ref*);
napi_status __wrap_napi_create_reference(napi_env env, napi_value value,
                                         uint32_t initial_refcount,
                                         napi_ref* result) {
  return through("napi_create_reference", {}, [&] {
    return __real_napi_create_reference(env, value, initial_refcount, result);
  });
}

napi_status __real_napi_get_reference_value(napi_env, napi_ref, napi_value*);
napi_status __wrap_napi_get_reference_value(napi_env env, napi_ref ref,
                                            napi_value* result) {
  return through("napi_get_reference_value", {}, [&] {
    return __real_napi_get_reference_value(env, ref, result);
  });
}

napi_status __real_napi_reference_unref(napi_env, napi_ref, uint32_t*);
napi_status __wrap_napi_reference_unref(napi_env env, napi_ref ref,
                                        uint32_t* result) {
  return through("napi_reference_unref", {},
                 [&] { return __real_napi_reference_unref(env, ref, result); });
}

napi_status __real_napi_delete_reference(node_api_basic_env, napi_ref);
napi_status __wrap_napi_delete_reference(node_api_basic_env env, napi_ref ref) {
  return through("napi_delete_reference", {},
                 [&] { return __real_napi_delete_reference(env, ref); });
}

}  // extern "C"

// try_submit_task by its mangled name (SIZEWALK_TRY_SUBMIT_TASK, from
// CMakeLists.txt), which the link wraps.
namespace sizewalk::addon {
bool real_try_submit_task(runtime::task work) __asm__(
    "__real_" SIZEWALK_TRY_SUBMIT_TASK);
bool wrapped_try_submit_task(runtime::task work) __asm__(
    "__wrap_" SIZEWALK_TRY_SUBMIT_TASK);

bool wrapped_try_submit_task(runtime::task work) {
  if (take_injection("try_submit_task", {})) {
    throw std::runtime_error("injected failure to queue a task");
  }
  return real_try_submit_task(std::move(work));
}
}  // namespace sizewalk::addon

namespace sizewalk::addon {
namespace {

using namespace test_support;

// The scaffolding's own host calls go through the stand-ins too: they are
// made before a fault is armed or after it is cleared, so they never count.

// injectFault(function, nth, status, name, after).
napi_value inject_fault(napi_env env, napi_callback_info info) {
  {
    fault_state& state = faults();
    const std::lock_guard guard(state.lock);
    state.armed.reset();  // a fault left armed must not count these calls
    any_armed.store(false);
  }
  fault wanted;
  wanted.function = text(env, arg(env, info, 0));
  wanted.nth = number(env, arg(env, info, 1));
  wanted.status = static_cast<napi_status>(number(env, arg(env, info, 2)));
  if (type_of(env, arg(env, info, 3)) == napi_string) {
    wanted.name = text(env, arg(env, info, 3));
  }
  if (type_of(env, arg(env, info, 4)) == napi_boolean) {
    SIZEWALK_TEST_CHECK(
        napi_get_value_bool(env, arg(env, info, 4), &wanted.after));
  }
  const napi_value result = undefined(env);
  // Armed last, so none of the calls above counts.
  fault_state& state = faults();
  const std::lock_guard guard(state.lock);
  state.armed = std::move(wanted);
  state.seen = 0;
  state.fired = false;
  any_armed.store(true);
  return result;
}

// faultFired(): whether the armed fault fired; clears it.
napi_value fault_fired(napi_env env, napi_callback_info) {
  bool fired = false;
  {
    fault_state& state = faults();
    const std::lock_guard guard(state.lock);
    fired = state.fired;
    state.armed.reset();
    state.fired = false;
    any_armed.store(false);
  }
  return boolean(env, fired);
}

// registrationProbe(): { sawLoading, duringHold, otherThreads }: whether the
// hold saw the other environment begin, and its napi_create_function calls
// in this instance during the hold and in all.
napi_value registration_probe(napi_env env, napi_callback_info) {
  napi_value probe = nullptr;
  napi_value during = nullptr;
  napi_value others = nullptr;
  SIZEWALK_TEST_CHECK(napi_create_object(env, &probe));
  SIZEWALK_TEST_CHECK(
      napi_create_uint32(env, other_thread_creates_in_hold.load(), &during));
  SIZEWALK_TEST_CHECK(
      napi_create_uint32(env, other_thread_creates.load(), &others));
  SIZEWALK_TEST_CHECK(napi_set_named_property(
      env, probe, "sawLoading", boolean(env, hold_saw_loading.load())));
  SIZEWALK_TEST_CHECK(
      napi_set_named_property(env, probe, "duringHold", during));
  SIZEWALK_TEST_CHECK(
      napi_set_named_property(env, probe, "otherThreads", others));
  return probe;
}

// deferredsLeft(): the deferreds made and not settled so far, in the whole
// process.
napi_value deferreds_left_export(napi_env env, napi_callback_info) {
  napi_value result = nullptr;
  SIZEWALK_TEST_CHECK(napi_create_int32(env, deferreds_left.load(), &result));
  return result;
}

// registerModule(path): calls the entry of the addon at `path`, which this
// process has already loaded, with this environment and a new exports
// object, and returns what the entry returns. Aborts when `path` is not
// loaded: the hold test must not load it here by accident.
napi_value register_module(napi_env env, napi_callback_info info) {
  const std::string path = text(env, arg(env, info, 0));
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr)
    harness_failure("registerModule: " + path + " is not loaded");
  using entry_point = napi_value (*)(napi_env, napi_value);
  const auto entry =
      reinterpret_cast<entry_point>(::dlsym(handle, "napi_register_module_v1"));
  if (entry == nullptr) harness_failure("registerModule: no entry in " + path);
  napi_value exports = nullptr;
  SIZEWALK_TEST_CHECK(napi_create_object(env, &exports));
  return entry(env, exports);  // the handle stays open: the addon is nodelete
}

struct seam_exports {
  seam_exports() {
    register_export("injectFault", make_function<inject_fault>);
    register_export("faultFired", make_function<fault_fired>);
    register_export("registrationProbe", make_function<registration_probe>);
    register_export("registerModule", make_function<register_module>);
    register_export("deferredsLeft", make_function<deferreds_left_export>);
  }
} const installer;

}  // namespace
}  // namespace sizewalk::addon
