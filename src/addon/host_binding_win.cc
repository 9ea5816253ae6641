// Windows binding of the Node-API functions: a table of host functions found
// by name, each napi_* function of the module a forwarder through its entry.
// The list below is every Node-API function that src/addon calls; one that is
// called but missing here fails the link.
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "addon/host_binding.h"
#include "addon/host_call.h"
#include "common/write_all.h"

// The one list that the indices, the names, the table and the binding below are all expanded from,
// so that they cannot drift apart. A new function needs a row here and a SIZEWALK_FORWARD at the
// end of the file: with the row alone, calls to it have no definition to link to, and with the
// forwarder alone, the file does not compile, as the table has no member of that name. The rows
// may stand in any order.
#define SIZEWALK_HOST_FUNCTIONS(X)     \
  X(napi_add_env_cleanup_hook)         \
  X(napi_call_function)                \
  X(napi_call_threadsafe_function)     \
  X(napi_close_handle_scope)           \
  X(napi_coerce_to_object)             \
  X(napi_coerce_to_string)             \
  X(napi_create_array_with_length)     \
  X(napi_create_bigint_uint64)         \
  X(napi_create_buffer_copy)           \
  X(napi_create_double)                \
  X(napi_create_external_buffer)       \
  X(napi_create_error)                 \
  X(napi_create_function)              \
  X(napi_create_object)                \
  X(napi_create_promise)               \
  X(napi_create_reference)             \
  X(napi_create_string_utf8)           \
  X(napi_create_threadsafe_function)   \
  X(napi_define_properties)            \
  X(napi_delete_reference)             \
  X(napi_get_and_clear_last_exception) \
  X(napi_get_boolean)                  \
  X(napi_get_cb_info)                  \
  X(napi_get_global)                   \
  X(napi_get_instance_data)            \
  X(napi_get_named_property)           \
  X(napi_get_reference_value)          \
  X(napi_get_typedarray_info)          \
  X(napi_get_undefined)                \
  X(napi_get_value_bigint_uint64)      \
  X(napi_get_value_string_utf8)        \
  X(napi_get_value_uint32)             \
  X(napi_is_error)                     \
  X(napi_is_exception_pending)         \
  X(napi_is_typedarray)                \
  X(napi_open_handle_scope)            \
  X(napi_reference_unref)              \
  X(napi_reject_deferred)              \
  X(napi_release_threadsafe_function)  \
  X(napi_resolve_deferred)             \
  X(napi_set_element)                  \
  X(napi_set_instance_data)            \
  X(napi_set_named_property)           \
  X(napi_throw)                        \
  X(napi_typeof)                       \
  X(napi_unref_threadsafe_function)    \
  X(napi_unwrap)                       \
  X(napi_wrap)

// True once ExitProcess has begun; ntdll exports it, mingw-w64 declares it
// nowhere.
extern "C" __declspec(dllimport) BOOLEAN NTAPI RtlDllShutdownInProgress();

namespace sizewalk::addon {
namespace {

// Each function's position in the list, from 0: napi_add_env_cleanup_hook_index is 0 and
// napi_call_function_index is 1. It serves as the template argument that tells one fallback from
// another, and as the index into host_function_names.
enum host_function_index : std::size_t {
// The suffix matters: an enumerator named just napi_wrap would hide the global function of that
// name within this namespace.
#define SIZEWALK_INDEX(name) name##_index,
  SIZEWALK_HOST_FUNCTIONS(SIZEWALK_INDEX)
#undef SIZEWALK_INDEX
};

// Expanded from the same list as the indices, so host_function_names[napi_wrap_index] is
// "napi_wrap". Do not add, drop or sort entries here by hand: a fallback would then report the
// wrong function.
constexpr const char* host_function_names[] = {
#define SIZEWALK_NAME(name) #name,
    SIZEWALK_HOST_FUNCTIONS(SIZEWALK_NAME)
#undef SIZEWALK_NAME
};

// Stands in for a function the host lacks: one line per call, and napi_ok.
template <std::size_t index, typename Function>
struct fallback;

// Takes the parameter list out of the function's pointer type, so that `call` has exactly the
// signature and calling convention of the function it stands in for and its address fits the same
// table entry. A listed function that returned something other than napi_status would match only
// the undefined primary template and fail to compile.
template <std::size_t index, typename... Args>
struct fallback<index, napi_status(NAPI_CDECL*)(Args...)> {
  // The parameters are unnamed because none is used. That includes the result pointers: after this
  // napi_ok the caller's result variable still holds what it held before the call, so what a call
  // site initialises it to matters on a host that lacks the function.
  static napi_status NAPI_CDECL call(Args...) {
    // The name comes from `index`, fixed at compile time: the fallback for napi_throw writes
    // "Node-API symbol napi_throw has not been loaded". The line is put together first and then
    // handed over in one write_all call, with its line break.
    std::string line = "Node-API symbol ";
    line += host_function_names[index];
    line += " has not been loaded\n";
    (void)write_all(standard_error, line);
    return napi_ok;
  }
};

// The table. Entries are rewritten at every registration, while other
// threads may call through them, hence atomics; a registration stores the
// same address again unless the host changed.
struct host_table {
// Each member bears its function's own name, so the forwarders can write table.napi_throw. Inside
// the struct that name means the member, hence the `::` in decltype, which reaches the global
// function declared by the Node-API header. The initial value is the address of a static function,
// a constant expression, as the constinit on the table requires.
#define SIZEWALK_ENTRY(name)           \
  std::atomic<decltype(&::name)> name{ \
      &fallback<name##_index, decltype(&::name)>::call};
  // Entries are reached by member name and not by position, so this struct, unlike the names
  // above, does not depend on the order of the list.
  SIZEWALK_HOST_FUNCTIONS(SIZEWALK_ENTRY)
#undef SIZEWALK_ENTRY
};

// Constant-initialised, so calls made before the first registration (there
// are none by design) would still reach the fallbacks. Never destroyed:
// detached workers call through it until the process ends.
constinit host_table table;

// `Function` is deduced from both the entry and `missing`, so a fallback of another signature does
// not compile. The type of what the host exports cannot be checked that way: the lookup is by name
// alone, and the header's signature is taken for it.
template <typename Function>
void bind_entry(std::atomic<Function>& entry, HMODULE host, const char* name,
                Function missing) noexcept {
  // Without a host module there is nothing to search, and the entry gets its fallback just as it
  // does when the name is not found.
  const FARPROC found =
      host == nullptr ? nullptr : ::GetProcAddress(host, name);
  // One store of the final address: a thread calling through the entry meanwhile gets either the
  // old function or the new one, never null. An entry that an earlier registration had bound goes
  // back to the fallback if the name is not found this time. The cast goes through void (*)(), the
  // generic function type that GCC and Clang let pass without a function cast warning.
  entry.store(found == nullptr ? missing
                               : reinterpret_cast<Function>(
                                     reinterpret_cast<void (*)()>(found)),
              std::memory_order_release);
}

// The forwarders' way to read an entry. They call it anew each time and keep no copy, so a new
// binding takes effect with the next call.
template <typename Function>
Function bound(const std::atomic<Function>& entry) noexcept {
  // Pairs with the release store in bind_entry.
  return entry.load(std::memory_order_acquire);
}

}  // namespace

// Binds first, then pins. The entries are stored one by one, not as a whole, so during a new
// registration another thread may find some of them new and others old; each is callable at every
// moment. The pin finds the module by an address inside it, that of this very function, so it
// works under whatever file name the module was loaded. Pinning again at a later registration
// changes nothing, and `self` is only there because the call needs somewhere to put the handle.
void bind_to_host() noexcept {
  // A null name means the executable that started the process, not this module. The call adds no
  // reference to it, so there is no handle to release.
  const HMODULE host = ::GetModuleHandleW(nullptr);
// For napi_wrap this becomes bind_entry(table.napi_wrap, host, "napi_wrap", ...) with the fallback
// of napi_wrap_index: the entry, the name looked up and the fallback all come from the same row.
#define SIZEWALK_BIND(name)           \
  bind_entry(table.name, host, #name, \
             &fallback<name##_index, decltype(&::name)>::call);
  SIZEWALK_HOST_FUNCTIONS(SIZEWALK_BIND)
#undef SIZEWALK_BIND

  HMODULE self = nullptr;
  (void)::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
      reinterpret_cast<LPCWSTR>(&bind_to_host), &self);
}

// Asks the system directly and reads nothing of the table, so the answer does not depend on
// bind_to_host having run. The BOOLEAN converts to bool, nonzero being true.
bool other_threads_ended() noexcept { return ::RtlDllShutdownInProgress(); }

}  // namespace sizewalk::addon

// The forwarders: the module's definitions of the host's functions, with the
// header's signatures, so every call site in src/addon stays a plain call.
#define SIZEWALK_FORWARD(name, parameters, arguments)                         \
  extern "C" napi_status NAPI_CDECL name parameters {                         \
    return ::sizewalk::addon::bound(::sizewalk::addon::table.name) arguments; \
  }

// A call such as napi_throw(env, error) in src/addon lands in the forwarder, which loads
// table.napi_throw and passes the arguments on; the status comes back unchanged. The parameters
// must repeat the header's exactly, since a C function cannot be declared with two different
// lists. The arguments are written out separately and must keep the parameters' order: the
// compiler does not notice two of the same type swapped, such as recv and func of
// napi_call_function. The order of the forwarders among themselves is free.
SIZEWALK_FORWARD(napi_add_env_cleanup_hook,
                 (node_api_basic_env env, napi_cleanup_hook fun, void* arg),
                 (env, fun, arg))
SIZEWALK_FORWARD(napi_call_function,
                 (napi_env env, napi_value recv, napi_value func, size_t argc,
                  const napi_value* argv, napi_value* result),
                 (env, recv, func, argc, argv, result))
SIZEWALK_FORWARD(napi_call_threadsafe_function,
                 (napi_threadsafe_function func, void* data,
                  napi_threadsafe_function_call_mode is_blocking),
                 (func, data, is_blocking))
SIZEWALK_FORWARD(napi_close_handle_scope,
                 (napi_env env, napi_handle_scope scope), (env, scope))
SIZEWALK_FORWARD(napi_coerce_to_object,
                 (napi_env env, napi_value value, napi_value* result),
                 (env, value, result))
SIZEWALK_FORWARD(napi_coerce_to_string,
                 (napi_env env, napi_value value, napi_value* result),
                 (env, value, result))
SIZEWALK_FORWARD(napi_create_array_with_length,
                 (napi_env env, size_t length, napi_value* result),
                 (env, length, result))
SIZEWALK_FORWARD(napi_create_bigint_uint64,
                 (napi_env env, uint64_t value, napi_value* result),
                 (env, value, result))
SIZEWALK_FORWARD(napi_create_buffer_copy,
                 (napi_env env, size_t length, const void* data,
                  void** result_data, napi_value* result),
                 (env, length, data, result_data, result))
SIZEWALK_FORWARD(napi_create_external_buffer,
                 (napi_env env, size_t length, void* data,
                  node_api_basic_finalize finalize_cb, void* finalize_hint,
                  napi_value* result),
                 (env, length, data, finalize_cb, finalize_hint, result))
SIZEWALK_FORWARD(napi_create_double,
                 (napi_env env, double value, napi_value* result),
                 (env, value, result))
SIZEWALK_FORWARD(napi_create_error,
                 (napi_env env, napi_value code, napi_value msg,
                  napi_value* result),
                 (env, code, msg, result))
SIZEWALK_FORWARD(napi_create_function,
                 (napi_env env, const char* utf8name, size_t length,
                  napi_callback cb, void* data, napi_value* result),
                 (env, utf8name, length, cb, data, result))
SIZEWALK_FORWARD(napi_create_object, (napi_env env, napi_value* result),
                 (env, result))
SIZEWALK_FORWARD(napi_create_promise,
                 (napi_env env, napi_deferred* deferred, napi_value* promise),
                 (env, deferred, promise))
SIZEWALK_FORWARD(napi_create_reference,
                 (napi_env env, napi_value value, uint32_t initial_refcount,
                  napi_ref* result),
                 (env, value, initial_refcount, result))
SIZEWALK_FORWARD(napi_create_string_utf8,
                 (napi_env env, const char* str, size_t length,
                  napi_value* result),
                 (env, str, length, result))
SIZEWALK_FORWARD(napi_create_threadsafe_function,
                 (napi_env env, napi_value func, napi_value async_resource,
                  napi_value async_resource_name, size_t max_queue_size,
                  size_t initial_thread_count, void* thread_finalize_data,
                  napi_finalize thread_finalize_cb, void* context,
                  napi_threadsafe_function_call_js call_js_cb,
                  napi_threadsafe_function* result),
                 (env, func, async_resource, async_resource_name,
                  max_queue_size, initial_thread_count, thread_finalize_data,
                  thread_finalize_cb, context, call_js_cb, result))
SIZEWALK_FORWARD(napi_define_properties,
                 (napi_env env, napi_value object, size_t property_count,
                  const napi_property_descriptor* properties),
                 (env, object, property_count, properties))
SIZEWALK_FORWARD(napi_delete_reference, (node_api_basic_env env, napi_ref ref),
                 (env, ref))
SIZEWALK_FORWARD(napi_get_and_clear_last_exception,
                 (napi_env env, napi_value* result), (env, result))
SIZEWALK_FORWARD(napi_get_boolean,
                 (napi_env env, bool value, napi_value* result),
                 (env, value, result))
SIZEWALK_FORWARD(napi_get_cb_info,
                 (napi_env env, napi_callback_info cbinfo, size_t* argc,
                  napi_value* argv, napi_value* this_arg, void** data),
                 (env, cbinfo, argc, argv, this_arg, data))
SIZEWALK_FORWARD(napi_get_global, (napi_env env, napi_value* result),
                 (env, result))
SIZEWALK_FORWARD(napi_get_instance_data, (node_api_basic_env env, void** data),
                 (env, data))
SIZEWALK_FORWARD(napi_get_named_property,
                 (napi_env env, napi_value object, const char* utf8name,
                  napi_value* result),
                 (env, object, utf8name, result))
SIZEWALK_FORWARD(napi_get_reference_value,
                 (napi_env env, napi_ref ref, napi_value* result),
                 (env, ref, result))
SIZEWALK_FORWARD(napi_get_typedarray_info,
                 (napi_env env, napi_value typedarray,
                  napi_typedarray_type* type, size_t* length, void** data,
                  napi_value* arraybuffer, size_t* byte_offset),
                 (env, typedarray, type, length, data, arraybuffer,
                  byte_offset))
SIZEWALK_FORWARD(napi_get_undefined, (napi_env env, napi_value* result),
                 (env, result))
SIZEWALK_FORWARD(napi_get_value_bigint_uint64,
                 (napi_env env, napi_value value, uint64_t* result,
                  bool* lossless),
                 (env, value, result, lossless))
SIZEWALK_FORWARD(napi_get_value_string_utf8,
                 (napi_env env, napi_value value, char* buf, size_t bufsize,
                  size_t* result),
                 (env, value, buf, bufsize, result))
SIZEWALK_FORWARD(napi_get_value_uint32,
                 (napi_env env, napi_value value, uint32_t* result),
                 (env, value, result))
SIZEWALK_FORWARD(napi_is_error, (napi_env env, napi_value value, bool* result),
                 (env, value, result))
SIZEWALK_FORWARD(napi_is_exception_pending, (napi_env env, bool* result),
                 (env, result))
SIZEWALK_FORWARD(napi_is_typedarray,
                 (napi_env env, napi_value value, bool* result),
                 (env, value, result))
SIZEWALK_FORWARD(napi_open_handle_scope,
                 (napi_env env, napi_handle_scope* result), (env, result))
SIZEWALK_FORWARD(napi_reference_unref,
                 (napi_env env, napi_ref ref, uint32_t* result),
                 (env, ref, result))
SIZEWALK_FORWARD(napi_reject_deferred,
                 (napi_env env, napi_deferred deferred, napi_value rejection),
                 (env, deferred, rejection))
SIZEWALK_FORWARD(napi_release_threadsafe_function,
                 (napi_threadsafe_function func,
                  napi_threadsafe_function_release_mode mode),
                 (func, mode))
SIZEWALK_FORWARD(napi_unref_threadsafe_function,
                 (node_api_basic_env env, napi_threadsafe_function func),
                 (env, func))
SIZEWALK_FORWARD(napi_resolve_deferred,
                 (napi_env env, napi_deferred deferred, napi_value resolution),
                 (env, deferred, resolution))
SIZEWALK_FORWARD(napi_set_element,
                 (napi_env env, napi_value object, uint32_t index,
                  napi_value value),
                 (env, object, index, value))
SIZEWALK_FORWARD(napi_set_instance_data,
                 (node_api_basic_env env, void* data, napi_finalize finalize_cb,
                  void* finalize_hint),
                 (env, data, finalize_cb, finalize_hint))
SIZEWALK_FORWARD(napi_set_named_property,
                 (napi_env env, napi_value object, const char* utf8name,
                  napi_value value),
                 (env, object, utf8name, value))
SIZEWALK_FORWARD(napi_throw, (napi_env env, napi_value error), (env, error))
SIZEWALK_FORWARD(napi_typeof,
                 (napi_env env, napi_value value, napi_valuetype* result),
                 (env, value, result))
SIZEWALK_FORWARD(napi_unwrap,
                 (napi_env env, napi_value js_object, void** result),
                 (env, js_object, result))
SIZEWALK_FORWARD(napi_wrap,
                 (napi_env env, napi_value js_object, void* native_object,
                  node_api_basic_finalize finalize_cb, void* finalize_hint,
                  napi_ref* result),
                 (env, js_object, native_object, finalize_cb, finalize_hint,
                  result))
