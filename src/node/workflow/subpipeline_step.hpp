#pragma once
// `SubPipelineStep`: a step that runs a pipeline, or any executable, inside a workflow; made as
// a value first and added with `Workflow.addSubpipelineStepObj`.

#include <memory>
#include <string_view>

#include "napi/error.hpp"
#include "node/workflow/workflow.hpp"

namespace vornek::node::workflow {

struct JsSubPipelineStep {
  static constexpr std::string_view kJsName = "SubPipelineStep";
  static constexpr std::string_view kNativePath =
      "vornek_node::workflow::subpipeline_step::JsSubPipelineStep";
  SubPipelineRecord record;
};

//! The executable of a sub-pipeline step made from a `Pipeline` argument: a copy of the
//! pipeline's definition (JavaScript thread).
napi::Result<std::shared_ptr<const core::SubExecutable>> pipeline_executable(napi_env env,
                                                                             napi_value pipeline);

//! Commits the member block of `SubPipelineStep`.
void commit_subpipeline_step_members();

}  // namespace vornek::node::workflow
