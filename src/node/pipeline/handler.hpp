#pragma once
// `PipelineHandler`: the JavaScript handle of one running pipeline. Its members are asynchronous
// and work on the engine's handle, held in a slot, in the order JavaScript called them: each
// call takes its turn in the slot's line at the call, on the JavaScript thread, and its body
// waits for the turns before it. So of two `result` calls the first takes the handle, whichever
// body starts first. `result` takes the handle out for good, and so does a `pause` that got its
// snapshot; afterwards the object is consumed. Collecting the object while the slot still holds
// the handle releases it, which aborts a run that is still going.

#include <memory>
#include <optional>
#include <string_view>

#include "napi/values/primitives.hpp"
#include "pipeline/handler.hpp"
#include "runtime/turn_queue.hpp"

namespace vornek::node::pipeline_area {

//! The engine's handle of the run, until `result` (or a successful `pause`) takes it.
struct PipelineHandlerSlot {
  //! `handler` is read or changed only by the holder of the line's current turn.
  runtime::TurnQueue turns;
  std::optional<pipeline::PipelineHandler> handler;
};

struct JsPipelineHandler {
  static constexpr std::string_view kJsName = "PipelineHandler";
  static constexpr std::string_view kNativePath =
      "vornek_node::pipeline::handler::JsPipelineHandler";
  std::shared_ptr<PipelineHandlerSlot> inner;

  //! A slot holding `handler`.
  static JsPipelineHandler holding(pipeline::PipelineHandler handler);
};

//! Commits the member block of `PipelineHandler`.
void commit_pipeline_handler_members();

}  // namespace vornek::node::pipeline_area

namespace vornek::napi {

//! A new `PipelineHandler` instance owning the slot.
template <>
struct ToNapiValue<node::pipeline_area::JsPipelineHandler> {
  static Result<napi_value> to_napi_value(napi_env env,
                                          node::pipeline_area::JsPipelineHandler handler);
};

}  // namespace vornek::napi
