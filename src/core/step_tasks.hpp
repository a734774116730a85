#pragma once
// The tasks that run one step invocation each, one entry per kind of step, and what dispatch
// prepares for them (see step_dispatch.hpp).
//
// A step task reports to its run's loop only through two queues: the events it produces go into
// the event queue (each with the step's name as its source), its failure goes onto the
// step-failure queue. A queue that is closed (the run has ended) drops what is sent without
// complaint; the task still finishes normally. A task aborted from outside reports nothing.
//
// An exception that escapes a task's body (other than the task's own cancellation) is reported
// as StepFailed for the step, with the exception's text as cause.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/uuid.hpp"
#include "core/context.hpp"
#include "core/event_envelope.hpp"
#include "core/loop_inbox.hpp"
#include "core/step.hpp"
#include "events/event.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/resume_hook.hpp"
#include "telemetry/span.hpp"

namespace vornek::core {

//! How many progress reports the step tasks of one run have made; shared by all of them.
using StepCounter = std::shared_ptr<std::atomic<std::uint32_t>>;

class DirectSettlement;

//! The handler invocations of one run that were started without a task
//! (start_handler_step_here) and have not settled yet. The run's end lets go of their spans and
//! of their ways into the run, as aborting their tasks would: what they settle with later is
//! dropped.
class DirectSteps {
 public:
  DirectSteps() = default;
  DirectSteps(const DirectSteps&) = delete;
  DirectSteps& operator=(const DirectSteps&) = delete;
  ~DirectSteps();

  //! The run has ended (any thread).
  void end();

 private:
  friend class DirectSettlement;
  std::mutex mutex_;
  DirectSettlement* first_ = nullptr;  // guarded by mutex_; each links to the next
};

//! What every step invocation of one run shares, made once for the run: the queues into its loop,
//! its progress count, its id and, when it publishes lifecycle records, a context to publish
//! them through.
struct StepRun {
  EventSender event_tx;
  StepFailureSender step_error_tx;
  StepCounter steps_completed;
  common::Uuid run_id;
  //! A plain copy of the run's context when the workflow publishes lifecycle records; records
  //! and progress reports go out only through it.
  std::optional<Context> lifecycle_ctx;
  //! The run's handler invocations without a task; null when it starts none that way.
  std::shared_ptr<DirectSteps> direct_steps;
};
using SharedStepRun = std::shared_ptr<const StepRun>;

//! Everything one step invocation owns besides the step itself.
struct StepInvocation {
  events::EventBox event;  //!< the step's own copy of the dispatched event
  //! That event's type name: a view of the event's own, valid while `event` is held.
  std::string_view event_type;
  //! Handler steps: a copy of the run's context whose retry stack has the step's `retry` at the
  //! step level. Other kinds: a plain copy.
  Context ctx;
  SharedStepRun run;
  //! The step's span. Dispatch has recorded `step_name` and `event_type` (and for the parallel
  //! kind `join_strategy`, `branch_count`); the task records `otel.status_code` ("OK" or
  //! "ERROR") and `duration_ms`.
  telemetry::Span span;
};

//! A handler step's task. An exception escaping it (not its cancellation) is reported as
//! StepFailed for the step, as dispatch does for the other kinds.
runtime::Awaitable<void> run_handler_step(std::shared_ptr<const StepRegistration> step,
                                          StepInvocation invocation);
//! Starts `invocation` of `step` through the step's direct handler, without a task, when the
//! invocation allows it (the step has a direct handler, no time-out and no semaphore, and the run
//! publishes no lifecycle records but keeps its direct steps) and the handler can start on this
//! thread; `hook`, when not null, is entered around the start. What the handler ends with is
//! reported as run_handler_step reports it. False, with `invocation` untouched, when the
//! invocation runs as a task instead.
bool start_handler_step_here(const std::shared_ptr<const StepRegistration>& step,
                             StepInvocation& invocation, const runtime::ResumeHook* hook);
runtime::Awaitable<void> run_sub_workflow_step(SubWorkflowStep step, StepInvocation invocation);
runtime::Awaitable<void> run_sub_pipeline_step(SubPipelineStep step, StepInvocation invocation);
runtime::Awaitable<void> run_parallel_sub_workflows(ParallelSubWorkflowsStep step,
                                                    StepInvocation invocation);

//! Queues `outputs` in order, each with `step_name` as its source, a fresh id and the current
//! time. After the run has ended they are dropped.
inline void queue_step_outputs(const EventSender& event_tx, std::vector<events::EventBox> outputs,
                               const std::string& step_name) {
  for (auto& output : outputs) {
    (void)event_tx.send(EventEnvelope::make(std::move(output), step_name));
  }
}

//! The same for a handler's output.
inline void queue_step_outputs(const EventSender& event_tx, StepOutput&& output,
                               const std::string& step_name) {
  std::move(output).take_events([&](events::EventBox event) {
    (void)event_tx.send(EventEnvelope::make(std::move(event), step_name));
  });
}

//! Sends `error` to the loop; dropped after the run has ended.
inline void report_step_error(const StepFailureSender& step_error_tx, WorkflowError error) {
  (void)step_error_tx.send(StepFailure{std::move(error)});
}

}  // namespace vornek::core
