#pragma once
// The read-only views of what a pipeline run produces: `StageResult`, `PipelineResult`,
// `PipelineSnapshot` (with its JSON text) and `ActiveWorkflowSnapshot`. Each owns one record,
// never changed after the instance is made; getters convert a field on every read, so objects
// and arrays they answer are new at each read. None has a JavaScript constructor.

#include <string_view>

#include "napi/values/primitives.hpp"
#include "pipeline/handler.hpp"
#include "pipeline/snapshot.hpp"

namespace vornek::node::pipeline_area {

struct JsStageResult {
  static constexpr std::string_view kJsName = "StageResult";
  static constexpr std::string_view kNativePath = "vornek_node::pipeline::snapshot::JsStageResult";
  pipeline::StageResult record;
};

struct JsPipelineResult {
  static constexpr std::string_view kJsName = "PipelineResult";
  static constexpr std::string_view kNativePath =
      "vornek_node::pipeline::snapshot::JsPipelineResult";
  pipeline::PipelineResult record;  //!< without its session registry
};

struct JsPipelineSnapshot {
  static constexpr std::string_view kJsName = "PipelineSnapshot";
  static constexpr std::string_view kNativePath =
      "vornek_node::pipeline::snapshot::JsPipelineSnapshot";
  pipeline::PipelineSnapshot record;
};

struct JsActiveWorkflowSnapshot {
  static constexpr std::string_view kJsName = "ActiveWorkflowSnapshot";
  static constexpr std::string_view kNativePath =
      "vornek_node::pipeline::snapshot::JsActiveWorkflowSnapshot";
  pipeline::ActiveWorkflowSnapshot record;
};

//! Commit the member blocks of the four classes.
void commit_stage_result_members();
void commit_pipeline_result_members();
void commit_pipeline_snapshot_members();
void commit_active_workflow_snapshot_members();

}  // namespace vornek::node::pipeline_area

namespace vornek::napi {

//! A new `PipelineResult` instance owning the record.
template <>
struct ToNapiValue<node::pipeline_area::JsPipelineResult> {
  static Result<napi_value> to_napi_value(napi_env env,
                                          node::pipeline_area::JsPipelineResult value);
};

//! A new `PipelineSnapshot` instance owning the record.
template <>
struct ToNapiValue<node::pipeline_area::JsPipelineSnapshot> {
  static Result<napi_value> to_napi_value(napi_env env,
                                          node::pipeline_area::JsPipelineSnapshot value);
};

}  // namespace vornek::napi
