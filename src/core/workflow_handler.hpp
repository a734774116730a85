#pragma once
// WorkflowHandler: what the starter of a run holds. It delivers the run's outcome, hands out
// subscriptions to the run's event stream, sends the control messages that pause, resume,
// snapshot, abort or answer the run, and reads the run's usage and cost totals.
//
// Releasing a handler without calling result() (dropping it, or abandoning a pending result())
// first queues Abort, so the run ends with Paused; then it lets go of its channel ends in this
// order: the result receiver, the stream sender, the control sender, the loop task's join
// handle (detached, not aborted), the registry, the totals, the initial stream. A moved-from
// handler does nothing when released.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "core/context.hpp"
#include "core/loop_inbox.hpp"
#include "core/run_totals.hpp"
#include "core/session_ref.hpp"
#include "core/stream_event.hpp"
#include "core/workflow_error.hpp"
#include "core/workflow_snapshot.hpp"
#include "events/fwd.hpp"
#include "events/input_response_event.hpp"
#include "llm/token_usage.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

namespace vornek::core {

//! What a run's loop delivers once: the event that ended the run (a StopEvent) or the error.
using RunOutcome = std::expected<events::EventBox, WorkflowError>;
using ResultSender = runtime::OneshotSender<RunOutcome>;
using ResultReceiver = runtime::OneshotReceiver<RunOutcome>;

//! A subscriber fell behind: `missed` events were overwritten before it read them.
struct LagNotice {
  std::uint64_t missed = 0;
};

//! One item of an EventStream: a published event (shared; clone it for an owned copy) or a lag
//! notice.
using StreamItem = std::variant<StreamEvent, LagNotice>;

//! A subscription to a run's event stream. After a lag notice it goes on with the oldest event
//! the stream still holds. One next() at a time.
class EventStream {
 public:
  explicit EventStream(runtime::BroadcastReceiver<StreamEvent> receiver);

  //! The next item; nullopt once every sender of the stream is gone and everything held for
  //! this subscription was delivered. Cancel-safe. The stream may be destroyed while it waits.
  runtime::Awaitable<std::optional<StreamItem>> next();

 private:
  std::shared_ptr<runtime::BroadcastReceiver<StreamEvent>> receiver_;
};

//! What result() gives for a run that ended with its final event.
struct WorkflowResult {
  //! The event that ended the run (a StopEvent).
  events::EventBox event;
  //! The run's registry, kept alive (with its live entries) while the result is held.
  std::shared_ptr<SessionRefRegistry> session_refs;
  llm::TokenUsage usage_total;
  double cost_total_usd = 0.0;
};

class WorkflowHandler {
 public:
  //! Built by the run start once the loop task runs. `initial_stream` was subscribed before the
  //! loop started, so it sees every event of the run; `totals` are the ones the run's Context
  //! counts into; `session_refs` is the run's registry.
  WorkflowHandler(ResultReceiver result_receiver, Context::StreamSender stream_sender,
                  runtime::BroadcastReceiver<StreamEvent> initial_stream,
                  ControlSender control_sender, runtime::JoinHandle<void> loop_task,
                  std::shared_ptr<SessionRefRegistry> session_refs,
                  std::shared_ptr<SharedRunTotals> totals);
  WorkflowHandler(WorkflowHandler&& other) noexcept;
  WorkflowHandler& operator=(WorkflowHandler&& other) noexcept;
  ~WorkflowHandler();

  //! Awaits the run's outcome, consuming the handler. The final event comes with the totals
  //! and the registry, once the loop task has finished (its end marker is then published). An
  //! error is returned unchanged, without waiting for the loop task. ChannelClosed when the
  //! loop ended without an outcome. No time limit. Throws std::logic_error "result() called
  //! after result was already consumed" after take_result_receiver().
  runtime::Awaitable<std::expected<WorkflowResult, WorkflowError>> result() &&;

  //! Must not throw: it runs inside the delivery of the outcome and the end of the loop task.
  using ResultCallback =
      std::move_only_function<void(std::expected<WorkflowResult, WorkflowError>)>;
  //! result() for an owner that is no task: `done` gets the same outcome at the same point of
  //! the run (on the thread that delivers the error or ends the loop task), once the handler has
  //! been released. Nothing waits in a coroutine for it, so a run that only hands its outcome on
  //! costs no frame for that. Throws std::logic_error "result() called after result was already
  //! consumed", at once, after take_result_receiver().
  void on_result(ResultCallback done) &&;

  // Control. Each queues its message and returns at once, without waiting for the loop to act;
  // ChannelClosed (the message dropped) once the loop has ended.

  std::expected<void, WorkflowError> pause() const;
  std::expected<void, WorkflowError> resume_in_place() const;
  std::expected<void, WorkflowError> abort() const;
  std::expected<void, WorkflowError> respond_to_input(events::InputResponseEvent response) const;
  //! Queues Snapshot and awaits the loop's answer, without time limit; ChannelClosed when the
  //! loop has ended or drops the request unanswered. Independent of the handler once made.
  runtime::Awaitable<std::expected<WorkflowSnapshot, WorkflowError>> snapshot() const;

  //! The totals counted so far.
  llm::TokenUsage usage_total() const;
  double cost_total_usd() const;

  //! A new subscription: it sees the events published from now on.
  EventStream stream_events() const;
  //! The subscription made before the run started (it sees every event); present once.
  std::optional<EventStream> take_initial_stream();
  //! The result receiver, for an owner that awaits the outcome itself; present once. result()
  //! must not be called afterwards.
  std::optional<ResultReceiver> take_result_receiver();

 private:
  struct State;

  std::expected<void, WorkflowError> send_control(WorkflowControl message) const;
  void release() noexcept;
  static runtime::Awaitable<std::expected<WorkflowResult, WorkflowError>> finish(
      WorkflowHandler handler);

  std::unique_ptr<State> state_;
};

}  // namespace vornek::core
