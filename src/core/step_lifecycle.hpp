#pragma once
// Lifecycle records and progress reports that step tasks publish on their run's stream while
// the workflow's auto-publish setting is on.
//
// A lifecycle record is a DynamicEvent "vornek::lifecycle" whose data is an object with "kind"
// and any of "step_name", "event_type", "duration_ms" (unsigned) and "error" (the error's
// message):
//   "event_routed"   {kind, event_type}                      from the event loop
//   "step_started"   {kind, step_name, event_type}
//   "step_completed" {kind, step_name, duration_ms}
//   "step_failed"    {kind, step_name, duration_ms, error}

#include <cstdint>
#include <optional>
#include <string>

#include "common/uuid.hpp"
#include "core/context.hpp"
#include "core/step_tasks.hpp"
#include "events/fwd.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::core {

//! A DynamicEvent "vornek::lifecycle" with `record` as its data (no payload).
events::EventBox lifecycle_event(events::JsonValue record);

//! Publishes the record with "kind" and each key whose argument is present.
runtime::Awaitable<void> emit_lifecycle_event(Context lifecycle_ctx, std::string kind,
                                              std::optional<std::string> step_name,
                                              std::optional<std::string> event_type,
                                              std::optional<std::uint64_t> duration_ms,
                                              std::optional<std::string> error);

//! Raises `steps_completed` by one and publishes a ProgressEvent of kind Workflow with the new
//! count as `current`, no total or percent, `step_name` as label and the run's id.
runtime::Awaitable<void> emit_step_progress(Context lifecycle_ctx, StepCounter steps_completed,
                                            std::string step_name, common::Uuid run_id);

}  // namespace vornek::core
