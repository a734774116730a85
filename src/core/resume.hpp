#pragma once
// Restoring a run from a snapshot: a new run under the snapshot's workflow name and run id,
// whose context is filled from the snapshot and whose first events are the snapshot's pending
// events, in order.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "core/context.hpp"
#include "core/session_ref.hpp"
#include "core/session_ref_error.hpp"
#include "core/step.hpp"
#include "core/workflow.hpp"
#include "core/workflow_error.hpp"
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
