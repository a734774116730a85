#pragma once
// `PipelineEvent`: the shape of one record of a pipeline's event stream. The module defines the
// class and its getters but makes no instance: `streamEvents` callbacks receive plain objects
// with the same four keys (see event_forwarder.hpp).

#include <optional>
#include <string>
#include <string_view>

#include "events/owned_json.hpp"

namespace vornek::node::pipeline_area {

struct JsPipelineEvent {
  static constexpr std::string_view kJsName = "PipelineEvent";
  static constexpr std::string_view kNativePath = "vornek_node::pipeline::event::JsPipelineEvent";
  std::string stage_name;
  std::string workflow_run_id;
  std::optional<std::string> branch_name;
  events::OwnedJson event;
};

//! Commits the member block of `PipelineEvent`.
void commit_pipeline_event_members();

}  // namespace vornek::node::pipeline_area
