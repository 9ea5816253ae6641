// Test-only exports that reach the internals of the Node-API layer; linked
// with the same code as the shipped addon, never part of the package.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "addon/call_bridge.h"
#include "addon/export_registry.h"
#include "addon/host_call.h"
#include "addon/js_error.h"
#include "addon/runtime_slot.h"
#include "addon/string_from_js.h"
#include "common/write_all.h"
#include "test_support.h"

namespace sizewalk::addon {
namespace {

using namespace test_support;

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
  if (type_of(env, fn) == napi_function) (void)call_throws(env, fn);
  throw_error(env, addon_error(status_from_napi(number(env, arg(env, info, 1))),
                               "native error"));
  return nullptr;
}

// failingCall(kind): a call whose computation ends abnormally: "constant"
// throws a string literal, anything else a formatted std::runtime_error.
napi_value failing_call(napi_env env, napi_callback_info info) {
  const bool constant = text(env, arg(env, info, 0)) == "constant";
  return start_call(
      env, [constant](const std::atomic<bool>&) -> result<std::uint64_t> {
        if (constant) throw "the walk met a constant failure";
        throw std::runtime_error("formatted failure " + std::to_string(42));
      });
}

// sleepingCall computations of the whole process: how many have started and
// ended, and the order of their starts and ends ("start <ms>", "end <ms>").
std::atomic<std::uint32_t> sleeps_started{0};
std::atomic<std::uint32_t> sleeps_finished{0};
struct sleep_log {
  std::mutex lock;
  std::vector<std::string> entries;
};

// Never freed: a sleep still running at exit logs after static destructors.
sleep_log& the_sleep_log() {
  static auto* const log = new sleep_log;
  return *log;
}

void log_sleep(std::string_view what, std::uint32_t ms) {
  sleep_log& log = the_sleep_log();
  const std::lock_guard guard(log.lock);
  log.entries.push_back(std::string(what) + " " + std::to_string(ms));
}

// While held (holdSleeps() until releaseSleeps(), or 60 s), a sleepingCall
// computation that starts waits before it sleeps: a test holds the pool's
// workers for as long as it needs, whatever the machine's speed.
struct sleep_gate {
  std::mutex lock;
  std::condition_variable changed;
  bool held = false;
};

// Never freed: a held sleep may still wait at exit.
sleep_gate& the_sleep_gate() {
  static auto* const gate = new sleep_gate;
  return *gate;
}

void wait_at_sleep_gate() {
  sleep_gate& gate = the_sleep_gate();
  std::unique_lock guard(gate.lock);
  gate.changed.wait_for(guard, std::chrono::seconds(60),
                        [&] { return !gate.held; });
}

void set_sleep_gate(bool held) {
  sleep_gate& gate = the_sleep_gate();
  {
    const std::lock_guard guard(gate.lock);
    gate.held = held;
  }
  gate.changed.notify_all();
}

// sleepingCall(ms): a call whose computation sleeps, then yields ms.
napi_value sleeping_call(napi_env env, napi_callback_info info) {
  const std::uint32_t ms = number(env, arg(env, info, 0));
  return start_call(
      env, [ms](const std::atomic<bool>&) -> result<std::uint64_t> {
        log_sleep("start", ms);
        sleeps_started.fetch_add(1);
        wait_at_sleep_gate();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        log_sleep("end", ms);
        sleeps_finished.fetch_add(1);
        return ms;
      });
}

// holdSleeps() / releaseSleeps(): close and open the sleep gate.
napi_value hold_sleeps(napi_env env, napi_callback_info) {
  set_sleep_gate(true);
  return undefined(env);
}

napi_value release_sleeps(napi_env env, napi_callback_info) {
  set_sleep_gate(false);
  return undefined(env);
}

// The environments whose teardown a test watches, counted once the addon's
// own cleanup hook (which cuts the environment's calls off) has surely run:
// a host may tell a worker thread's termination before it tears the
// environment down. Two hooks per watched environment, one added before the
// addon's (while the exports are made) and one after it (by watchTeardown()),
// so that whichever order the host runs hooks in, the later of the two comes
// after the addon's.
std::atomic<std::uint32_t> teardowns_seen{0};

struct teardown_watch {
  int hooks_run = 0;  // the environment's JavaScript thread only
  bool watched = false;
};

// Frees the watch when the last of its hooks has run.
void teardown_hook(void* data) {
  auto* watch = static_cast<teardown_watch*>(data);
  if (++watch->hooks_run < (watch->watched ? 2 : 1)) return;
  if (watch->watched) teardowns_seen.fetch_add(1);
  delete watch;
}
// The same for the second hook: a host takes each function and argument
// pair once.
void late_teardown_hook(void* data) { teardown_hook(data); }

// watchTeardown(): counts this environment's teardown in teardownsSeen().
napi_value watch_teardown(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  SIZEWALK_TEST_CHECK(
      napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data));
  auto* watch = static_cast<teardown_watch*>(data);
  if (!watch->watched) {
    watch->watched = true;
    SIZEWALK_TEST_CHECK(
        napi_add_env_cleanup_hook(env, late_teardown_hook, watch));
  }
  return undefined(env);
}

// Made while the exports are made, before the addon adds its cleanup hook.
// A failure is the export's, as any other export's: the tests of faults in
// registration make these calls fail too.
result<napi_value> make_watch_teardown(napi_env env) {
  napi_value function = nullptr;
  auto watch = std::make_unique<teardown_watch>();
  SIZEWALK_RETURN_IF_ERROR(
      check_call(napi_create_function(env, "", NAPI_AUTO_LENGTH, watch_teardown,
                                      watch.get(), &function),
                 "Failed to create a test function"));
  SIZEWALK_RETURN_IF_ERROR(
      check_call(napi_add_env_cleanup_hook(env, teardown_hook, watch.get()),
                 "Failed to add a cleanup hook"));
  // The hook owns the watch now, and frees it at the teardown.
  (void)watch.release();
  return function;
}

// teardownsSeen(): how many watched environments have been torn down.
napi_value teardowns_seen_export(napi_env env, napi_callback_info) {
  napi_value result = nullptr;
  SIZEWALK_TEST_CHECK(napi_create_uint32(env, teardowns_seen.load(), &result));
  return result;
}

// sleepsStarted(): how many sleepingCall computations have started.
napi_value sleeps_started_export(napi_env env, napi_callback_info) {
  napi_value result = nullptr;
  SIZEWALK_TEST_CHECK(napi_create_uint32(env, sleeps_started.load(), &result));
  return result;
}

// sleepLog(): the starts and ends of sleepingCall computations so far.
napi_value sleep_log_export(napi_env env, napi_callback_info) {
  sleep_log& log = the_sleep_log();
  const std::lock_guard guard(log.lock);
  napi_value list = nullptr;
  SIZEWALK_TEST_CHECK(
      napi_create_array_with_length(env, log.entries.size(), &list));
  for (std::uint32_t i = 0; i < log.entries.size(); ++i) {
    napi_value entry = nullptr;
    SIZEWALK_TEST_CHECK(napi_create_string_utf8(env, log.entries[i].data(),
                                                log.entries[i].size(), &entry));
    SIZEWALK_TEST_CHECK(napi_set_element(env, list, i, entry));
  }
  return list;
}

// Polls `done` every millisecond for at most 20 s; false on giving up.
template <typename Done>
bool wait_until(Done done) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::atomic<bool> report_at_exit{false};

// Runs after module_exit_handler and writes to standard output, as JSON,
// what that handler left: whether the runtime is still in its slot, how
// many sleepingCall computations were still running, and, once those have
// ended, whether a queued one started after them or the pool's threads all
// left instead.
void exit_observer() {
  if (!report_at_exit.load()) return;
  bool present = false;
  {
    runtime_slot& slot = the_runtime_slot();
    const std::shared_lock guard(slot.lock);
    present = slot.runtime != nullptr;
  }
  const std::uint32_t started = sleeps_started.load();
  const std::uint32_t running = started - sleeps_finished.load();
  // A sleep held to be surely running at exit may end now.
  set_sleep_gate(false);
  bool settled = wait_until([&] { return sleeps_finished.load() >= started; });
  settled = settled && wait_until([&] {
              return sleeps_started.load() > started || pool_threads() == 0;
            });
  std::string line = "{\"runtime\":\"";
  line += present ? "present" : "absent";
  line += "\",\"runningAtExit\":" + std::to_string(running);
  line += ",\"queuedStarted\":";
  line += sleeps_started.load() > started ? "true" : "false";
  line += ",\"poolThreads\":" + std::to_string(pool_threads());
  line += settled ? "}\n" : ",\"gaveUp\":true}\n";
  (void)write_all(1, line);
}

// Exit handlers run in the reverse order of their registration. This one is
// registered before any default-priority static initialiser of the addon
// has run, module.cc's among them, so it runs after module_exit_handler.
__attribute__((constructor(101))) void install_exit_observer() {
  std::atexit(exit_observer);
}

// reportAtExit(): makes exit_observer report.
napi_value report_at_exit_export(napi_env env, napi_callback_info) {
  report_at_exit.store(true);
  return undefined(env);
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
    register_export("holdSleeps", make_function<hold_sleeps>);
    register_export("watchTeardown", make_watch_teardown);
    register_export("teardownsSeen", make_function<teardowns_seen_export>);
    register_export("releaseSleeps", make_function<release_sleeps>);
    register_export("sleepLog", make_function<sleep_log_export>);
    register_export("reportAtExit", make_function<report_at_exit_export>);
  }
} const installer;

}  // namespace
}  // namespace sizewalk::addon
