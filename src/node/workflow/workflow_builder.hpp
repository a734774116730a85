#pragma once
// `WorkflowBuilder`: a workflow defined by chained calls. Step-level settings apply to the step
// added last; `build` consumes the builder and yields a `Workflow`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "napi/error.hpp"
#include "node/workflow/workflow.hpp"

namespace vornek::node::workflow {

//! What a builder holds until `build`.
struct BuilderState {
  std::optional<double> timeout_secs = 300.0;
  std::string name;
  std::vector<JsStepRecord> steps;
  std::optional<llm::RetryConfig> retry;
  bool auto_publish_events = true;
  // Recorded only: no run reads them, and build drops them.
  bool with_history = false;
  bool checkpoint_after_step = false;
  bool has_checkpoint_store = false;
  core::SessionPausePolicy session_pause_policy = core::SessionPausePolicy::PickleOrError;
};

//! The native value of a `WorkflowBuilder`; empty once built. Used on its JavaScript thread
//! only, one member call at a time, so it needs no lock.
struct JsWorkflowBuilder {
  static constexpr std::string_view kJsName = "WorkflowBuilder";
  static constexpr std::string_view kNativePath =
      "vornek_node::workflow::workflow::JsWorkflowBuilder";
  std::optional<BuilderState> state;
};

//! `Workflow.builder(name)`: a new builder.
napi::Result<napi_value> js_workflow_builder(napi_env env, napi_callback_info info);

//! Commits the two member blocks of `WorkflowBuilder`: the first (constructor and sixteen
//! methods), then the one with `checkpointStore`.
void commit_workflow_builder_members();
void commit_workflow_builder_checkpoint_store();

}  // namespace vornek::node::workflow
