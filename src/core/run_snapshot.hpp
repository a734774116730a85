#pragma once
// snapshot_run: the snapshot of a live run, taken by the event loop when a Snapshot control
// message arrives.

#include <expected>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "core/context.hpp"
#include "core/workflow_error.hpp"
#include "core/workflow_snapshot.hpp"
#include "events/serialized_event.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::core {

//! The run's state, kept events, metadata and session references as a snapshot, with
//! `pending_events` (the events queued in the loop, in order) carried as they are.
runtime::Awaitable<std::expected<WorkflowSnapshot, WorkflowError>> snapshot_run(
    Context ctx, std::string workflow_name, common::Uuid run_id,
    std::vector<events::SerializedEvent> pending_events);

}  // namespace vornek::core
