// Test-only exports that reach the internals of the Node-API layer; linked
// with the same code as the shipped addon, never part of the package.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "addon/call_bridge.h"
#include "addon/export_registry.h"
#include "addon/host_call.h"
#include "addon/js_error.h"
#include "addon/string_from_js.h"
#include "common/addon_status.h"
#include "common/write_all.h"

namespace sizewalk::addon {
namespace {

// A host call the scaffolding makes that fails ends the process, with the
// call and its status on standard error: a broken harness must never let a
// test pass. The calls under test are not checked here; their statuses are
// the business of the code under test.
void check_or_abort(napi_status status, std::string_view call) noexcept {
  if (status == napi_ok) return;
  std::string line = "sizewalk_test: ";
  line += call;
  line += " failed with status ";
  line += std::to_string(static_cast<int>(status));
  line += " (";
  line += status_name(to_status(status));
  line += ")\n";
  (void)write_all(standard_error, line);
  std::abort();
}

#define SIZEWALK_TEST_CHECK(call) check_or_abort((call), #call)

napi_value arg(napi_env env, napi_callback_info info, std::size_t index) {
  std::size_t argc = 4;
  napi_value argv[4] = {};
  SIZEWALK_TEST_CHECK(
      napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
  return index < 4 ? argv[index] : nullptr;
}

napi_value undefined(napi_env env) {
  napi_value value = nullptr;
  SIZEWALK_TEST_CHECK(napi_get_undefined(env, &value));
  return value;
}

std::string text(napi_env env, napi_value value) {
  auto read = read_utf8(env, value);
  if (!read) check_or_abort(read.error().status, "read_utf8(env, value)");
  return std::move(*read);
}

std::uint32_t number(napi_env env, napi_value value) {
  std::uint32_t n = 0;
  SIZEWALK_TEST_CHECK(napi_get_value_uint32(env, value, &n));
  return n;
}

// Calls fn() with no arguments; true when it threw, its exception then
// pending in `env`.
bool call_throws(napi_env env, napi_value fn) {
  napi_value result = nullptr;
  const napi_status s =
      napi_call_function(env, undefined(env), fn, 0, nullptr, &result);
  if (s == napi_pending_exception) return true;
  check_or_abort(s, "napi_call_function(env, undefined(env), fn, ...)");
  return false;
}

// makeError(chain): chain is [[status, reason], ...], outermost first; each
// later pair is the cause of the one before. Returns error_to_js of it.
addon_error error_of_chain(napi_env env, napi_value chain, std::uint32_t from) {
  std::uint32_t length = 0;
  SIZEWALK_TEST_CHECK(napi_get_array_length(env, chain, &length));
  napi_value pair = nullptr;
  SIZEWALK_TEST_CHECK(napi_get_element(env, chain, from, &pair));
  napi_value status = nullptr;
  napi_value reason = nullptr;
  SIZEWALK_TEST_CHECK(napi_get_element(env, pair, 0, &status));
  SIZEWALK_TEST_CHECK(napi_get_element(env, pair, 1, &reason));
  addon_error error(status_from_napi(number(env, status)), text(env, reason));
  if (from + 1 < length) error.set_cause(error_of_chain(env, chain, from + 1));
  return error;
}

napi_value make_error(napi_env env, napi_callback_info info) {
  return error_to_js(env, error_of_chain(env, arg(env, info, 0), 0));
}

// throwChain(chain): throw_error of the same error.
napi_value throw_chain(napi_env env, napi_callback_info info) {
  throw_error(env, error_of_chain(env, arg(env, info, 0), 0));
  return nullptr;
}

// Calls fn(); when it throws, captures the exception with error_from_js.
addon_error capture_call(napi_env env, napi_callback_info info) {
  if (!call_throws(env, arg(env, info, 0))) {
    return addon_error(addon_status::Ok, "function did not throw");
  }
  return error_from_js(env, take_pending_exception(env));
}

// captureAndConvert(fn): error_to_js of what fn threw.
napi_value capture_and_convert(napi_env env, napi_callback_info info) {
  return error_to_js(env, capture_call(env, info));
}

// captureAndThrow(fn): throw_error of what fn threw.
napi_value capture_and_throw(napi_env env, napi_callback_info info) {
  throw_error(env, capture_call(env, info));
  return nullptr;
}

// captureAndDrop(fn): captures and disposes without converting.
napi_value capture_and_drop(napi_env env, napi_callback_info info) {
  { addon_error dropped = capture_call(env, info); }
  return undefined(env);
}

// captureDepth(fn): how many errors the captured chain holds.
napi_value capture_depth(napi_env env, napi_callback_info info) {
  addon_error error = capture_call(env, info);
  std::uint32_t depth = 1;
  for (const addon_error* e = error.cause(); e != nullptr; e = e->cause())
    ++depth;
  napi_value result = nullptr;
  SIZEWALK_TEST_CHECK(napi_create_uint32(env, depth, &result));
  return result;
}

// stringFromJs(v): the converted text, or throws the conversion error.
napi_value string_from_js_export(napi_env env, napi_callback_info info) {
  auto converted = string_from_js(env, arg(env, info, 0));
  if (!converted) {
    throw_error(env, std::move(converted.error()));
    return nullptr;
  }
  napi_value result = nullptr;
  SIZEWALK_TEST_CHECK(napi_create_string_utf8(env, converted->data(),
                                              converted->size(), &result));
  return result;
}

// throwPending(fn?, status): calls fn (leaving its exception pending) when
// given, then throw_error with (status, "native error").
napi_value throw_pending(napi_env env, napi_callback_info info) {
  napi_value fn = arg(env, info, 0);
  napi_valuetype type = napi_undefined;
  SIZEWALK_TEST_CHECK(napi_typeof(env, fn, &type));
  if (type == napi_function) (void)call_throws(env, fn);
  throw_error(env, addon_error(status_from_napi(number(env, arg(env, info, 1))),
                               "native error"));
  return nullptr;
}

// failingCall(kind): a call whose computation ends abnormally: "constant"
// throws a string literal, anything else a formatted std::runtime_error.
napi_value failing_call(napi_env env, napi_callback_info info) {
  const bool constant = text(env, arg(env, info, 0)) == "constant";
  return start_call(env, [constant]() -> result<std::uint64_t> {
    if (constant) throw "the walk met a constant failure";
    throw std::runtime_error("formatted failure " + std::to_string(42));
  });
}

// How many sleepingCall computations have started, in the whole process.
std::atomic<std::uint32_t> sleeps_started{0};

// sleepingCall(ms): a call whose computation sleeps, then yields ms.
napi_value sleeping_call(napi_env env, napi_callback_info info) {
  const std::uint32_t ms = number(env, arg(env, info, 0));
  return start_call(env, [ms]() -> result<std::uint64_t> {
    sleeps_started.fetch_add(1);
    ::usleep(ms * 1000);
    return ms;
  });
}

// sleepsStarted(): how many sleepingCall computations have started.
napi_value sleeps_started_export(napi_env env, napi_callback_info) {
  napi_value result = nullptr;
  napi_create_uint32(env, sleeps_started.load(), &result);
  return result;
}

// mallocInUse(): bytes the C library's allocator has handed out and not
// had back, over all its arenas: a leak of our own shows here however small,
// while V8's heap, mapped apart, does not. mallinfo, not mallinfo2: this
// addon also runs on glibc older than 2.33, and an int holds the few MiB in
// use here.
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

template <napi_callback callback>
result<napi_value> make_function(napi_env env) {
  return create_function(env, "", callback, "Failed to create a test function");
}

struct test_exports {
  test_exports() {
    register_export("makeError", make_function<make_error>);
    register_export("throwChain", make_function<throw_chain>);
    register_export("captureAndConvert", make_function<capture_and_convert>);
    register_export("captureAndThrow", make_function<capture_and_throw>);
    register_export("captureAndDrop", make_function<capture_and_drop>);
    register_export("captureDepth", make_function<capture_depth>);
    register_export("stringFromJs", make_function<string_from_js_export>);
    register_export("throwPending", make_function<throw_pending>);
    register_export("failingCall", make_function<failing_call>);
    register_export("sleepingCall", make_function<sleeping_call>);
    register_export("sleepsStarted", make_function<sleeps_started_export>);
    register_export("mallocInUse", make_function<malloc_in_use>);
  }
} const installer;

}  // namespace
}  // namespace sizewalk::addon
