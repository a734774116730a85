#pragma once
// snapshot_run: the snapshot of a live run, taken by the event loop when a Snapshot control
// message arrives. The run goes on afterwards; the only lasting change is that references with
// the lifetime UntilSnapshot leave the run's registry.
//
// What the snapshot keeps of the run's session references goes into its copy of the metadata
// under two reserved keys (the run's own metadata is not changed):
//   "__vornek_serialized_session_refs": {key text: {"data": [bytes], "type_tag": tag}, ...}
//   "__vornek_dropped_session_refs": [key text, ...], the live references left behind.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"
#include "core/context.hpp"
#include "core/workflow_error.hpp"
#include "core/workflow_snapshot.hpp"
#include "events/serialized_event.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::core {

inline constexpr std::string_view kSerializedSessionRefsKey = "__vornek_serialized_session_refs";
inline constexpr std::string_view kDroppedSessionRefsKey = "__vornek_dropped_session_refs";

//! The run's state, kept events (in their JSON forms) and metadata, `workflow_name`, `run_id`,
//! the time it was taken (read last) and `pending_events` as given: the events queued in the
//! run's loop and not yet handled, in order.
//!
//! First every UntilSnapshot reference is removed from the run's registry. Then, when live
//! references remain, the context's pause policy decides:
//! - HardError: fails with SessionRefsNotSerializable, naming the live keys;
//! - WarnDrop, PickleOrError: lists the live keys as dropped (with a warning);
//! - PickleOrSerialize: writes the bytes of every reference that serializes, and lists the
//!   others (no serializer, or serializing failed) as dropped. A serializer that throws fails
//!   the snapshot with SessionRefsNotSerializable naming its key.
//! Dropped and serialized references stay live in the run.
runtime::Awaitable<std::expected<WorkflowSnapshot, WorkflowError>> snapshot_run(
    Context ctx, std::string workflow_name, common::Uuid run_id,
    std::vector<events::SerializedEvent> pending_events);

}  // namespace vornek::core
