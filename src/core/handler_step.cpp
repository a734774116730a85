// run_handler_step: one invocation of a step run by a handler function.

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/step_lifecycle.hpp"
#include "core/step_tasks.hpp"
#include "core/time_limit.hpp"
#include "core/trace_target.hpp"
#include "runtime/error.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/time.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::core {

namespace {

using runtime::Awaitable;
using HandlerResult = std::expected<StepOutput, WorkflowError>;

// A handler that threw: its error, with the exception's text.
WorkflowError handler_threw(const std::exception_ptr& escaped) {
  return WorkflowError::other(AnyError::from_message(runtime::describe_exception(escaped)));
}

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Calls the handler once and awaits its computation, for the race against a step's time-out. A
// handler that throws fails like one that returned an error, with the exception's text as the
// error; cancellation goes on unwinding.
Awaitable<HandlerResult> call_handler(std::shared_ptr<const StepHandlerFn> handler,
                                      events::EventBox event, Context ctx) {
  std::exception_ptr escaped;
  try {
    auto computation = (*handler)(std::move(event), std::move(ctx));
    HandlerResult result = co_await std::move(computation);
    co_return result;
  } catch (...) {
    escaped = std::current_exception();
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) std::rethrow_exception(escaped);
  co_return std::unexpected(handler_threw(escaped));
}

// The handler's result within the step's time-out; none when the time-out came first.
Awaitable<std::optional<HandlerResult>> call_handler_within(const StepRegistration& step,
                                                            events::EventBox event, Context ctx) {
  using Clock = std::chrono::steady_clock;
  auto computation = call_handler(step.handler, std::move(event), std::move(ctx));
  const std::optional<Clock::time_point> deadline = deadline_after(Clock::now(), *step.timeout);
  std::optional<HandlerResult> result;
  if (deadline) {
    // A computation that is ready when the deadline passes is still taken; one that is not is
    // abandoned, and what it ends with later is dropped.
    auto racing = runtime::abandon_after(*deadline - Clock::now(), std::move(computation));
    auto raced = co_await std::move(racing);
    if (raced) result.emplace(std::move(*raced));
  } else {
    HandlerResult finished = co_await std::move(computation);
    result.emplace(std::move(finished));
  }
  co_return result;
}

// A permit of the step's semaphore. Nothing closes a step's semaphore; the task then fails as a
// broken invariant.
Awaitable<runtime::SemaphorePermit> acquire_permit(
    const std::shared_ptr<runtime::Semaphore>& semaphore) {
  auto acquiring = semaphore->acquire();
  auto acquired = co_await std::move(acquiring);
  if (!acquired) throw std::logic_error("semaphore closed");
  co_return std::move(*acquired);
}

// Publishes `record` on the run's stream at once when the stream's lock is free; else answers
// the write to await.
std::optional<Awaitable<void>> publish_record(const Context& lifecycle_ctx,
                                              events::EventBox record) {
  if (lifecycle_ctx.try_write_event_to_stream(record)) return std::nullopt;
  return lifecycle_ctx.write_event_to_stream(std::move(record));
}

}  // namespace

// What follows the handler's computation keeps its work in plain functions where it does not
// wait: a coroutine frame holds every local of the coroutine's own body, and a frame small
// enough is recycled by the worker thread instead of allocated.
namespace {

void report_timeout(const StepRun& run, const StepRegistration& step) {
  // Only the error: no span status, no record, no progress.
  report_step_error(run.step_error_tx,
                    WorkflowError::step_timeout(step.name, whole_millis(*step.timeout)));
}

// Records the failure on the span and answers the error's text.
std::string record_failure(const StepInvocation& invocation, const WorkflowError& error,
                           std::uint64_t duration_ms) {
  invocation.span.record({telemetry::field("otel.status_code", "ERROR"),
                          telemetry::field("duration_ms", duration_ms)});
  return error.message();
}

void report_failure(const StepRun& run, const StepRegistration& step,
                    const StepInvocation& invocation, WorkflowError error,
                    const std::string& message) {
  VORNEK_EVENT_IN(invocation.span, telemetry::Level::Error, kEventLoopTarget, "step failed",
                  field("step", step.name), field("error", message));
  report_step_error(run.step_error_tx,
                    WorkflowError::step_failed(step.name, AnyError(std::move(error))));
}

void report_escaped(const StepRun& run, const StepRegistration& step,
                    const std::exception_ptr& escaped) {
  report_step_error(run.step_error_tx,
                    WorkflowError::step_failed(
                        step.name, AnyError::from_message(runtime::describe_exception(escaped))));
}

}  // namespace

// One coroutine frame for the whole invocation when the step has no time-out and no semaphore:
// the handler's computation is awaited here, and so is whatever escapes the task's own code.
Awaitable<void> run_handler_step(std::shared_ptr<const StepRegistration> shared_step,
                                 StepInvocation invocation) {
  using Clock = std::chrono::steady_clock;
  const StepRegistration& step = *shared_step;
  const StepRun& run = *invocation.run;

  std::exception_ptr escaped;  // out of the task's own code (not the handler): fails the step
  try {
    // Held until the task ends, whichever way.
    std::optional<runtime::SemaphorePermit> permit;
    if (step.semaphore) {
      auto acquiring = acquire_permit(step.semaphore);
      runtime::SemaphorePermit acquired = co_await std::move(acquiring);
      permit.emplace(std::move(acquired));
    }

    if (run.lifecycle_ctx) {
      auto publishing = publish_record(
          *run.lifecycle_ctx, lifecycle_record("step_started", step.name, invocation.event_type,
                                               std::nullopt, std::nullopt));
      if (publishing) co_await std::move(*publishing);
    }

    // The duration goes only to the step's span and lifecycle records: without either, the clock
    // is not read.
    const bool timed = run.lifecycle_ctx || !invocation.span.is_disabled();
    const Clock::time_point start = timed ? Clock::now() : Clock::time_point{};
    std::optional<HandlerResult> result;  // none: the time-out came first
    if (step.timeout) {
      auto calling =
          call_handler_within(step, std::move(invocation.event), std::move(invocation.ctx));
      std::optional<HandlerResult> within = co_await std::move(calling);
      result = std::move(within);
    } else {
      // As call_handler does, without a frame of its own.
      std::exception_ptr threw;
      try {
        auto computation = (*step.handler)(std::move(invocation.event), std::move(invocation.ctx));
        HandlerResult finished = co_await std::move(computation);
        result.emplace(std::move(finished));
      } catch (...) {
        threw = std::current_exception();
      }
      if (threw) {
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (cancelled(state)) std::rethrow_exception(threw);
        result.emplace(std::unexpect, handler_threw(threw));
      }
    }

    if (!result) {
      report_timeout(run, step);
      co_return;
    }

    const std::uint64_t duration_ms = timed ? whole_millis(Clock::now() - start) : 0;
    if (*result) {
      invocation.span.record({telemetry::field("otel.status_code", "OK"),
                              telemetry::field("duration_ms", duration_ms)});
      if (run.lifecycle_ctx) {
        auto completed = publish_record(
            *run.lifecycle_ctx,
            lifecycle_record("step_completed", step.name, std::nullopt, duration_ms, std::nullopt));
        if (completed) co_await std::move(*completed);
        auto reporting = publish_record(*run.lifecycle_ctx,
                                        step_progress(*run.steps_completed, step.name, run.run_id));
        if (reporting) co_await std::move(*reporting);
      }
      queue_step_outputs(run.event_tx, std::move(**result), step.name);
      co_return;
    }

    const std::string message = record_failure(invocation, result->error(), duration_ms);
    if (run.lifecycle_ctx) {
      auto failed = emit_lifecycle_event(*run.lifecycle_ctx, "step_failed", step.name, std::nullopt,
                                         duration_ms, message);
      co_await std::move(failed);
    }
    report_failure(run, step, invocation, std::move(result->error()), message);
    co_return;
  } catch (...) {
    escaped = std::current_exception();
  }
  // An exception would otherwise end the task unnoticed and leave the run waiting for a step
  // that is gone: it fails the step instead. The task's own cancellation goes on unwinding.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) std::rethrow_exception(escaped);
  report_escaped(run, step, escaped);
}

}  // namespace vornek::core
