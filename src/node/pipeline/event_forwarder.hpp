#pragma once
// Delivering a pipeline run's events to a `streamEvents` callback: one call per published
// record, in publication order, as the plain object {branchName, event, stageName,
// workflowRunId}. Records lost because the forwarder fell more than the broadcast's capacity
// behind are skipped; nothing else is dropped (the callback's queue is unbounded).

#include <memory>

#include "node/workflow/workflow_events.hpp"
#include "pipeline/handler.hpp"

namespace vornek::node::pipeline_area {

//! Starts a detached task that forwards `stream` to `callback` until the stream ends (the run
//! has ended and its handle is gone), then drops both.
void spawn_pipeline_event_forwarder(pipeline::PipelineEventStream stream,
                                    std::shared_ptr<const workflow::EventCallback> callback);

}  // namespace vornek::node::pipeline_area
