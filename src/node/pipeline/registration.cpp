// The pipeline area's load-time registration: its classes, member blocks and the two
// enumeration exports, in the order JavaScript sees them.

#include <array>
#include <string_view>
#include <vector>

#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/primitives.hpp"
#include "node/areas.hpp"
#include "node/pipeline/builder.hpp"
#include "node/pipeline/event.hpp"
#include "node/pipeline/handler.hpp"
#include "node/pipeline/loop_stage.hpp"
#include "node/pipeline/pipeline.hpp"
#include "node/pipeline/snapshot.hpp"
#include "node/pipeline/stage.hpp"

namespace vornek::node::pipeline_area {
namespace {

template <napi::JsClass T>
void declare() {
  napi::declare_class(napi::class_id_of<T>(), T::kJsName);
}

// An enumeration object: one read-only, non-enumerable, non-configurable property per name,
// holding the name itself, defined in the given order.
template <std::size_t N>
napi::Result<napi_value> enumeration_object(napi_env env,
                                            const std::array<std::string_view, N>& names) {
  std::vector<napi_property_descriptor> properties;
  properties.reserve(N);
  for (std::string_view name : names) {
    auto value = napi::to_napi(env, name);
    if (!value) return std::unexpected(std::move(value.error()));
    properties.push_back(napi_property_descriptor{name.data(), nullptr, nullptr, nullptr, nullptr,
                                                  *value, napi_default, nullptr});
  }
  napi_value object;
  napi_status status = napi::sys::napi_create_object(env, &object);
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "Failed to create object"));
  status = napi::sys::napi_define_properties(env, object, properties.size(), properties.data());
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "Failed to define properties"));
  return object;
}

constexpr std::array<std::string_view, 3> kLoopDecisions{"Continue", "Done", "Abort"};
constexpr std::array<std::string_view, 2> kJoinStrategies{"WaitAll", "FirstCompletes"};

}  // namespace

void register_pipeline_area() {
  declare<JsLoopStage>();
  commit_loop_stage_members();
  napi::register_module_export(std::nullopt, "LoopDecision", [](napi_env env) {
    return enumeration_object(env, kLoopDecisions);
  });
  declare<JsPipelineEvent>();
  commit_pipeline_event_members();
  declare<JsStage>();
  commit_stage_members();
  declare<JsParallelStage>();
  napi::register_module_export(std::nullopt, "JoinStrategy", [](napi_env env) {
    return enumeration_object(env, kJoinStrategies);
  });
  commit_parallel_stage_members();
  declare<JsPipelineBuilder>();
  commit_pipeline_builder_members();
  declare<JsPipelineHandler>();
  commit_pipeline_handler_members();
  declare<JsPipeline>();
  commit_pipeline_members();

  // Results and snapshots: the three first declarations come before any of their blocks.
  declare<JsStageResult>();
  declare<JsPipelineResult>();
  declare<JsPipelineSnapshot>();
  commit_stage_result_members();
  commit_pipeline_result_members();
  declare<JsActiveWorkflowSnapshot>();
  commit_pipeline_snapshot_members();
  commit_active_workflow_snapshot_members();
}

}  // namespace vornek::node::pipeline_area
