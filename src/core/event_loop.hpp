#pragma once
// Starting a run's event loop. Workflow::run starts a run from its StartEvent; restoring a run
// from a snapshot starts the same loop with the snapshot's pending events. Both go this way:
//
//   RunChannels channels = RunChannels::make();
//   Context ctx(channels.inbox.events, channels.stream);   // or with_session_refs, restored state
//   std::expected<WorkflowHandler, WorkflowError> handler =
//       start_run(std::move(channels), ctx, settings, run_id, std::move(events));
//
// The loop is the only reader of the run's inbox. Each turn it takes, in this fixed order, the
// first that is there: a step failure (ends the run), an event (not while paused), the run's
// time-out (ends the run with the time elapsed), a control message. Events are routed by type
// name to the steps that accept them, one task per step; a StopEvent ends the run with itself,
// an input request pauses it (or is answered in place by the workflow's input handler), an
// event no step accepts ends it with NoHandler. When the run has ended the loop sends its
// outcome, aborts the step tasks still running, and publishes "vornek::StreamEnd" last.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/duration.hpp"
#include "common/uuid.hpp"
#include "core/context.hpp"
#include "core/event_envelope.hpp"
#include "core/loop_inbox.hpp"
#include "core/stream_event.hpp"
#include "core/workflow.hpp"
#include "core/workflow_error.hpp"
#include "core/workflow_handler.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/broadcast.hpp"

namespace vornek::core {

//! What a run's loop takes from its workflow.
struct RunSettings {
  std::string workflow_name;
  //! The whole run's limit, measured from the loop's start; none = no limit. A negative limit
  //! counts as zero; one beyond the clock's range works as no limit.
  std::optional<common::Duration> timeout;
  //! Immutable, shared with the workflow and its other runs; never null.
  std::shared_ptr<const RoutingTable> routing_table;
  SharedInputHandler input_handler;  //!< may be null
  bool auto_publish_events = true;
  //! Whether the run keeps the events it routes, for its snapshots: not when nothing can ask it
  //! for one (HandlerReach::ResultOnly).
  bool keeps_events = true;

  //! The settings of `workflow`.
  static RunSettings of(const Workflow& workflow);
};

//! The channels of a run about to start: the loop's inbox and the run's event stream (capacity
//! 256). `initial_stream` is subscribed before anything can be published, so the handler's
//! initial stream sees every event of the run.
struct RunChannels {
  LoopInbox inbox;
  Context::StreamSender stream;
  runtime::BroadcastReceiver<StreamEvent> initial_stream;

  static RunChannels make();
};

//! Starts a run's loop and answers its handler; the run is under way when it answers.
//!
//! `ctx` must have been made on `channels.inbox.events` and `channels.stream`, and already hold
//! what the run starts from (metadata "run_id" and "workflow_name", its state, its pause policy,
//! its workflow-level retry policy). `initial_events` are queued first, in order, ahead of
//! anything the run sends later. With `start_paused` the loop takes no event until it is
//! resumed (ResumeInPlace or an input response). Must be called from a task of a runtime: the
//! loop task is spawned on that runtime (std::logic_error otherwise). ChannelClosed only if
//! the events cannot be queued, which does not happen.
std::expected<WorkflowHandler, WorkflowError> start_run(RunChannels channels, Context ctx,
                                                        RunSettings settings, common::Uuid run_id,
                                                        std::vector<EventEnvelope> initial_events,
                                                        bool start_paused = false);

}  // namespace vornek::core
