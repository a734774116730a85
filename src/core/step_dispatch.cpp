/*
 * Turns one event and the steps that accept it into running work. Both dispatch overloads end in
 * spawn_steps, which gives each step its own event, Context copy and span, and bundles them with
 * the shared StepRun into a StepInvocation. A handler may then start in place; otherwise step_task
 * picks the coroutine for the step's kind and it is spawned. A StepRun has to exist before that,
 * since the invocations share its senders and counter.
 */
#include "core/step_dispatch.hpp"

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include <exception>
#include <string>
#include <utility>

#include "core/span_hook.hpp"
#include "core/trace_target.hpp"
#include "events/event.hpp"
#include "runtime/error.hpp"
#include "telemetry/trace.hpp"

namespace vornek::core {

namespace {

// Runs one step task. An exception escaping it would otherwise end the task unnoticed and leave
// the run waiting for a step that is gone: it fails the step instead. The task's own
// cancellation goes on unwinding.
runtime::Awaitable<void> guard_step_task(std::string step_name, StepFailureSender step_error_tx,
                                         runtime::Awaitable<void> body) {
  // Kept for after the try block, because a coroutine cannot co_await inside a catch handler and
  // the cancellation state below has to be awaited. The name and sender are value parameters, so
  // they live in the coroutine frame until then.
  std::exception_ptr escaped;
  try {
    co_await std::move(body);
  } catch (...) {
    escaped = std::current_exception();
  }
  if (!escaped) co_return;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // The test is whether this task was cancelled, not what was thrown: once cancellation was
  // requested, an unrelated exception is rethrown too and is not reported as a step failure.
  if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(escaped);
  report_step_error(
      step_error_tx,
      WorkflowError::step_failed(std::move(step_name),
                                 AnyError::from_message(runtime::describe_exception(escaped))));
}

// The step's span, a child of the thread's current span.
telemetry::Span step_span(const StepKind& step, std::string_view event_type) {
  using telemetry::Level;
  const std::string& name = step.name();
  switch (step.kind()) {
    case StepKind::Kind::Handler:
      return VORNEK_SPAN(Level::Info, kEventLoopTarget, "workflow.step", field("step_name", name),
                         field("event_type", event_type));
    case StepKind::Kind::SubWorkflow:
      return VORNEK_SPAN(Level::Info, kEventLoopTarget, "workflow.subworkflow",
                         field("step_name", name), field("event_type", event_type));
    case StepKind::Kind::SubPipeline:
      return VORNEK_SPAN(Level::Info, kEventLoopTarget, "workflow.subpipeline",
                         field("step_name", name), field("event_type", event_type));
    case StepKind::Kind::ParallelSubWorkflows: {
      const auto& parallel = *step.get<ParallelSubWorkflowsStep>();
      const std::uint64_t branch_count = parallel.branches.size();
      return VORNEK_SPAN(Level::Info, kEventLoopTarget, "workflow.parallel_subworkflows",
                         field("step_name", name), field("event_type", event_type),
                         field("join_strategy", join_strategy_name(parallel.join_strategy)),
                         field("branch_count", branch_count));
    }
  }
  // Reached only by a value outside the four kinds; step_task terminates on the same value.
  return telemetry::Span();
}

// The task of one invocation. A handler step guards itself; the other kinds are guarded here.
runtime::Awaitable<void> step_task(const StepKind& step, StepInvocation invocation) {
  switch (step.kind()) {
    case StepKind::Kind::Handler:
      // share() hands over a pointer that owns the whole step, so the registration outlives the
      // routing table's entry for as long as the task needs it.
      return run_handler_step(step.share<StepRegistration>(), std::move(invocation));
    case StepKind::Kind::SubWorkflow: {
      // Copied in a statement of its own because the call below moves `invocation`. Function
      // arguments have no fixed evaluation order, so reading invocation.run among them could
      // happen after the move. The two cases below do the same.
      StepFailureSender step_error_tx = invocation.run->step_error_tx;
      return guard_step_task(
          step.name(), std::move(step_error_tx),
          run_sub_workflow_step(*step.get<SubWorkflowStep>(), std::move(invocation)));
    }
    case StepKind::Kind::SubPipeline: {
      StepFailureSender step_error_tx = invocation.run->step_error_tx;
      return guard_step_task(
          step.name(), std::move(step_error_tx),
          run_sub_pipeline_step(*step.get<SubPipelineStep>(), std::move(invocation)));
    }
    case StepKind::Kind::ParallelSubWorkflows: {
      StepFailureSender step_error_tx = invocation.run->step_error_tx;
      return guard_step_task(
          step.name(), std::move(step_error_tx),
          run_parallel_sub_workflows(*step.get<ParallelSubWorkflowsStep>(), std::move(invocation)));
    }
  }
  std::terminate();
}

// Spawns the step tasks into `step_tasks`: a light task group (the loop's) or a task set.
template <class Tasks>
void spawn_steps(const RoutingTable::StepList& steps, events::EventBox event, const Context& ctx,
                 const SharedStepRun& run, Tasks& step_tasks) {
  // With no steps the loop does nothing and `event` is simply destroyed. With three steps, indexes
  // 0 and 1 get clones and index 2 takes the original, so two clones are made.
  const std::size_t count = steps.size();
  for (std::size_t i = 0; i < count; ++i) {
    const StepKind& step = steps[i];
    // Each step gets its own copy; the last one takes the event itself.
    events::EventBox own = i + 1 < count ? event->clone_boxed() : std::move(event);
    // Read while `own` still holds the event; the invocation below moves it away.
    const std::string_view event_type = own->event_type();
    Context step_ctx = ctx;
    if (const auto* handler_step = step.get<StepRegistration>()) {
      // Assigned even when the handler has no retry policy, so a null replaces whatever step
      // policy `ctx` carried. For the other kinds the slot stays as copied from `ctx`.
      step_ctx.retry_stack().step = handler_step->retry;
    }
    telemetry::Span span = step_span(step, event_type);
    // Made before the span is moved into the invocation. The in-place start only borrows the hook,
    // so it is still here for the spawn when that start is refused.
    std::shared_ptr<const SpanHook> hook = span_hook(span);
    StepInvocation invocation{std::move(own), event_type, std::move(step_ctx), run,
                              std::move(span)};
    // For the other kinds share() gives null and the start is not tried. On true the handler has
    // been started here and must not be spawned as well; on false the same invocation goes on to
    // the task below.
    if (auto handler_step = step.share<StepRegistration>();
        handler_step && start_handler_step_here(handler_step, invocation, hook.get())) {
      continue;
    }
    step_tasks.spawn(step_task(step, std::move(invocation)), std::move(hook));
  }
}

}  // namespace

void dispatch(const RoutingTable::StepList& steps, events::EventBox event, const Context& ctx,
              const SharedStepRun& run, runtime::TaskGroup& step_tasks) {
  spawn_steps(steps, std::move(event), ctx, run, step_tasks);
}

void dispatch(const RoutingTable::StepList& steps, const events::Event& event, const Context& ctx,
              const EventSender& event_tx, const StepFailureSender& step_error_tx,
              runtime::TaskSet<void>& step_tasks, const StepCounter& steps_completed,
              common::Uuid run_id, bool auto_publish_events) {
  // The caller keeps its event, so one clone is made up front and spawn_steps treats it as the
  // original: three steps cost three clones in all. Each call also makes a new StepRun, and passes
  // no direct_steps to it.
  spawn_steps(steps, event.clone_boxed(), ctx,
              make_step_run(event_tx, step_error_tx, steps_completed, run_id,
                            auto_publish_events ? &ctx : nullptr),
              step_tasks);
}

SharedStepRun make_step_run(EventSender event_tx, StepFailureSender step_error_tx,
                            StepCounter steps_completed, common::Uuid run_id,
                            const Context* lifecycle_ctx,
                            std::shared_ptr<DirectSteps> direct_steps) {
  // The Context is copied into the StepRun, so `lifecycle_ctx` needs to be valid only during this
  // call. An empty optional is what marks a run without lifecycle publishing.
  std::optional<Context> lifecycle;
  if (lifecycle_ctx) lifecycle.emplace(*lifecycle_ctx);
  return std::make_shared<const StepRun>(StepRun{std::move(event_tx), std::move(step_error_tx),
                                                 std::move(steps_completed), run_id,
                                                 std::move(lifecycle), std::move(direct_steps)});
}

}  // namespace vornek::core
