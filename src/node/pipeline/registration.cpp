// The pipeline area's load-time registration: its classes, member blocks and the two
// enumeration exports, in the order JavaScript sees them.

#include <array>
#include <string_view>
#include <vector>

#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/primitives.hpp"
#include "napi/values/string_enum.hpp"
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

// These are names for JavaScript to use; neither way of creating a `LoopStage` accepts a decision,
// so choosing one here has no effect on a loop.
constexpr std::array<std::string_view, 3> kLoopDecisions{"Continue", "Done", "Abort"};
constexpr std::array<std::string_view, 2> kJoinStrategies{"WaitAll", "FirstCompletes"};

}  // namespace

// A class is declared before its member block is committed, as the block is attached through the
// class's id. Moving a call changes the order of what JavaScript sees, so a new class or export
// needs its place chosen with care.
void register_pipeline_area() {
  napi::declare_class<JsLoopStage>();
  commit_loop_stage_members();
  napi::register_module_export(std::nullopt, "LoopDecision", [](napi_env env) {
    return napi::enumeration_object(env, kLoopDecisions);
  });
  napi::declare_class<JsPipelineEvent>();
  commit_pipeline_event_members();
  napi::declare_class<JsStage>();
  commit_stage_members();
  napi::declare_class<JsParallelStage>();
  // This export sits between the declaration of the parallel stage and its member block: the two
  // need not be neighbours, just in that order.
  napi::register_module_export(std::nullopt, "JoinStrategy", [](napi_env env) {
    return napi::enumeration_object(env, kJoinStrategies);
  });
  commit_parallel_stage_members();
  napi::declare_class<JsPipelineBuilder>();
  commit_pipeline_builder_members();
  napi::declare_class<JsPipelineHandler>();
  commit_pipeline_handler_members();
  napi::declare_class<JsPipeline>();
  commit_pipeline_members();

  // Results and snapshots: the three first declarations come before any of their blocks.
  napi::declare_class<JsStageResult>();
  napi::declare_class<JsPipelineResult>();
  napi::declare_class<JsPipelineSnapshot>();
  commit_stage_result_members();
  commit_pipeline_result_members();
  // Declared after two blocks are already committed, and its own block comes last. The
  // `activeSnapshots` getter in the block before it makes instances of this class, but not until
  // JavaScript reads it.
  napi::declare_class<JsActiveWorkflowSnapshot>();
  commit_pipeline_snapshot_members();
  commit_active_workflow_snapshot_members();
}

}  // namespace vornek::node::pipeline_area
