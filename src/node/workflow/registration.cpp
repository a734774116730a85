// The workflow area's load-time registration: its classes, member blocks and exports, in the
// order JavaScript sees them.

#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "node/areas.hpp"
#include "node/workflow/area_parts.hpp"
#include "node/workflow/enums.hpp"
#include "node/workflow/handler.hpp"
#include "node/workflow/subpipeline_step.hpp"
#include "node/workflow/subworkflow_step.hpp"
#include "node/workflow/workflow.hpp"
#include "node/workflow/workflow_builder.hpp"

namespace vornek::node::workflow {

void register_workflow_area() {
  // DynamicEvent, internEventType, tryDeserializeEvent, registerEventDeserializer.
  register_dynamic_event_and_exports();
  napi::declare_class<JsSubPipelineStep>();
  commit_subpipeline_step_members();
  napi::declare_class<JsSubWorkflowStep>();
  commit_subworkflow_step_members();
  napi::declare_class<JsParallelSubWorkflowsStep>();
  commit_parallel_subworkflows_step_members();
  register_native_serializer_export();
  // Context, StateNamespace, SessionNamespace.
  register_context_classes();
  napi::declare_class<JsWorkflowHandler>();
  commit_workflow_handler_members();
  napi::declare_class<JsWorkflow>();
  napi::declare_class<JsWorkflowBuilder>();
  commit_workflow_members();
  commit_workflow_builder_members();
  commit_workflow_builder_checkpoint_store();
  napi::register_module_export(std::nullopt, "SessionPausePolicy", session_pause_policy_object);
}

}  // namespace vornek::node::workflow
