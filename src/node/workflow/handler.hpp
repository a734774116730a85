#pragma once
// `WorkflowHandler`: the JavaScript handle of one running (or resumed) run. `result` takes the
// engine's handler; the first `streamEvents` takes the stream subscribed before the run started.
// The members work on the slot in the order JavaScript called them: each call takes its turn in
// the slot's line at the call, on the JavaScript thread, and its body waits for the turns before
// it. So of two `result` calls the first takes the handler, whichever body starts first.

#include <memory>
#include <optional>
#include <string_view>

#include "core/workflow_handler.hpp"
#include "napi/values/primitives.hpp"
#include "runtime/turn_queue.hpp"

namespace vornek::node::workflow {

//! The engine's handler of the run, until the first `result` takes it, and the subscription made
//! before the run started, until the first `streamEvents` takes it.
struct HandlerSlot {
  //! `handler` and `initial_stream` are read or changed only by the holder of the line's current
  //! turn.
  runtime::TurnQueue turns;
  std::optional<core::WorkflowHandler> handler;
  std::optional<core::EventStream> initial_stream;
};

//! The native value of a `WorkflowHandler`. Member bodies share the slot; dropping the last
//! holder of the engine's handler before `result` aborts the run.
struct JsWorkflowHandler {
  static constexpr std::string_view kJsName = "WorkflowHandler";
  static constexpr std::string_view kNativePath =
      "vornek_node::workflow::handler::JsWorkflowHandler";

  std::shared_ptr<HandlerSlot> handler;

  //! Takes over `handler` and its pre-subscribed stream, which every handler the engine hands
  //! out has (one without it stops the process).
  static JsWorkflowHandler from_core_handler(core::WorkflowHandler handler);
};

//! Commits the member block of `WorkflowHandler`.
void commit_workflow_handler_members();

}  // namespace vornek::node::workflow

namespace vornek::napi {

//! A new `WorkflowHandler` instance owning the value.
template <>
struct ToNapiValue<node::workflow::JsWorkflowHandler> {
  static Result<napi_value> to_napi_value(napi_env env, node::workflow::JsWorkflowHandler handler);
};

}  // namespace vornek::napi
