#pragma once
// Dispatch: starts one task per step that accepts an event. It copies what each invocation
// needs, opens the step's span and spawns the step task of its kind into the run's task set; it
// never waits for a step and never fails.

#include "common/uuid.hpp"
#include "core/context.hpp"
#include "core/loop_inbox.hpp"
#include "core/step_tasks.hpp"
#include "core/workflow.hpp"
#include "events/fwd.hpp"
#include "runtime/task_group.hpp"
#include "runtime/task_set.hpp"

namespace vornek::core {

//! For each of `steps`, in order: a handler step started at once without a task where it allows
//! (start_handler_step_here), else a task of its kind (run_handler_step, run_sub_workflow_step,
//! run_sub_pipeline_step, run_parallel_sub_workflows) with its own copy of `event` (the last one
//! gets `event` itself), a span that is a child of the thread's current span ("workflow.step",
//! "workflow.subworkflow", "workflow.subpipeline" or "workflow.parallel_subworkflows", at INFO)
//! and is entered on every start and resumption of the task, and lifecycle publishing when `run`
//! has a lifecycle context. A task's escaped exception (not its cancellation) is reported as
//! StepFailed for its step.
void dispatch(const RoutingTable::StepList& steps, events::EventBox event, const Context& ctx,
              const SharedStepRun& run, runtime::TaskGroup& step_tasks);

//! The same with runtime tasks in a task set, which can be joined, and the run's parts given one
//! by one (lifecycle publishing through a copy of `ctx` when `auto_publish_events` is on).
void dispatch(const RoutingTable::StepList& steps, const events::Event& event, const Context& ctx,
              const EventSender& event_tx, const StepFailureSender& step_error_tx,
              runtime::TaskSet<void>& step_tasks, const StepCounter& steps_completed,
              common::Uuid run_id, bool auto_publish_events);

//! What the step tasks of one run share; `lifecycle_ctx` (copied) when the run publishes
//! lifecycle records, else null; `direct_steps` when the run may start handler steps without a
//! task (start_handler_step_here), to end with it.
SharedStepRun make_step_run(EventSender event_tx, StepFailureSender step_error_tx,
                            StepCounter steps_completed, common::Uuid run_id,
                            const Context* lifecycle_ctx,
                            std::shared_ptr<DirectSteps> direct_steps = nullptr);

}  // namespace vornek::core
