#include "addon/call_bridge.h"

#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "addon/js_error.h"
#include "addon/runtime_slot.h"

namespace sizewalk::addon {
namespace {

// Shared by a call's two tasks and the settler's finalizer. The host frees a
// thread-safe function when its environment goes (worker.terminate() among
// others) even while a worker still holds it, so a task hands over its
// record only while the settler is alive, under this lock, and the finalizer
// marks it dead under the same lock.
struct call_guard {
  std::mutex lock;
  bool alive = true;

  [[nodiscard]] bool is_alive() {
    const std::lock_guard hold(lock);
    return alive;
  }
};

// The call's thread-safe function; its JavaScript-thread callback is
// settle_promise. Created by the handler, released once by settle_promise.
using promise_settler = napi_threadsafe_function;

struct settlement_record {
  std::variant<std::uint64_t, addon_error> outcome;
  promise_settler settler;
};

// Hands the record to the settler's queue; frees it when the settler is gone
// or the host refuses it (its queue is closing), since then nobody else will.
void deliver(call_guard& guard, promise_settler settler,
             std::unique_ptr<settlement_record> record) {
  const std::lock_guard hold(guard.lock);
  if (!guard.alive) return;
  if (napi_call_threadsafe_function(settler, record.get(),
                                    napi_tsfn_blocking) == napi_ok) {
    (void)record.release();
  }
}

// Runs when the host frees the settler: after settle_promise has released
// it, or when its environment is torn down. In the latter case the call's
// deferred is never settled and its host handle (8 bytes) is lost: once an
// environment can no longer run JavaScript, the host refuses to settle a
// deferred (napi_pending_exception, before it frees the handle), and no
// other Node-API call frees one.
void settler_finalized(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<call_guard>> holder(
      static_cast<std::shared_ptr<call_guard>*>(data));
  const std::lock_guard hold((*holder)->lock);
  (*holder)->alive = false;
}

// The settler's JavaScript-thread callback. Releases the settler before it
// settles, so the event loop is let go first.
void settle_promise(napi_env env, napi_value, void* context, void* data) {
  std::unique_ptr<settlement_record> record(
      static_cast<settlement_record*>(data));
  // At environment teardown the host drains the queue without an
  // environment; nothing can be settled, and the settler is being freed.
  if (env == nullptr || record == nullptr) return;
  auto deferred = static_cast<napi_deferred>(context);

  std::variant<napi_value, addon_error> outcome{nullptr};
  if (auto* count = std::get_if<std::uint64_t>(&record->outcome)) {
    napi_value big = nullptr;
    const napi_status s = napi_create_bigint_uint64(env, *count, &big);
    if (s == napi_ok) {
      outcome = big;
    } else {
      outcome = addon_error(to_status(s), "Failed to create BigInt from u64");
    }
  } else {
    outcome = std::move(std::get<addon_error>(record->outcome));
  }

  if (const napi_status s =
          napi_release_threadsafe_function(record->settler, napi_tsfn_release);
      s != napi_ok) {
    outcome =
        addon_error(to_status(s), "Failed to release the thread-safe function");
  }

  if (auto* value = std::get_if<napi_value>(&outcome)) {
    const napi_status s = napi_resolve_deferred(env, deferred, *value);
    if (s == napi_ok) return;
    outcome = addon_error(to_status(s), "Resolve deferred value failed");
  }
  napi_reject_deferred(
      env, deferred,
      error_to_js(env, std::move(std::get<addon_error>(outcome))));
}

// Runs the computation and hands over its outcome: the task's last action.
void folder_size_task(computation& compute, promise_settler settler,
                      call_guard& guard) {
  // A call whose environment is gone has nobody to tell: a walk not yet
  // started is dropped, so it does not hold up the calls queued behind it.
  // One that has started runs to its end.
  if (!guard.is_alive()) return;
  auto outcome = compute();
  auto record = std::make_unique<settlement_record>();
  if (outcome) {
    record->outcome = *outcome;
  } else {
    record->outcome = std::move(outcome.error());
  }
  record->settler = settler;
  deliver(guard, settler, std::move(record));
}

// Turns an abnormal end of folder_size_task into a rejection.
void failure_watcher(const runtime::task_end& end, promise_settler settler,
                     call_guard& guard) {
  if (end.how != runtime::task_end::kind::abnormal) return;
  auto record = std::make_unique<settlement_record>();
  record->outcome =
      addon_error(addon_status::GenericFailure,
                  end.constant_text != nullptr ? end.constant_text
                                               : "Panic in async function");
  record->settler = settler;
  deliver(guard, settler, std::move(record));
}

// The steps of start_call; the first failure ends them.
result<napi_value> start_steps(napi_env env, computation compute) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  SIZEWALK_CALL(napi_create_promise(env, &deferred, &promise),
                "Failed to create the promise");
  napi_value resource_name = nullptr;
  SIZEWALK_CALL(napi_create_string_utf8(env, "napi_resolve_deferred",
                                        NAPI_AUTO_LENGTH, &resource_name),
                "Failed to create the async resource name");
  auto guard = std::make_shared<call_guard>();
  auto finalize_holder = std::make_unique<std::shared_ptr<call_guard>>(guard);
  promise_settler settler = nullptr;
  SIZEWALK_CALL(
      napi_create_threadsafe_function(
          env, nullptr, nullptr, resource_name, 0, 1, finalize_holder.get(),
          settler_finalized, deferred, settle_promise, &settler),
      "Failed to create the thread-safe function");
  (void)finalize_holder.release();  // the settler's finalizer owns it now

  auto handle =
      submit_task([compute = std::move(compute), settler, guard]() mutable {
        folder_size_task(compute, settler, *guard);
      });
  (void)submit_task_after(
      std::move(handle),
      [settler, guard = std::move(guard)](runtime::task_end end) {
        failure_watcher(end, settler, *guard);
      });
  return promise;
}

}  // namespace

napi_value start_call(napi_env env, computation compute) {
  auto promise = start_steps(env, std::move(compute));
  if (!promise) {
    throw_error(env, std::move(promise.error()));
    return nullptr;
  }
  return *promise;
}

}  // namespace sizewalk::addon
