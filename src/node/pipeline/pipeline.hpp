#pragma once
// `Pipeline`: a built pipeline, used once. `run` runs it to its result; `start` and `resume`
// (from a `PipelineSnapshot`) hand back a `PipelineHandler`. The record is taken inside the
// body of whichever of the three gets to it first; every later call rejects. Before that, a
// workflow's sub-pipeline step may copy the record any number of times.

#include <memory>
#include <string_view>

#include "core/step.hpp"
#include "napi/error.hpp"
#include "node/pipeline/locked.hpp"
#include "pipeline/pipeline.hpp"

namespace vornek::node::pipeline_area {

struct JsPipeline {
  static constexpr std::string_view kJsName = "Pipeline";
  static constexpr std::string_view kNativePath = "vornek_node::pipeline::pipeline::JsPipeline";
  std::shared_ptr<Locked<pipeline::Pipeline>> record;
};

//! The executable of a sub-pipeline step made from the `Pipeline` object `value`: a copy of its
//! record (stages copied, workflows, hooks and retry configuration shared), leaving the
//! `Pipeline` usable. Fails for any other value ("Failed to recover `JsPipeline` type from napi
//! value") and for a pipeline that was started already (JavaScript thread).
napi::Result<std::shared_ptr<const core::SubExecutable>> clone_for_subpipeline_step(
    napi_env env, napi_value value);

//! Commits the member block of `Pipeline`.
void commit_pipeline_members();

}  // namespace vornek::node::pipeline_area
