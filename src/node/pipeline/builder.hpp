#pragma once
// `PipelineBuilder`: collects a pipeline's name, stages and settings; `build` validates them and
// moves the record into a new `Pipeline`. Every member but `build` returns the builder itself;
// after the first `build` (whether it succeeded or not) the builder is consumed.

#include <memory>
#include <string_view>

#include "node/pipeline/locked.hpp"
#include "pipeline/pipeline.hpp"

namespace vornek::node::pipeline_area {

struct JsPipelineBuilder {
  static constexpr std::string_view kJsName = "PipelineBuilder";
  static constexpr std::string_view kNativePath =
      "vornek_node::pipeline::builder::JsPipelineBuilder";
  std::shared_ptr<Locked<pipeline::Pipeline>> record;
};

//! Commits the member block of `PipelineBuilder`.
void commit_pipeline_builder_members();

}  // namespace vornek::node::pipeline_area
