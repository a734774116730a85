#pragma once
// Restoring a run from a snapshot: a new run under the snapshot's workflow name and run id,
// whose context is filled from the snapshot and whose first events are the snapshot's pending
// events, in order.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/duration.hpp"
#include "core/context.hpp"
#include "core/session_ref.hpp"
#include "core/session_ref_error.hpp"
#include "core/step.hpp"
#include "core/workflow.hpp"
#include "core/workflow_error.hpp"
#include "core/workflow_handler.hpp"
#include "core/workflow_snapshot.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::core {

//! Rebuilds one serialized session reference from its bytes.
using SessionRefDeserializer =
    std::function<std::expected<std::shared_ptr<SessionRefSerializable>, SessionRefError>(
        std::span<const std::uint8_t>)>;
//! Deserializers by the type tag they read.
using SessionRefDeserializers = std::map<std::string, SessionRefDeserializer, std::less<>>;

//! The routing table of `steps`, as the workflow builder makes it: for each step in order, for
//! each type name it accepts in order, a copy appended to that name's list. Steps of every kind
//! are kept; no steps give an empty table.
RoutingTable routing_table_of(std::span<const StepKind> steps);

//! The type-tagged frame's decoder under every type tag the snapshot's serialized session
//! references name (records that are objects with a string "type_tag"; others are left for the
//! restore to report). Empty when there are none.
SessionRefDeserializers type_tagged_frame_deserializers(const WorkflowSnapshot& snapshot);

//! Starts a new run from `snapshot` and answers its handler; the run is under way by then.
//!
//! The run keeps the snapshot's workflow name and run id. Its context is filled from the
//! snapshot by restore_context (failing as it does, before anything starts); its first events
//! are the snapshot's pending events, in their order and with their source steps, ahead of
//! anything the run is sent later; `steps` (of every kind) route its events, and no steps
//! route nothing. Unlike a fresh run it publishes no lifecycle records or progress events on
//! its own, answers input requests by pausing (no input handler), has no workflow-level retry
//! policy and keeps the pause policy PickleOrError. `run_timeout` limits it as a fresh run's
//! limit does; none = no limit. Must be awaited on a runtime worker thread.
runtime::Awaitable<std::expected<WorkflowHandler, WorkflowError>> resume_from_snapshot(
    WorkflowSnapshot snapshot, std::vector<StepKind> steps,
    std::optional<common::Duration> run_timeout, SessionRefDeserializers deserializers);

//! Starts a new run of `workflow` from `snapshot`, as resume_from_snapshot does, but with every
//! setting of `workflow`: its steps, time-out, lifecycle publishing, input handler, workflow-level
//! retry policy and pause policy. Must be awaited on a runtime worker thread.
runtime::Awaitable<std::expected<WorkflowHandler, WorkflowError>> resume_workflow_from_snapshot(
    std::shared_ptr<const Workflow> workflow, WorkflowSnapshot snapshot,
    SessionRefDeserializers deserializers);

//! Fills `ctx`, a new context, from `snapshot`: its state, its kept events (read back by the
//! registered event readers, else as dynamic events of their kept type name), its metadata
//! whole, and — when the metadata holds "__vornek_serialized_session_refs" and `deserializers`
//! is not empty — its serialized session references, rebuilt under their old keys with the
//! lifetime UntilContextDrop. Every reference that cannot be rebuilt adds one sentence; any
//! sentence fails the whole with SessionRefsNotSerializable listing them, in key text order.
//! `snapshot.pending_events` is not looked at.
runtime::Awaitable<std::expected<void, WorkflowError>> restore_context(
    Context ctx, WorkflowSnapshot snapshot, SessionRefDeserializers deserializers);

}  // namespace vornek::core
