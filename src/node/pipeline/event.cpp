#include "node/pipeline/event.hpp"

#include <nlohmann/json.hpp>

#include "napi/class_builder.hpp"
#include "napi/values/json.hpp"
#include "napi/values/optional.hpp"
#include "node/types/members.hpp"

namespace vornek::node::pipeline_area {
namespace {

using napi::Result;

Result<napi_value> read_branch_name(napi_env env, const JsPipelineEvent& self) {
  return napi::to_napi(env, self.branch_name);
}

Result<napi_value> read_event(napi_env env, const JsPipelineEvent& self) {
  return napi::to_napi(env, self.event.get());
}

Result<napi_value> read_stage_name(napi_env env, const JsPipelineEvent& self) {
  return napi::to_napi(env, self.stage_name);
}

Result<napi_value> read_workflow_run_id(napi_env env, const JsPipelineEvent& self) {
  return napi::to_napi(env, self.workflow_run_id);
}

}  // namespace

void commit_pipeline_event_members() {
  using types::member_callback;
  napi::ClassBlock(napi::class_id_of<JsPipelineEvent>(), JsPipelineEvent::kJsName)
      .getter("branchName", member_callback<JsPipelineEvent, read_branch_name>)
      .getter("event", member_callback<JsPipelineEvent, read_event>)
      .getter("stageName", member_callback<JsPipelineEvent, read_stage_name>)
      .getter("workflowRunId", member_callback<JsPipelineEvent, read_workflow_run_id>)
      .commit();
}

}  // namespace vornek::node::pipeline_area
