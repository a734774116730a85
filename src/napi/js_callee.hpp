#pragma once
// A JavaScript function that native code calls from any thread: the one hand-over from the
// engine to JavaScript (workflow steps, and every other callback that native tasks make).
//
// A call made on the function's own JavaScript thread while that thread runs its task loop
// (napi/host_loop.hpp) happens at once, in a handle scope of its own: a task started from
// JavaScript reaches JavaScript without leaving its thread. A call from anywhere else is queued
// through the function's threadsafe function and made on the JavaScript thread's next turn. Either
// way `call_js` runs on the JavaScript thread with the function and the call's data, and owns the
// data; when the environment is going away it runs with a null env and function (drop the data).

#include <memory>
#include <optional>

#include "napi/error.hpp"
#include "napi/js_ref.hpp"

namespace vornek::napi {

class ThreadsafeFunctionHandle;

class JsCallee {
 public:
  using CallJs = napi_threadsafe_function_call_js;

  //! Wraps `function` (JavaScript thread). Weak: it never keeps Node running. Fails with the
  //! threadsafe function's creation error (a non-function fails there).
  static Result<std::shared_ptr<const JsCallee>> create(napi_env env, napi_value function,
                                                        CallJs call_js);

  //! Calls the function with `data`, at once or queued (see above). On success `call_js` owns
  //! `data`; on failure (Closing when the environment is gone) the caller still does.
  std::optional<Error> call(void* data) const;

  //! Runs `call_js` with the function and `data` at once, in a handle scope of its own, when a
  //! call from here may be made at once (as `call` would); false otherwise, and nothing ran. For
  //! a caller that keeps its data (and the answer `call_js` leaves in it) on its own stack.
  bool call_here(CallJs call_js, void* data) const;

  //! The function, for a caller on its own JavaScript thread that calls it itself, at once, in a
  //! handle scope of its own; null on any other thread (or when the reference cannot be read).
  napi_value function_here() const;

  //! The environment the function belongs to, whose JavaScript thread every call runs on.
  napi_env env() const { return function_.env(); }

  JsCallee(std::shared_ptr<ThreadsafeFunctionHandle> queue, JsRef function, CallJs call_js)
      : queue_(std::move(queue)), function_(std::move(function)), call_js_(call_js) {}

 private:
  //! True when a call from here may be made at once.
  bool callable_here() const;
  void call_now(CallJs call_js, void* data) const;

  std::shared_ptr<ThreadsafeFunctionHandle> queue_;
  JsRef function_;
  CallJs call_js_;
};

}  // namespace vornek::napi
