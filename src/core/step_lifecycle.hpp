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

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/uuid.hpp"
#include "core/context.hpp"
#include "core/step_tasks.hpp"
#include "events/fwd.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::core {

//! A DynamicEvent "vornek::lifecycle" with `record` as its data (no payload).
events::EventBox lifecycle_event(events::JsonValue record);

//! The lifecycle record with "kind" and each key whose argument is present. Its data is built
//! the first time it is read.
events::EventBox lifecycle_record(std::string_view kind, std::optional<std::string_view> step_name,
                                  std::optional<std::string_view> event_type,
                                  std::optional<std::uint64_t> duration_ms,
                                  std::optional<std::string_view> error);

//! Raises `steps_completed` by one and answers the ProgressEvent that emit_step_progress
//! publishes.
events::EventBox step_progress(std::atomic<std::uint32_t>& steps_completed,
                               std::string_view step_name, common::Uuid run_id);

//! Publishes the record with "kind" and each key whose argument is present. The record is built
//! at the call (the views need not outlive it); it goes out when the result is awaited.
runtime::Awaitable<void> emit_lifecycle_event(const Context& lifecycle_ctx, std::string_view kind,
                                              std::optional<std::string_view> step_name,
                                              std::optional<std::string_view> event_type,
                                              std::optional<std::uint64_t> duration_ms,
                                              std::optional<std::string_view> error);

//! Raises `steps_completed` by one (at the call) and publishes a ProgressEvent of kind Workflow
//! with the new count as `current`, no total or percent, `step_name` as label and the run's id.
runtime::Awaitable<void> emit_step_progress(const Context& lifecycle_ctx,
                                            std::atomic<std::uint32_t>& steps_completed,
                                            std::string_view step_name, common::Uuid run_id);

}  // namespace vornek::core
