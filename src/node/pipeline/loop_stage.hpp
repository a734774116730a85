#pragma once
// `LoopStage`: a stage or a parallel stage run again and again in one place of a pipeline. The
// JavaScript API gives no decision callback: every pass answers Continue, so a loop stage made
// here runs its body exactly maxIterations times (none for 0) unless a pass fails.

#include <memory>
#include <string_view>

#include "napi/error.hpp"
#include "node/pipeline/locked.hpp"
#include "pipeline/stage.hpp"

namespace vornek::node::pipeline_area {

struct JsLoopStage {
  static constexpr std::string_view kJsName = "LoopStage";
  static constexpr std::string_view kNativePath = "vornek_node::pipeline::loop_stage::JsLoopStage";
  std::shared_ptr<Locked<pipeline::LoopStage>> stage;
};

//! Takes the loop stage out: "LoopStage already consumed by a Pipeline" when it was taken.
napi::Result<pipeline::LoopStage> take_loop_stage(JsLoopStage& stage);

//! Commits the member block of `LoopStage`.
void commit_loop_stage_members();

}  // namespace vornek::node::pipeline_area
