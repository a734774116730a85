#pragma once
// Delivering a run's events to a JavaScript callback: one call per published event, in
// publication order, without the stream end marker and without back-pressure.

#include <memory>

#include "core/workflow_handler.hpp"
#include "events/owned_json.hpp"
#include "napi/error.hpp"
#include "napi/threadsafe_function.hpp"
#include "runtime/task.hpp"

namespace vornek::node::workflow {

//! One queued callback call. `delivered` is shared by every call of one forwarding that someone
//! waits on; it is released when the call has run (or was dropped), so the last release says
//! that every call of the forwarding is done.
struct EventCall {
  events::OwnedJson event;
  std::shared_ptr<void> delivered;
};

//! An event callback: called with `this` null and the event object, its return value ignored;
//! an exception it throws becomes an uncaught exception of the process. Weak: it never keeps
//! Node running.
using EventCallback = napi::ThreadsafeFunction<EventCall>;

//! The callback of `function` (JavaScript thread); fails as threadsafe functions do for a value
//! that is not a function.
napi::Result<std::shared_ptr<const EventCallback>> make_event_callback(napi_env env,
                                                                       napi_value function);

//! Starts a task that forwards `stream` to `callback` until the stream ends (its end marker, or
//! no sender left), then drops both. Every queued call holds `delivered`, when given.
runtime::JoinHandle<void> spawn_event_forwarder(core::EventStream stream,
                                                std::shared_ptr<const EventCallback> callback,
                                                std::shared_ptr<void> delivered = nullptr);

}  // namespace vornek::node::workflow
