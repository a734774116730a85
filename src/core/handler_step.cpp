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

constexpr const char* kTarget = "vornek_core::event_loop";

// Calls the handler once and awaits its computation. A handler that throws fails like one that
// returned an error, with the exception's text as the error; cancellation goes on unwinding.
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
  if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(escaped);
  co_return std::unexpected(
      WorkflowError::other(AnyError::from_message(runtime::describe_exception(escaped))));
}

}  // namespace

Awaitable<void> run_handler_step(StepRegistration step, StepInvocation invocation) {
  using Clock = std::chrono::steady_clock;

  // Held until the task ends, whichever way.
  std::optional<runtime::SemaphorePermit> permit;
  if (step.semaphore) {
    auto acquiring = step.semaphore->acquire();
    auto acquired = co_await std::move(acquiring);
    // Nothing closes a step's semaphore; the task then fails as a broken invariant.
    if (!acquired) throw std::logic_error("semaphore closed");
    permit.emplace(std::move(*acquired));
  }

  if (invocation.lifecycle_ctx) {
    auto publishing = emit_lifecycle_event(*invocation.lifecycle_ctx, "step_started", step.name,
                                           invocation.event_type, std::nullopt, std::nullopt);
    co_await std::move(publishing);
  }

  const Clock::time_point start = Clock::now();
  std::optional<HandlerResult> result;  // none: the time-out came first
  {
    auto computation = call_handler(step.handler, std::move(invocation.event), invocation.ctx);
    std::optional<Clock::time_point> deadline;
    if (step.timeout) deadline = deadline_after(Clock::now(), *step.timeout);
    if (deadline) {
      // A computation that is ready when the deadline passes is still taken.
      auto racing = runtime::timeout(*deadline - Clock::now(), std::move(computation));
      auto raced = co_await std::move(racing);
      if (raced) result.emplace(std::move(*raced));
    } else {
      HandlerResult finished = co_await std::move(computation);
      result.emplace(std::move(finished));
    }
  }

  if (!result) {
    // Only the error: no span status, no record, no progress.
    report_step_error(invocation.step_error_tx,
                      WorkflowError::step_timeout(step.name, whole_millis(*step.timeout)));
    co_return;
  }

  const std::uint64_t duration_ms = whole_millis(Clock::now() - start);
  if (*result) {
    invocation.span.record(
        {telemetry::field("otel.status_code", "OK"), telemetry::field("duration_ms", duration_ms)});
    if (invocation.lifecycle_ctx) {
      auto completed = emit_lifecycle_event(*invocation.lifecycle_ctx, "step_completed", step.name,
                                            std::nullopt, duration_ms, std::nullopt);
      co_await std::move(completed);
      auto progress = emit_step_progress(*invocation.lifecycle_ctx, invocation.steps_completed,
                                         step.name, invocation.run_id);
      co_await std::move(progress);
    }
    queue_step_outputs(invocation.event_tx, std::move(**result).into_events(), step.name);
    co_return;
  }

  WorkflowError& error = result->error();
  invocation.span.record({telemetry::field("otel.status_code", "ERROR"),
                          telemetry::field("duration_ms", duration_ms)});
  std::string message = error.message();
  if (invocation.lifecycle_ctx) {
    auto failed = emit_lifecycle_event(*invocation.lifecycle_ctx, "step_failed", step.name,
                                       std::nullopt, duration_ms, message);
    co_await std::move(failed);
  }
  VORNEK_EVENT_IN(invocation.span, telemetry::Level::Error, kTarget, "step failed",
                  field("step", step.name), field("error", message));
  report_step_error(invocation.step_error_tx,
                    WorkflowError::step_failed(step.name, AnyError(std::move(error))));
}

}  // namespace vornek::core
