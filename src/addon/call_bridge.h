// The call bridge: work in the background in, a Promise out. The work runs
// on workers of the background_runtime; its outcome comes back through the
// call's promise_settler (a thread-safe function) and settles the Promise on
// the JavaScript thread. Every export that works in the background goes
// through here: getFolderSize as a computation (start_call), folderSize as a
// pending_call of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "addon/host_call.h"
#include "common/move_only_function.h"

namespace sizewalk::addon {

// One call's Promise and its settler, and the record of what settles it: the
// protocol every background export follows.
// - On the JavaScript thread the maker creates the Promise (create_promise),
//   then the settler (create_settler), last, since an open settler keeps the
//   event loop alive until it is released.
// - Once the outcome is in the record, any thread calls deliver(), which
//   queues the record for the JavaScript thread. There settle() turns the
//   outcome into a value, the settler is released (the event loop is let go
//   first) and the Promise settles. The host then frees the settler, and
//   settler_gone() runs.
// - The host also frees the settler when its environment is torn down
//   (worker.terminate() among others), even while a worker still holds it:
//   settler_gone() runs, nothing is delivered any more, and the Promise is
//   never settled. A host that frees no settler then (Deno) still runs the
//   environment's cleanup hooks, where watch_environment() tells each call
//   the same, settler_gone() included; the record of such a call is never
//   freed, since its settler's finalizer holds it.
// The record lives as long as anyone holds it: its maker's hold (made with
// it, let go through let_go() or a call_hold), the settler's finalizer's
// (taken by create_settler) and a delivered record's. The last to let go
// frees it.
class environment_calls;

// What settles a call's Promise: a value that fulfils it, or one that
// rejects it (an Error the call made itself).
struct settlement {
  napi_value value = nullptr;
  bool rejects = false;
};

class pending_call {
 public:
  pending_call() = default;
  pending_call(const pending_call&) = delete;
  pending_call& operator=(const pending_call&) = delete;

  // JavaScript thread. The call's Promise; once per record.
  [[nodiscard]] result<napi_value> create_promise(napi_env env);
  // JavaScript thread, after create_promise. Creates the settler, which then
  // holds the record; nothing should fail after it.
  [[nodiscard]] result<void> create_settler(napi_env env);
  // JavaScript thread, for a record whose maker failed before anything was
  // handed to a worker (nothing will be delivered): frees what the two
  // above made. The Promise, which nobody holds, is resolved with undefined
  // (a rejection nobody handles would end the process), so its deferred is
  // not lost, and the settler is released, so it does not hold the event
  // loop open; its finalizer then lets go of the settler's hold as usual.
  void abandon(napi_env env) noexcept;

  // Any thread, by a holder, once per record with the outcome in it: queues it
  // for settle(). Nothing is queued when the settler is gone or the host
  // refuses (its queue is closing), since then nobody would take it.
  void deliver();
  // Any thread: false once the settler is gone, when an outcome would reach
  // nobody.
  [[nodiscard]] bool settler_alive();
  // JavaScript thread: the settler no longer holds the event loop open (a
  // call whose threads are stuck in a file system that stopped answering
  // need not keep the process alive); it still settles if its outcome
  // comes while the loop runs.
  void let_loop_go(napi_env env) noexcept;

  // Any thread: lets one hold go; the last frees the record.
  void let_go() noexcept;

 protected:
  virtual ~pending_call() = default;

 private:
  // JavaScript thread, once, for a delivered record: the value that
  // settles the Promise, or the error that rejects it.
  virtual result<settlement> settle(napi_env env) = 0;
  // JavaScript thread, when the host frees the settler or its environment is
  // torn down; at most twice (both), and never before create_settler.
  virtual void settler_gone() noexcept {}

  friend class environment_calls;
  // Nothing is delivered from now on; then settler_gone().
  void environment_gone() noexcept;

  void hold() noexcept { holds_.fetch_add(1, std::memory_order_relaxed); }

  static void settler_finalized(napi_env env, void* data, void* hint);
  static void settle_promise(napi_env env, napi_value, void* context,
                             void* data);

  // Held by deliver() while it queues and by the finalizer while it marks
  // the settler gone: the host frees the settler right after the finalizer.
  std::mutex lock_;
  bool alive_ = true;
  napi_threadsafe_function settler_ = nullptr;
  napi_deferred deferred_ = nullptr;  // JavaScript thread only
  std::atomic<int> holds_{1};         // the maker's
  // The list of its environment's calls that it is on, from create_settler
  // until its settler is freed or the environment torn down. JavaScript
  // thread only.
  environment_calls* environment_ = nullptr;
  pending_call* previous_ = nullptr;
  pending_call* next_ = nullptr;
};

// Keeps the list of `env`'s pending calls, which the environment's cleanup
// hook tells of its teardown. JavaScript thread, in the module's entry; once
// per environment (later calls for the same one do nothing). Takes the
// environment's instance data, which nothing else of the addon uses. A
// failure is ignored: the calls then learn of a teardown from their
// settlers alone, as on Node.
void watch_environment(napi_env env) noexcept;

// Owns one hold of a pending_call: lets it go when destroyed.
struct pending_call_let_go {
  void operator()(pending_call* call) const noexcept { call->let_go(); }
};
template <typename Call>
using call_hold = std::unique_ptr<Call, pending_call_let_go>;

// What one run of a computation gives: its outcome, or, when it cannot
// start yet for want of what others hold (its walk's descriptors), how to
// wait for them: `park` is then called once, on the worker after the run
// has ended, with `resume`, which it must have called once, on any thread,
// when the computation may run again (as a new run, on a worker).
struct call_step {
  using resume_function = move_only_function<void()>;
  call_step(result<std::uint64_t> value) : outcome(std::move(value)) {}
  explicit call_step(move_only_function<void(resume_function)> wait)
      : park(std::move(wait)) {}

  result<std::uint64_t> outcome{0};
  move_only_function<void(resume_function)> park;
};

// What runs on a worker for one call; may throw (an abnormal end, which
// rejects the Promise with GenericFailure). Its argument turns true, from
// the JavaScript thread, once the call's environment is gone and its
// outcome would reach nobody: a computation that reads it may end early. It
// is destroyed, with what it captures, when the call is done: on the
// JavaScript thread after the Promise settles, or on a worker when an
// environment's teardown cut the call off.
using computation =
    move_only_function<call_step(const std::atomic<bool>& environment_gone)>;

// Creates the Promise and the settler, posts the computation to the pool,
// and returns the Promise, which fulfils with the computed count as a
// BigInt; throws and returns null when a step fails. JavaScript thread only.
napi_value start_call(napi_env env, computation compute);

}  // namespace sizewalk::addon
