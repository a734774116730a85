// Sub-workflow and sub-pipeline steps: the shared retry loop, one attempt of each kind, the
// step tasks and the report every sub-step (parallel ones too) makes when it has finished.

#include "core/sub_workflow_step.hpp"

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/retry_delay.hpp"
#include "core/step_lifecycle.hpp"
#include "core/time_limit.hpp"
#include "core/trace_target.hpp"
#include "core/workflow.hpp"
#include "core/workflow_handler.hpp"
#include "events/event.hpp"
#include "events/stop_event.hpp"
#include "runtime/error.hpp"
#include "runtime/time.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::core {

namespace {

using Clock = std::chrono::steady_clock;
using events::EventBox;
using events::JsonValue;
using runtime::Awaitable;

using Attempt = std::expected<EventBox, WorkflowError>;
//! What a child answers: its JSON result, or the attempt's error.
using ChildResult = std::expected<JsonValue, WorkflowError>;
//! Starts the child of one attempt with its input.
using RunChild = std::function<Awaitable<ChildResult>(JsonValue input)>;

WorkflowError escaped_error(const std::exception_ptr& escaped) {
  return WorkflowError::other(AnyError::from_message(runtime::describe_exception(escaped)));
}

// The child's input; a mapper that throws fails the attempt.
ChildResult map_input(const InputMapper& mapper, const events::Event& event) {
  try {
    return mapper(event);
  } catch (...) {
    return std::unexpected(escaped_error(std::current_exception()));
  }
}

// The attempt's output event; a mapper that throws or answers no event fails the attempt
// (an empty event would reach the loop and everything that reads it).
Attempt map_output(const OutputMapper& mapper, JsonValue result) {
  try {
    EventBox event = mapper(std::move(result));
    if (!event) {
      return std::unexpected(
          WorkflowError::other(AnyError::from_message("output mapper answered no event")));
    }
    return event;
  } catch (...) {
    return std::unexpected(escaped_error(std::current_exception()));
  }
}

// Awaits a child; an exception escaping it fails the attempt instead of the whole step task.
// The task's own cancellation goes on unwinding.
Awaitable<ChildResult> guard_child(Awaitable<ChildResult> child) {
  std::exception_ptr escaped;
  try {
    ChildResult result = co_await std::move(child);
    co_return result;
  } catch (...) {
    escaped = std::current_exception();
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(escaped);
  co_return std::unexpected(escaped_error(escaped));
}

// Awaits `body` for at most `limit` from now: its value, or nullopt once the deadline passed
// first; the body is then cancelled and abandoned, and whatever it ends with later is dropped.
// No limit, or one whose deadline the clock cannot hold, waits as long as the body runs; a
// negative limit counts as zero. A body that is ready when the deadline passes is still taken.
template <class T>
Awaitable<std::optional<T>> within(std::optional<common::Duration> limit, Awaitable<T> body) {
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = deadline_after(Clock::now(), *limit);
  std::optional<T> value;
  if (!deadline) {
    T finished = co_await std::move(body);
    value.emplace(std::move(finished));
    co_return value;
  }
  auto racing = runtime::abandon_after(*deadline - Clock::now(), std::move(body));
  auto raced = co_await std::move(racing);
  if (raced) value.emplace(std::move(*raced));
  co_return value;
}

// One child run of `workflow`, abandoned (and so aborted) when `limit` passes first. Its totals
// count into `parent_totals` as it goes, however it ends.
Awaitable<ChildResult> run_child_workflow(std::shared_ptr<const Workflow> workflow, JsonValue input,
                                          std::shared_ptr<SharedRunTotals> parent_totals,
                                          std::optional<common::Duration> limit,
                                          std::string step_name) {
  auto starting =
      Workflow::run(std::move(workflow), std::move(input), nullptr, std::move(parent_totals));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // The pending result owns the handler: dropping it on the time-out sends the child Abort.
  auto waiting = within(limit, std::move(*started).result());
  auto finished = co_await std::move(waiting);
  if (!finished)
    co_return std::unexpected(WorkflowError::step_timeout(step_name, whole_millis(*limit)));
  if (!*finished) co_return std::unexpected(std::move(finished->error()));
  // The registry stays with the child; its usage and cost are in the parent's totals already.
  const events::Event& last = *(*finished)->event;
  JsonValue result;
  if (const auto* stop = last.as<events::StopEvent>()) {
    result = stop->result();
  } else {
    result = last.to_json();
  }
  co_return result;
}

// One run of `executable` with the parent run's context, dropped when `limit` passes first.
Awaitable<ChildResult> run_child_executable(std::shared_ptr<const SubExecutable> executable,
                                            JsonValue input, Context ctx,
                                            std::optional<common::Duration> limit,
                                            std::string step_name) {
  auto computation = executable->execute(std::move(input), std::move(ctx));
  auto waiting = within(limit, std::move(computation));
  auto finished = co_await std::move(waiting);
  if (!finished)
    co_return std::unexpected(WorkflowError::step_timeout(step_name, whole_millis(*limit)));
  ChildResult result = std::move(*finished);
  co_return result;
}

// The retry loop of both sub-step kinds. `attempt_failed_text` is a string literal.
Awaitable<Attempt> retry_loop(std::string step_name,
                              std::shared_ptr<const InputMapper> input_mapper,
                              std::shared_ptr<const OutputMapper> output_mapper,
                              llm::SharedRetryConfig policy, EventBox event, RunChild run_child,
                              const char* attempt_failed_text, telemetry::Span span) {
  // 64-bit count and index: max_retries + 1 and the loop must not wrap at the u32 maximum.
  const std::uint64_t max_attempts = std::uint64_t{policy->max_retries} + 1;
  std::optional<WorkflowError> last_error;
  for (std::uint64_t i = 0; i < max_attempts; ++i) {
    // The input first, then the child's result, then the output event; the first failure is
    // the attempt's error.
    ChildResult child = map_input(*input_mapper, *event);
    if (child) {
      auto running = guard_child(run_child(std::move(*child)));
      ChildResult finished = co_await std::move(running);
      child = std::move(finished);
    }
    Attempt attempt = child ? map_output(*output_mapper, std::move(*child))
                            : Attempt(std::unexpect, std::move(child.error()));
    if (attempt) co_return std::move(attempt);

    const std::uint64_t attempt_number = i + 1;
    std::string error_text = attempt.error().message();
    VORNEK_EVENT_IN(span, telemetry::Level::Warn, kEventLoopTarget, attempt_failed_text,
                    field("step", step_name), field("attempt", attempt_number),
                    field("max_attempts", max_attempts), field("error", error_text));
    last_error.emplace(std::move(attempt.error()));
    if (i < policy->max_retries) {
      auto pausing =
          runtime::sleep(retry_delay_for_attempt(*policy, static_cast<std::uint32_t>(i)));
      co_await std::move(pausing);
    }
  }
  co_return std::unexpected(std::move(*last_error));
}

detail::SubStepOutcome as_outcome(Attempt attempt) {
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  std::vector<EventBox> outputs;
  outputs.push_back(std::move(*attempt));
  return outputs;
}

}  // namespace

Awaitable<Attempt> run_with_retry(SubWorkflowStep step, EventBox event, Context ctx,
                                  telemetry::Span span) {
  llm::SharedRetryConfig policy = resolve_sub_step_retry(step.retry, ctx.retry_stack());
  RunChild run_child = [workflow = step.workflow, totals = ctx.run_totals(), limit = step.timeout,
                        name = step.name](JsonValue input) {
    return run_child_workflow(workflow, std::move(input), totals, limit, name);
  };
  auto running = retry_loop(std::move(step.name), std::move(step.input_mapper),
                            std::move(step.output_mapper), std::move(policy), std::move(event),
                            std::move(run_child), "sub-workflow attempt failed", std::move(span));
  Attempt result = co_await std::move(running);
  co_return result;
}

namespace detail {

Awaitable<void> report_sub_step(std::string step_name, SubStepOutcome outcome,
                                Clock::time_point started, StepInvocation invocation,
                                const char* failure_text) {
  const std::uint64_t duration_ms = whole_millis(Clock::now() - started);
  if (outcome) {
    invocation.span.record(
        {telemetry::field("otel.status_code", "OK"), telemetry::field("duration_ms", duration_ms)});
    if (invocation.run->lifecycle_ctx) {
      auto completed = emit_lifecycle_event(*invocation.run->lifecycle_ctx, "step_completed",
                                            step_name, std::nullopt, duration_ms, std::nullopt);
      co_await std::move(completed);
      auto progress =
          emit_step_progress(*invocation.run->lifecycle_ctx, *invocation.run->steps_completed,
                             step_name, invocation.run->run_id);
      co_await std::move(progress);
    }
    queue_step_outputs(invocation.run->event_tx, std::move(*outcome), step_name);
    co_return;
  }

  invocation.span.record({telemetry::field("otel.status_code", "ERROR"),
                          telemetry::field("duration_ms", duration_ms)});
  std::string message = outcome.error().message();
  if (invocation.run->lifecycle_ctx) {
    auto failed = emit_lifecycle_event(*invocation.run->lifecycle_ctx, "step_failed", step_name,
                                       std::nullopt, duration_ms, message);
    co_await std::move(failed);
  }
  VORNEK_EVENT_IN(invocation.span, telemetry::Level::Error, kEventLoopTarget, failure_text,
                  field("step", step_name), field("error", message));
  report_step_error(invocation.run->step_error_tx,
                    WorkflowError::sub_workflow_failed(std::move(step_name), std::move(message)));
}

}  // namespace detail

Awaitable<void> run_sub_workflow_step(SubWorkflowStep step, StepInvocation invocation) {
  std::string name = step.name;
  if (invocation.run->lifecycle_ctx) {
    auto announcing = emit_lifecycle_event(*invocation.run->lifecycle_ctx, "step_started", name,
                                           invocation.event_type, std::nullopt, std::nullopt);
    co_await std::move(announcing);
  }
  const Clock::time_point started = Clock::now();
  auto running =
      run_with_retry(std::move(step), std::move(invocation.event), invocation.ctx, invocation.span);
  Attempt result = co_await std::move(running);
  auto reporting = detail::report_sub_step(std::move(name), as_outcome(std::move(result)), started,
                                           std::move(invocation), "sub-workflow step failed");
  co_await std::move(reporting);
}

Awaitable<void> run_sub_pipeline_step(SubPipelineStep step, StepInvocation invocation) {
  std::string name = step.name;
  if (invocation.run->lifecycle_ctx) {
    auto announcing = emit_lifecycle_event(*invocation.run->lifecycle_ctx, "step_started", name,
                                           invocation.event_type, std::nullopt, std::nullopt);
    co_await std::move(announcing);
  }
  const Clock::time_point started = Clock::now();
  llm::SharedRetryConfig policy = resolve_sub_step_retry(step.retry, invocation.ctx.retry_stack());
  // The executable works on the parent run's context (its state is shared).
  RunChild run_child = [executable = step.executable, ctx = invocation.ctx, limit = step.timeout,
                        name](JsonValue input) {
    return run_child_executable(executable, std::move(input), ctx, limit, name);
  };
  auto running = retry_loop(name, std::move(step.input_mapper), std::move(step.output_mapper),
                            std::move(policy), std::move(invocation.event), std::move(run_child),
                            "sub-pipeline attempt failed", invocation.span);
  Attempt result = co_await std::move(running);
  auto reporting = detail::report_sub_step(std::move(name), as_outcome(std::move(result)), started,
                                           std::move(invocation), "sub-pipeline step failed");
  co_await std::move(reporting);
}

}  // namespace vornek::core
