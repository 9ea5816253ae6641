#include "addon/call_bridge.h"

#include <new>
#include <utility>
#include <variant>

#include "addon/js_error.h"
#include "addon/runtime_slot.h"
#include "common/call_failures.h"

namespace sizewalk::addon {

// The pending calls of one environment, linked through the calls
// themselves. JavaScript thread only, as every change to it. A call is on
// it only while it is alive: it leaves before its settler's finalizer lets
// go, and the cleanup hook takes every call off before it tells them.
class environment_calls {
 public:
  void add(pending_call& call) noexcept {
    call.environment_ = this;
    call.next_ = first_;
    if (first_ != nullptr) first_->previous_ = &call;
    first_ = &call;
  }
  void remove(pending_call& call) noexcept {
    if (call.previous_ != nullptr) {
      call.previous_->next_ = call.next_;
    } else {
      first_ = call.next_;
    }
    if (call.next_ != nullptr) call.next_->previous_ = call.previous_;
    call.environment_ = nullptr;
    call.previous_ = nullptr;
    call.next_ = nullptr;
  }

  // At the environment's teardown, before its instance data goes.
  static void torn_down(void* data) {
    auto& calls = *static_cast<environment_calls*>(data);
    while (calls.first_ != nullptr) {
      pending_call& call = *calls.first_;
      calls.remove(call);
      call.environment_gone();
    }
  }
  // The environment's instance data goes, last.
  static void finalized(napi_env, void* data, void*) {
    auto* calls = static_cast<environment_calls*>(data);
    while (calls->first_ != nullptr) calls->remove(*calls->first_);
    delete calls;
  }

 private:
  pending_call* first_ = nullptr;
};

void watch_environment(napi_env env) noexcept {
  void* existing = nullptr;
  if (napi_get_instance_data(env, &existing) != napi_ok || existing != nullptr)
    return;
  auto* calls = new (std::nothrow) environment_calls;
  if (calls == nullptr) return;
  if (napi_set_instance_data(env, calls, environment_calls::finalized,
                             nullptr) != napi_ok) {
    delete calls;
    return;
  }
  (void)napi_add_env_cleanup_hook(env, environment_calls::torn_down, calls);
}

// The last to let go is the settler's finalizer, on the JavaScript thread
// that made the record, unless an environment's teardown cut the call off:
// the host frees the settler only after settle_promise has released it. A
// block freed on another thread than the one that made it goes back under
// the allocator's shared lock, which the JavaScript thread would then
// contend for on every call.
void pending_call::let_go() noexcept {
  if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

result<napi_value> pending_call::create_promise(napi_env env) {
  napi_value promise = nullptr;
  SIZEWALK_CALL(napi_create_promise(env, &deferred_, &promise),
                "Failed to create the promise");
  return promise;
}

result<void> pending_call::create_settler(napi_env env) {
  napi_value resource_name = nullptr;
  SIZEWALK_CALL(napi_create_string_utf8(env, "napi_resolve_deferred",
                                        NAPI_AUTO_LENGTH, &resource_name),
                "Failed to create the async resource name");
  SIZEWALK_CALL(napi_create_threadsafe_function(
                    env, nullptr, nullptr, resource_name, 0, 1, this,
                    settler_finalized, nullptr, settle_promise, &settler_),
                "Failed to create the thread-safe function");
  hold();  // the finalizer's
  void* calls = nullptr;
  if (napi_get_instance_data(env, &calls) == napi_ok && calls != nullptr) {
    static_cast<environment_calls*>(calls)->add(*this);
  }
  return {};
}

void pending_call::abandon(napi_env env) noexcept {
  if (settler_ != nullptr) {
    (void)napi_release_threadsafe_function(settler_, napi_tsfn_release);
  }
  if (deferred_ == nullptr) return;
  napi_value undefined = nullptr;
  if (napi_get_undefined(env, &undefined) == napi_ok) {
    (void)napi_resolve_deferred(env, deferred_, undefined);
  }
  deferred_ = nullptr;
}

void pending_call::deliver() {
  const std::lock_guard guard(lock_);
  if (!alive_) return;
  hold();  // the queued pointer's
  if (napi_call_threadsafe_function(settler_, this, napi_tsfn_blocking) !=
      napi_ok) {
    // The caller's hold remains, so this is never the last.
    holds_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void pending_call::let_loop_go(napi_env env) noexcept {
  const std::lock_guard guard(lock_);
  if (alive_ && settler_ != nullptr) {
    (void)napi_unref_threadsafe_function(env, settler_);
  }
}

bool pending_call::settler_alive() {
  const std::lock_guard guard(lock_);
  return alive_;
}

// After settle_promise has released the settler, or at its environment's
// teardown. In the latter case the deferred is never settled and its host
// handle (8 bytes) is lost: once an environment can no longer run
// JavaScript, the host refuses to settle a deferred (napi_pending_exception,
// before it frees the handle), and no other Node-API call frees one.
void pending_call::settler_finalized(napi_env, void* data, void*) {
  auto& call = *static_cast<pending_call*>(data);
  if (call.environment_ != nullptr) call.environment_->remove(call);
  call.environment_gone();
  call.let_go();
}

void pending_call::environment_gone() noexcept {
  {
    const std::lock_guard guard(lock_);
    alive_ = false;
  }
  settler_gone();
}

void pending_call::settle_promise(napi_env env, napi_value, void*, void* data) {
  if (data == nullptr) return;
  const call_hold<pending_call> delivered(static_cast<pending_call*>(data));
  // At environment teardown the host drains the queue without an
  // environment; nothing can be settled, and the settler is being freed.
  if (env == nullptr) return;

  result<settlement> outcome = delivered->settle(env);
  if (const napi_status s = napi_release_threadsafe_function(
          delivered->settler_, napi_tsfn_release);
      s != napi_ok) {
    outcome = std::unexpected(addon_error(
        to_status(s), "Failed to release the thread-safe function"));
  }
  if (outcome && !outcome->rejects) {
    const napi_status s =
        napi_resolve_deferred(env, delivered->deferred_, outcome->value);
    if (s == napi_ok) return;
    outcome = std::unexpected(
        addon_error(to_status(s), "Resolve deferred value failed"));
  }
  napi_reject_deferred(
      env, delivered->deferred_,
      outcome ? outcome->value : error_to_js(env, std::move(outcome.error())));
}

namespace {

// One getFolderSize call: its computation, its outcome and its pool job, in
// the one allocation of the pending_call. The maker's hold is the pool's,
// let go once the job has ended.
class call final : public runtime::pool_job, public pending_call {
 public:
  explicit call(computation compute) : compute_(std::move(compute)) {}

  // A walk not yet started when its environment is gone is dropped, so it
  // does not hold up the calls queued behind it; one that has started is
  // told, and stops at its next directory. Worker.
  void run() override {
    if (!settler_alive()) return;
    call_step step = compute_(environment_gone_);
    if (step.park) {
      park_ = std::move(step.park);
      return;
    }
    auto& outcome = step.outcome;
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
      outcome_ = addon_error(
          addon_status::GenericFailure,
          end.constant_text != nullptr ? end.constant_text : panic_text);
      computed_ = true;
    }
    if (park_ && end.how == runtime::task_outcome::kind::completed) {
      // The pool's hold stays with the call while it waits; the pool is
      // done with the job, which may be posted again.
      auto park = std::move(park_);
      park([this] {
        if (!try_post_job(*this)) let_go();  // shut down at exit
      });
      return;
    }
    park_ = nullptr;
    if (computed_ && end.how != runtime::task_outcome::kind::cancelled)
      deliver();
    let_go();
  }

 private:
  result<settlement> settle(napi_env env) override {
    if (auto* error = std::get_if<addon_error>(&outcome_)) {
      return std::unexpected(std::move(*error));
    }
    napi_value big = nullptr;
    SIZEWALK_CALL(
        napi_create_bigint_uint64(env, std::get<std::uint64_t>(outcome_), &big),
        "Failed to create BigInt from u64");
    return settlement{big};
  }

  void settler_gone() noexcept override {
    environment_gone_.store(true, std::memory_order_relaxed);
  }

  computation compute_;
  move_only_function<void(call_step::resume_function)> park_;
  std::atomic<bool> environment_gone_{false};
  std::variant<std::uint64_t, addon_error> outcome_;
  bool computed_ = false;
};

// The steps of start_call; the first failure ends them.
result<napi_value> start_steps(napi_env env, computation compute) {
  call_hold<call> made(new call(std::move(compute)));
  auto promise = made->create_promise(env);
  if (!promise) return promise;
  if (auto settler = made->create_settler(env); !settler) {
    made->abandon(env);
    return std::unexpected(std::move(settler.error()));
  }
  post_job(*made.release());  // the maker's hold goes to the pool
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
