#pragma once
// Per-environment state of the binding.
//
// Node loads the module once per JavaScript environment (the main thread and each worker
// thread). Everything that refers to JavaScript values belongs to one environment and may only
// be touched on that environment's JavaScript thread, so the binding keeps one EnvState per
// environment: its thread, its release route for persistent references dropped elsewhere
// ("CustomGC"), and its error classes. Native values that hold JavaScript references keep a
// shared_ptr to the EnvState of the environment that made them.

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/string_hash.hpp"
#include "napi/napi_api.hpp"

namespace vornek::runtime {
class HostLoop;
}

namespace vornek::napi {

class ThreadsafeFunctionHandle;

class EnvState : public std::enable_shared_from_this<EnvState> {
 public:
  explicit EnvState(napi_env env);

  napi_env env() const { return env_; }
  std::thread::id js_thread() const { return js_thread_; }

  //! True on this environment's JavaScript thread.
  bool is_current_thread() const;

  //! True once the environment is being torn down: no Node-API call may be made for it any more.
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  void mark_closing() { closing_.store(true, std::memory_order_release); }

  //! The "CustomGC" route: references dropped off this environment's thread are queued to it and
  //! released on the JavaScript thread. Null when its creation failed.
  std::shared_ptr<ThreadsafeFunctionHandle> release_route;

  //! The task loop this environment's JavaScript thread runs (napi/host_loop.hpp); null when
  //! its creation failed (tasks then run on the runtime's workers).
  std::shared_ptr<runtime::HostLoop> host_loop;
  //! The loop's wake-up; referenced while promises of this environment are pending, so that
  //! Node waits for them (JavaScript thread).
  std::shared_ptr<ThreadsafeFunctionHandle> loop_wake;
  //! The same wake-up asked for on the JavaScript thread itself: `setImmediate` (or, for work
  //! queued while the loop is idle, `queueMicrotask`) with a function that drains the loop (see
  //! napi/host_loop.cpp). Null when they could not be made.
  napi_ref set_immediate = nullptr;
  napi_ref drain_function = nullptr;
  napi_ref queue_microtask = nullptr;
  napi_ref microtask_drain_function = nullptr;
  //! Wake-ups taken by a microtask since the event loop last turned for one (JavaScript thread).
  std::size_t microtask_wakes = 0;
  std::size_t pending_promises = 0;

  //! The makers of promise callbacks (values/promise.cpp), one set for each way of handing the
  //! value over (by its `Delivery`), each made on first use.
  struct PromiseMakers {
    napi_ref then_maker = nullptr;
    napi_ref catch_maker = nullptr;
    //! Attaches both callbacks to a native promise in one call.
    napi_ref attacher = nullptr;
  };
  std::array<PromiseMakers, 2> promise_makers;
  //! Attaches a reply converter's callbacks to a native promise (PromiseRaw::attach_converted).
  napi_ref converted_attacher = nullptr;
  //! The reader of values as JSON text (values/json_text_js.cpp), made on first use.
  napi_ref json_text_function = nullptr;
  //! The copies that the JavaScript reader makes, made with it; null with the native reader.
  napi_ref json_copies = nullptr;
  //! The copies of json_refusing_copy_functions, made on first use.
  napi_ref json_refusing_copies = nullptr;
  //! The converters of requests and replies (values/request_converter_js.cpp,
  //! values/reply_converter_js.cpp), by the source each is made of, made on first use; null for
  //! one that could not be made.
  std::unordered_map<const void*, napi_ref> js_converters;
  //! Copies a Uint8Array into a plain array of numbers (values/buffer.cpp), made on first use.
  napi_ref byte_array_maker = nullptr;

  //! Error classes made in this environment, by class name (JavaScript thread only).
  std::unordered_map<std::string, napi_ref> error_classes;
  //! By a key list's text, looked up without making a string of it.
  using ObjectFactories =
      std::unordered_map<std::string, napi_ref, common::StringHash, std::equal_to<>>;
  //! The makers of plain objects of one key list each (values/object_factory.cpp), by the list's
  //! keys joined with NUL (JavaScript thread only): the code's result objects, and JSON data.
  ObjectFactories object_factories;
  ObjectFactories data_object_factories;

 private:
  napi_env env_;
  std::thread::id js_thread_;
  std::atomic<bool> closing_{false};
};

//! The environment registered on the calling thread, or null on threads that run no JavaScript.
EnvState* current_env_state();

//! The state of `env`, made and attached to the environment on first use (JavaScript thread).
//! The environment owns it (as its instance data) and frees it when it is torn down, unless
//! native values that hold its references still share it.
std::shared_ptr<EnvState> env_state(napi_env env);

}  // namespace vornek::napi
