#include "addon/call_bridge.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "addon/js_error.h"
#include "addon/runtime_slot.h"
#include "folder_size/walk_rules.h"

namespace sizewalk::addon {
namespace {

// The call's thread-safe function; its JavaScript-thread callback is
// settle_promise. Created by start_steps, released once by settle_promise.
using promise_settler = napi_threadsafe_function;

// The host frees a thread-safe function when its environment goes
// (worker.terminate() among others) even while a worker still holds it, so
// the job hands over its outcome only while the settler is alive, under
// this lock, and the finalizer marks it dead under the same lock.
struct call_guard {
  std::mutex lock;
  bool alive = true;

  [[nodiscard]] bool is_alive() {
    const std::lock_guard hold(lock);
    return alive;
  }
};

// One call: its computation, guard, outcome and pool job in one allocation,
// made on the JavaScript thread and freed by whoever lets go last: the
// settler's finalizer, settle_promise (when the outcome was handed over) or
// the worker. That is the finalizer, on the JavaScript thread, unless an
// environment's teardown cut the call off: the worker lets go right after
// it hands the outcome over, and the host frees the settler only after
// settle_promise has released it. A block freed on another thread than the
// one that made it goes back under the allocator's shared lock, which the
// JavaScript thread would then contend for on every call.
class call final : public runtime::pool_job {
 public:
  explicit call(computation compute) : compute_(std::move(compute)) {}

  // A walk not yet started when its environment is gone is dropped, so it
  // does not hold up the calls queued behind it; one that has started runs
  // to its end. Worker.
  void run() override {
    if (!guard_.is_alive()) return;
    auto outcome = compute_();
    if (outcome) {
      outcome_ = *outcome;
    } else {
      outcome_ = std::move(outcome.error());
    }
    computed_ = true;
  }

  // Hands the outcome over, an abnormal end of run() as a rejection; then
  // lets go of the pool's hold. Worker, or the thread that cancels the job.
  void ended(runtime::task_outcome end) override {
    if (end.how == runtime::task_outcome::kind::abnormal) {
      outcome_ =
          addon_error(addon_status::GenericFailure,
                      end.constant_text != nullptr ? end.constant_text
                                                   : folder_size::panic_text);
      computed_ = true;
    }
    if (computed_ && end.how != runtime::task_outcome::kind::cancelled)
      deliver();
    let_go();
  }

  // The holds: the pool's (until ended() returns) and the finalizer's, taken
  // here; a handed-over outcome's, taken by deliver().
  void let_go() noexcept {
    if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  call_guard& guard() noexcept { return guard_; }
  promise_settler& settler() noexcept { return settler_; }
  std::variant<std::uint64_t, addon_error>& outcome() noexcept {
    return outcome_;
  }

 private:
  // Queues the call on the settler; the queued pointer holds it. Nothing is
  // queued when the settler is gone or the host refuses (its queue is
  // closing), since then nobody would take it.
  void deliver() {
    const std::lock_guard hold(guard_.lock);
    if (!guard_.alive) return;
    holds_.fetch_add(1, std::memory_order_relaxed);
    if (napi_call_threadsafe_function(settler_, this, napi_tsfn_blocking) !=
        napi_ok) {
      holds_.fetch_sub(1, std::memory_order_relaxed);  // the pool's remains
    }
  }

  computation compute_;
  call_guard guard_;
  promise_settler settler_ = nullptr;
  std::variant<std::uint64_t, addon_error> outcome_;
  bool computed_ = false;
  std::atomic<int> holds_{2};
};

// Runs when the host frees the settler: after settle_promise has released
// it, or when its environment is torn down. In the latter case the call's
// deferred is never settled and its host handle (8 bytes) is lost: once an
// environment can no longer run JavaScript, the host refuses to settle a
// deferred (napi_pending_exception, before it frees the handle), and no
// other Node-API call frees one.
void settler_finalized(napi_env, void* data, void*) {
  auto& finished = *static_cast<call*>(data);
  {
    const std::lock_guard hold(finished.guard().lock);
    finished.guard().alive = false;
  }
  finished.let_go();
}

// The settler's JavaScript-thread callback. Releases the settler before it
// settles, so the event loop is let go first.
void settle_promise(napi_env env, napi_value, void* context, void* data) {
  if (data == nullptr) return;
  auto& delivered = *static_cast<call*>(data);
  const struct hold {
    call& held;
    ~hold() { held.let_go(); }
  } handed_over{delivered};
  // At environment teardown the host drains the queue without an
  // environment; nothing can be settled, and the settler is being freed.
  if (env == nullptr) return;
  auto deferred = static_cast<napi_deferred>(context);

  result<napi_value> outcome = nullptr;
  if (auto* count = std::get_if<std::uint64_t>(&delivered.outcome())) {
    napi_value big = nullptr;
    const napi_status s = napi_create_bigint_uint64(env, *count, &big);
    if (s == napi_ok) {
      outcome = big;
    } else {
      outcome = std::unexpected(
          addon_error(to_status(s), "Failed to create BigInt from u64"));
    }
  } else {
    outcome =
        std::unexpected(std::move(std::get<addon_error>(delivered.outcome())));
  }
  release_and_settle(env, deferred, delivered.settler(), std::move(outcome));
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
  auto made = std::make_unique<call>(std::move(compute));
  SIZEWALK_CALL(
      napi_create_threadsafe_function(
          env, nullptr, nullptr, resource_name, 0, 1, made.get(),
          settler_finalized, deferred, settle_promise, &made->settler()),
      "Failed to create the thread-safe function");
  // The pool's hold and the finalizer's, taken when it was made.
  post_job(*made.release());
  return promise;
}

}  // namespace

void release_and_settle(napi_env env, napi_deferred deferred,
                        napi_threadsafe_function settler,
                        result<napi_value> outcome) {
  if (const napi_status s =
          napi_release_threadsafe_function(settler, napi_tsfn_release);
      s != napi_ok) {
    outcome = std::unexpected(addon_error(
        to_status(s), "Failed to release the thread-safe function"));
  }
  if (outcome) {
    const napi_status s = napi_resolve_deferred(env, deferred, *outcome);
    if (s == napi_ok) return;
    outcome = std::unexpected(
        addon_error(to_status(s), "Resolve deferred value failed"));
  }
  napi_reject_deferred(env, deferred,
                       error_to_js(env, std::move(outcome.error())));
}

napi_value start_call(napi_env env, computation compute) {
  auto promise = start_steps(env, std::move(compute));
  if (!promise) {
    throw_error(env, std::move(promise.error()));
    return nullptr;
  }
  return *promise;
}

}  // namespace sizewalk::addon
