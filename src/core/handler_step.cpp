// run_handler_step: one invocation of a step run by a handler function.

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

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

void record_success(const telemetry::Span& span, std::uint64_t duration_ms) {
  span.record(
      {telemetry::field("otel.status_code", "OK"), telemetry::field("duration_ms", duration_ms)});
}

// Records the failure on the span and answers the error's text.
std::string record_failure(const telemetry::Span& span, const WorkflowError& error,
                           std::uint64_t duration_ms) {
  span.record({telemetry::field("otel.status_code", "ERROR"),
               telemetry::field("duration_ms", duration_ms)});
  return error.message();
}

void report_failure(const StepRun& run, const StepRegistration& step,
                    const telemetry::Span& span, WorkflowError error,
                    const std::string& message) {
  VORNEK_EVENT_IN(span, telemetry::Level::Error, kEventLoopTarget, "step failed",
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
      record_success(invocation.span, duration_ms);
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

    const std::string message = record_failure(invocation.span, result->error(), duration_ms);
    if (run.lifecycle_ctx) {
      auto failed = emit_lifecycle_event(*run.lifecycle_ctx, "step_failed", step.name, std::nullopt,
                                         duration_ms, message);
      co_await std::move(failed);
    }
    report_failure(run, step, invocation.span, std::move(result->error()), message);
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

// An invocation started without a task: what its task would hold while the handler runs, until
// the handler settles or the run ends.
class DirectSettlement final : public StepSettlement {
 public:
  DirectSettlement(std::shared_ptr<const StepRegistration> step, StepInvocation& invocation)
      : step_(std::move(step)),
        run_(invocation.run),
        span_(std::move(invocation.span)),
        timed_(!span_.is_disabled()),
        started_(timed_ ? Clock::now() : Clock::time_point{}),
        steps_(run_->direct_steps) {
    std::lock_guard guard(steps_->mutex_);
    next_ = std::exchange(steps_->first_, this);
    if (next_ != nullptr) next_->previous_ = this;
  }

  ~DirectSettlement() override {
    std::lock_guard guard(steps_->mutex_);
    unlink();
  }

  // The invocation back as it was, for a handler that could not start here.
  void give_back(StepInvocation& invocation) {
    std::lock_guard guard(steps_->mutex_);
    invocation.span = std::move(span_);
    run_.reset();
    unlink();
  }

  void settle(HandlerResult result) override {
    SharedStepRun run;
    telemetry::Span span;
    {
      std::lock_guard guard(steps_->mutex_);
      if (!run_) return;  // settled before, or the run has ended
      run = std::move(run_);
      span = std::move(span_);
      unlink();
    }
    const std::uint64_t duration_ms = timed_ ? whole_millis(Clock::now() - started_) : 0;
    const StepRegistration& step = *step_;
    // As in the task: what escapes the reporting fails the step, so that the run never waits for
    // a step that is gone.
    try {
      if (result) {
        record_success(span, duration_ms);
        queue_step_outputs(run->event_tx, std::move(*result), step.name);
        return;
      }
      const std::string message = record_failure(span, result.error(), duration_ms);
      report_failure(*run, step, span, std::move(result.error()), message);
    } catch (...) {
      report_escaped(*run, step, std::current_exception());
    }
  }

  // The run has ended: the span and the run are let go of (under the list's lock).
  void abandon(SharedStepRun& run, telemetry::Span& span) {
    run = std::move(run_);
    span = std::move(span_);
    previous_ = next_ = nullptr;
    linked_ = false;
  }

  DirectSettlement* next() const { return next_; }

 private:
  using Clock = std::chrono::steady_clock;

  void unlink() {
    if (!linked_) return;
    linked_ = false;
    if (previous_ != nullptr) {
      previous_->next_ = next_;
    } else {
      steps_->first_ = next_;
    }
    if (next_ != nullptr) next_->previous_ = previous_;
    previous_ = next_ = nullptr;
  }

  const std::shared_ptr<const StepRegistration> step_;
  SharedStepRun run_;  // null once settled or abandoned
  telemetry::Span span_;
  const bool timed_;
  const Clock::time_point started_;
  const std::shared_ptr<DirectSteps> steps_;
  // Guarded by the list's lock.
  DirectSettlement* previous_ = nullptr;
  DirectSettlement* next_ = nullptr;
  bool linked_ = true;
};

DirectSteps::~DirectSteps() = default;

void DirectSteps::end() {
  // Let go of them outside the lock: a span that closes exports, and a run's last reference goes.
  std::vector<std::pair<SharedStepRun, telemetry::Span>> left;
  {
    std::lock_guard guard(mutex_);
    for (DirectSettlement* settlement = first_; settlement != nullptr;) {
      DirectSettlement* next = settlement->next();
      auto& [run, span] = left.emplace_back();
      settlement->abandon(run, span);
      settlement = next;
    }
    first_ = nullptr;
  }
}

namespace {

struct DirectStart {
  const DirectStepHandler& handler;
  StepInvocation& invocation;
  std::shared_ptr<StepSettlement> settlement;
  bool started = false;
};

void start_direct(void* arg) {
  auto& start = *static_cast<DirectStart*>(arg);
  start.started =
      start.handler.start_here(start.invocation.event, start.invocation.ctx, start.settlement);
}

}  // namespace

bool start_handler_step_here(const std::shared_ptr<const StepRegistration>& step,
                             StepInvocation& invocation, const runtime::ResumeHook* hook) {
  const StepRun& run = *invocation.run;
  if (!step->direct || step->timeout || step->semaphore || run.lifecycle_ctx ||
      !run.direct_steps) {
    return false;
  }
  auto settlement = std::make_shared<DirectSettlement>(step, invocation);
  DirectSettlement& own = *settlement;
  DirectStart start{*step->direct, invocation, std::move(settlement)};
  if (hook != nullptr) {
    hook->around(start_direct, &start);
  } else {
    start_direct(&start);
  }
  if (!start.started) own.give_back(invocation);
  return start.started;
}

}  // namespace vornek::core
