#pragma once
// Each environment's JavaScript thread hosts a loop of the task runtime (runtime/host_loop.hpp):
// native work started from JavaScript runs there, and native code running there calls
// JavaScript at once, with no threadsafe-function hand-over and no wake-up of another thread.
//
// The loop runs when its thread does work for it anyway: in a threadsafe function's callback
// (its own wake-up, or any other call queued from a worker) and in the callbacks of promises
// that native code awaits (a step's result, say); LoopScope marks those. Work queued to it from
// elsewhere while it is idle wakes the thread once, through an unreferenced threadsafe function
// (the loop never keeps Node running by itself). While an answer is due soon from another
// thread (runtime::HostLoop::DueSoon), an idle handle keeps Node's event loop polling instead of
// sleeping, so that the answer's wake-up finds the thread awake.
//
// The loop ends with its environment: what it holds then is destroyed unrun, so tasks started
// from a terminated worker stop where they stand.

#include <optional>

#include "napi/error.hpp"
#include "napi/napi_api.hpp"
#include "runtime/host_loop.hpp"

namespace vornek::napi {

class EnvState;

//! Makes `state`'s host loop on its JavaScript thread (at registration, after the runtime).
Result<void> create_host_loop(napi_env env, EnvState& state);
//! Ends `state`'s host loop (environment teardown, JavaScript thread).
void close_host_loop(EnvState& state);

//! Counts a pending promise of `state`'s environment: while any is pending, Node keeps running
//! (JavaScript thread).
void hold_event_loop(EnvState& state);
//! Counts one of them settled.
void release_event_loop(EnvState& state);

//! For work that JavaScript starts itself at the next microtask instead of queuing it on the loop
//! (JavaScript thread): true, counted as one of the loop's microtask wake-ups, when the loop is
//! quiet (so the work starts after everything queued before it) and the wake-ups in a row allow
//! another microtask; false when the work should be queued on the loop instead.
bool claim_microtask_start(EnvState& state);

//! Marks a native callback on a JavaScript thread in which that thread runs its loop; what the
//! callback queued there runs before it returns. Does nothing on other threads.
class LoopScope {
 public:
  LoopScope() {
    if (runtime::HostLoop* loop = runtime::HostLoop::current()) scope_.emplace(*loop);
  }

 private:
  std::optional<runtime::HostLoop::Scope> scope_;
};

//! Runs `body`, the work of a native callback that JavaScript calls (a promise's settlement),
//! inside a LoopScope and answers what it returned: the tasks its work woke go on before the
//! callback returns. An exception the body left pending waits meanwhile, since those tasks call
//! JavaScript, which they cannot do with one pending, and is thrown again after them.
template <class Body>
napi_value in_loop_scope(napi_env env, Body&& body) {
  napi_value returned = nullptr;
  napi_value thrown = nullptr;
  {
    LoopScope loop_scope;
    returned = body();
    bool pending = false;
    if (sys::napi_is_exception_pending(env, &pending) == napi_ok && pending)
      sys::napi_get_and_clear_last_exception(env, &thrown);
  }
  if (thrown != nullptr) {
    sys::napi_throw(env, thrown);
    return nullptr;
  }
  return returned;
}

//! After a failed call into JavaScript: when the environment can no longer run JavaScript at all
//! (its worker is being terminated), ends its loop at once, so that its tasks stop where they
//! stand instead of failing call after call until the environment's cleanup. True then.
bool end_loop_if_js_stopped(napi_env env);

//! True on a JavaScript thread whose loop has ended: a task still running there (it made the call
//! that found the environment stopping) should give the thread back without going on.
bool host_loop_ended_here();

//! True when the calling thread runs the loop of `state`'s environment just now: native code may
//! call that environment's JavaScript at once.
bool running_host_loop_of(const EnvState& state);

}  // namespace vornek::napi
