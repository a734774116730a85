#pragma once
// `Stage` and `ParallelStage`: the stage definitions JavaScript hands to a builder. Each object
// holds one engine stage until the first builder, parallel stage or loop stage takes it; from
// then on it is consumed and its getters answer "".

#include <memory>
#include <string_view>

#include "napi/error.hpp"
#include "node/pipeline/locked.hpp"
#include "pipeline/stage.hpp"

namespace vornek::node::pipeline_area {

struct JsStage {
  static constexpr std::string_view kJsName = "Stage";
  static constexpr std::string_view kNativePath = "vornek_node::pipeline::stage::JsStage";
  std::shared_ptr<Locked<pipeline::Stage>> stage;
};

struct JsParallelStage {
  static constexpr std::string_view kJsName = "ParallelStage";
  static constexpr std::string_view kNativePath = "vornek_node::pipeline::stage::JsParallelStage";
  std::shared_ptr<Locked<pipeline::ParallelStage>> stage;
};

//! Takes the stage out of `stage`: "Stage already consumed by a Pipeline" when it was taken.
napi::Result<pipeline::Stage> take_stage(JsStage& stage);
//! Takes the parallel stage out: "ParallelStage already consumed by a Pipeline".
napi::Result<pipeline::ParallelStage> take_parallel_stage(JsParallelStage& stage);

//! Commits the member block of `Stage`.
void commit_stage_members();
//! Commits the member block of `ParallelStage`.
void commit_parallel_stage_members();

}  // namespace vornek::node::pipeline_area
