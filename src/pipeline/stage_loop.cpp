// The stage loop and the loop-stage procedure, with the race of a running stage against the
// control channel and the persist step.

#include "pipeline/stage_loop.hpp"

#include <fmt/format.h>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include "core/time_limit.hpp"
#include "events/progress_event.hpp"
#include "events/progress_kind.hpp"
#include "pipeline/stage_runner.hpp"
#include "pipeline/trace_target.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::pipeline {

namespace {

using Clock = std::chrono::steady_clock;
using events::JsonValue;
using runtime::Awaitable;

//! A control message that ends the run while a stage is under way or between stages.
using Stop = std::variant<RunOutcome::Paused, RunOutcome::Aborted>;
//! What running a stage gives: its outcome or error, or a stop.
using StageStep = std::variant<StageRun, Stop>;

std::uint32_t saturate_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// The text of an exception that escaped a callback.
std::string escaped_text(const std::exception_ptr& escaped) {
  return runtime::describe_exception(escaped);
}

PipelineSnapshot capture(const StageLoop& loop, std::uint64_t position, std::uint32_t iteration) {
  return PipelineSnapshot::capture(loop.pipeline_name, loop.run_id, position, loop.results,
                                   *loop.state, iteration);
}

void publish_progress(const StageLoop& loop, std::uint64_t position, const std::string& name) {
  const std::uint32_t current = saturate_u32(position + 1);
  const std::uint32_t total = saturate_u32(loop.stages.size());
  const float percent =
      total == 0 ? 0.0f
                 : static_cast<float>(std::min(
                       100.0, static_cast<double>(current) / static_cast<double>(total) * 100.0));
  auto progress = std::make_shared<const events::ProgressEvent>(
      events::ProgressKind::Pipeline, current, total, percent, name, loop.run_id);
  // Nobody subscribed: the record is dropped.
  (void)loop.events.send(
      PipelineStreamEvent{name, std::nullopt, common::Uuid(), std::move(progress)});
}

// Takes every control message waiting now, without waiting: Pause and Abort end the run, a
// snapshot request is answered, anything else means nothing between stages. The end of a runner
// the loop stopped waiting for is dropped.
std::optional<Stop> drain_control(StageLoop& loop, std::uint64_t position,
                                  std::uint32_t iteration) {
  for (;;) {
    auto input = loop.inbox.try_recv();
    if (!input) return std::nullopt;
    auto* control = std::get_if<PipelineControl>(&*input);
    if (control == nullptr) continue;
    auto& held = control->message;
    if (std::holds_alternative<PipelineControl::Pause>(held))
      return RunOutcome::Paused{capture(loop, position, iteration)};
    if (std::holds_alternative<PipelineControl::Abort>(held)) return RunOutcome::Aborted{};
    if (auto* request = std::get_if<PipelineControl::Snapshot>(&held))
      (void)request->reply.send(capture(loop, position, iteration));
  }
}

// Acts on a control message that came while a stage runs.
std::optional<Stop> act_during_stage(StageLoop& loop, PipelineControl message,
                                     std::uint64_t position, std::uint32_t iteration) {
  auto& held = message.message;
  if (std::holds_alternative<PipelineControl::Pause>(held)) {
    loop.active->clear();
    return RunOutcome::Paused{capture(loop, position, iteration)};
  }
  if (std::holds_alternative<PipelineControl::Abort>(held)) {
    loop.active->clear();
    return RunOutcome::Aborted{};
  }
  if (auto* request = std::get_if<PipelineControl::Snapshot>(&held)) {
    (void)request->reply.send(capture(loop, position, iteration));
  } else if (std::holds_alternative<PipelineControl::ResumeInPlace>(held)) {
    loop.active->resume_all_in_place();
  } else if (auto* input = std::get_if<PipelineControl::InputResponse>(&held)) {
    loop.active->forward_input_response(input->response.request_id(), input->response.response());
  }
  return std::nullopt;
}

}  // namespace

//! The end of a stage runner: what it yielded, and which runner it was.
struct StageDone {
  std::uint64_t serial = 0;
  StageRun run;
};

namespace {

// Runs a runner to its end and hands what it yields to the stage loop's inbox. An exception
// escaping the runner (a throwing callback) fails the stage; the task's own cancellation goes on
// unwinding, and nothing is sent.
Awaitable<void> deliver(Awaitable<StageRun> runner, runtime::UnboundedSender<RunInput> inbox,
                        std::uint64_t serial, std::string stage_name) {
  std::exception_ptr escaped;
  try {
    StageRun run = co_await std::move(runner);
    (void)inbox.send(RunInput(std::make_shared<StageDone>(StageDone{serial, std::move(run)})));
    co_return;
  } catch (...) {
    escaped = std::current_exception();
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) std::rethrow_exception(escaped);
  StageRun failed = std::unexpected(PipelineError::stage_failed(
      std::move(stage_name), core::AnyError::from_message(escaped_text(escaped))));
  (void)inbox.send(RunInput(std::make_shared<StageDone>(StageDone{serial, std::move(failed)})));
}

// Aborts a task when the scope it guards ends (a no-op for a task that finished).
struct AbortOnExit {
  runtime::AbortHandle task;
  ~AbortOnExit() { task.abort(); }
};

// Runs `runner` as a task of its own, raced against the control channel: control messages and
// the runner's end come through one queue, and each time the race is woken every control
// message waiting is taken before the runner's end is. Pause and Abort clear the active list and
// drop the runner where it stands (its task is aborted); the other messages are acted on and the
// race goes on. When the runner finishes the active list is cleared.
Awaitable<StageStep> race_runner(std::shared_ptr<StageLoop> loop, Awaitable<StageRun> runner,
                                 std::string stage_name, std::uint64_t position,
                                 std::uint32_t iteration) {
  const std::uint64_t serial = ++loop->runner_serial;
  std::shared_ptr<runtime::Runtime> rt = runtime::Runtime::current();
  runtime::JoinHandle<void> task =
      runtime::spawn(*rt, deliver(std::move(runner), loop->inbox_sender, serial, stage_name));
  AbortOnExit guard{task.abort_handle()};

  std::shared_ptr<StageDone> finished;
  for (;;) {
    auto receiving = loop->inbox.recv();
    std::optional<RunInput> input = co_await std::move(receiving);
    // The loop holds a sender itself: the inbox ends only if the run is shutting down.
    if (!input)
      co_return StageRun(std::unexpected(PipelineError::stage_failed(
          stage_name, core::AnyError::from_message("stage runner ended without an outcome"))));
    for (;;) {
      if (auto* control = std::get_if<PipelineControl>(&*input)) {
        if (auto stop = act_during_stage(*loop, std::move(*control), position, iteration))
          co_return *stop;
      } else if (auto& done = std::get<std::shared_ptr<StageDone>>(*input);
                 done->serial == serial) {
        finished = std::move(done);
      }
      // Whatever else is waiting already comes first: a control message before the runner's end.
      auto more = loop->inbox.try_recv();
      if (!more) break;
      input.emplace(std::move(*more));
    }
    if (finished) break;
  }
  loop->active->clear();
  co_return std::move(finished->run);
}

// The runner of a sequential or parallel stage (also a loop's body), over the run's context.
Awaitable<StageRun> make_runner(const StageLoop& loop, const PipelineStage& stage,
                                telemetry::Span span) {
  RunnerContext ctx{loop.timeout_per_stage, loop.state,  loop.events,
                    loop.session_refs,      loop.active, std::move(span)};
  if (const auto* parallel = std::get_if<ParallelStage>(&stage.stage))
    return run_parallel_stage(*parallel, std::move(ctx));
  return run_sequential_stage(std::get<Stage>(stage.stage), std::move(ctx));
}

// The loop stage's on_iteration, whose outcome does not matter; an exception it throws is
// dropped, the task's own cancellation is not.
Awaitable<void> call_on_iteration(std::shared_ptr<const LoopIterationFn> on_iteration,
                                  std::uint32_t index,
                                  std::shared_ptr<const PipelineRunState> state) {
  std::exception_ptr escaped;
  try {
    auto calling = (*on_iteration)(index, *state);
    co_await std::move(calling);
    co_return;
  } catch (...) {
    escaped = std::current_exception();
  }
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (cancelled(cancel)) std::rethrow_exception(escaped);
}

// The decision after an iteration; a throwing decide fails the loop like an Abort.
std::expected<LoopDecision, PipelineError> decide(const LoopStage& stage,
                                                  const PipelineRunState& state,
                                                  std::uint32_t iterations) {
  if (!stage.decide) return LoopDecision::next();
  try {
    return (*stage.decide)(state, iterations);
  } catch (...) {
    return std::unexpected(PipelineError::stage_failed(
        stage.name, core::AnyError::from_message(escaped_text(std::current_exception()))));
  }
}

Awaitable<StageStep> run_loop_stage(std::shared_ptr<StageLoop> loop, LoopStage stage,
                                    std::uint64_t position, telemetry::Span stage_span) {
  telemetry::Span span = VORNEK_SPAN_IN(stage_span, telemetry::Level::Info, kPipelineTarget,
                                        "pipeline.stage.loop", field("stage_name", stage.name),
                                        field("max_iterations", stage.max_iterations));
  if (!stage.body || std::holds_alternative<LoopStage>(stage.body->stage)) {
    co_return StageRun(std::unexpected(PipelineError::validation_failed(
        fmt::format("nested loop not supported (loop stage '{}')", stage.name))));
  }
  const PipelineStage& body = *stage.body;
  std::uint32_t iterations = 0;
  std::optional<JsonValue> last_output;
  llm::TokenUsage usage;
  double cost = 0.0;
  while (iterations < stage.max_iterations) {
    if (auto stop = drain_control(*loop, position, iterations)) co_return *stop;
    auto racing =
        race_runner(loop, make_runner(*loop, body, span), body.name(), position, iterations);
    StageStep step = co_await std::move(racing);
    if (auto* stop = std::get_if<Stop>(&step)) co_return std::move(*stop);
    StageRun& run = std::get<StageRun>(step);
    if (!run) co_return std::move(step);
    if (auto* done = std::get_if<StageOutcome::Completed>(&run->value)) {
      usage += done->usage;
      cost += done->cost_usd;
      loop->state->stage_outputs.insert(body.name(), done->output.get());
      last_output = std::move(done->output.get());
    }
    if (stage.on_iteration) {
      auto calling = call_on_iteration(stage.on_iteration, iterations, loop->state);
      co_await std::move(calling);
    }
    ++iterations;
    auto decision = decide(stage, *loop->state, iterations);
    if (!decision) co_return StageRun(std::unexpected(std::move(decision.error())));
    if (std::holds_alternative<LoopDecision::Done>(decision->value)) break;
    if (auto* abort = std::get_if<LoopDecision::Abort>(&decision->value)) {
      co_return StageRun(std::unexpected(PipelineError::workflow(
          core::WorkflowError::other(core::AnyError::from_message(abort->reason)))));
    }
  }
  JsonValue output = last_output ? std::move(*last_output) : JsonValue(nullptr);
  co_return StageRun(StageOutcome{StageOutcome::Completed{std::move(output), usage, cost}});
}

// A persist callback's outcome (for the snapshot object or its JSON text); an exception it
// throws is its failure.
template <class Fn, class Arg>
Awaitable<std::expected<void, PipelineError>> call_persist(std::shared_ptr<const Fn> fn, Arg arg) {
  std::exception_ptr escaped;
  try {
    auto calling = (*fn)(std::move(arg));
    auto result = co_await std::move(calling);
    co_return result;
  } catch (...) {
    escaped = std::current_exception();
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) std::rethrow_exception(escaped);
  co_return std::unexpected(PipelineError::persist_failed(escaped_text(escaped)));
}

// After a finished stage: the snapshot to the persist callbacks, the object first, then its
// JSON text. A failure is logged and dropped; the JSON callback is skipped after one.
Awaitable<void> persist(std::shared_ptr<StageLoop> loop, std::uint64_t next_index) {
  if (!loop->on_persist && !loop->on_persist_json) co_return;
  PipelineSnapshot snapshot = capture(*loop, next_index, 0);
  std::optional<PipelineError> failure;
  if (loop->on_persist) {
    auto calling = call_persist(loop->on_persist, snapshot);
    auto persisted = co_await std::move(calling);
    if (!persisted) failure.emplace(std::move(persisted.error()));
  }
  if (!failure && loop->on_persist_json) {
    std::string text;
    text.reserve(128);
    if (auto written = snapshot.write_json(text); !written) {
      failure.emplace(std::move(written.error()));
    } else {
      auto calling = call_persist(loop->on_persist_json, std::move(text));
      auto persisted = co_await std::move(calling);
      if (!persisted) failure.emplace(std::move(persisted.error()));
    }
  }
  if (failure) {
    const std::string error = failure->message();
    VORNEK_EVENT_IN(loop->span, telemetry::Level::Warn, kPipelineTarget,
                    "persist callback failed (continuing)", field("pipeline", loop->pipeline_name),
                    field("error", error));
  }
}

RunOutcome stopped(Stop stop) {
  if (auto* paused = std::get_if<RunOutcome::Paused>(&stop)) return RunOutcome{std::move(*paused)};
  return RunOutcome{RunOutcome::Aborted{}};
}

RunOutcome failed(PipelineError error) {
  return RunOutcome{RunOutcome::Failed{std::move(error)}};
}

// The stage's on_complete, for a sequential stage that has one; a throw is its failure.
std::expected<void, PipelineError> call_on_complete(const PipelineStage& stage,
                                                    PipelineRunState& state,
                                                    const JsonValue& output) {
  const auto* sequential = std::get_if<Stage>(&stage.stage);
  if (!sequential || !sequential->on_complete) return {};
  try {
    return (*sequential->on_complete)(state, output);
  } catch (...) {
    return std::unexpected(PipelineError::stage_failed(
        sequential->name, core::AnyError::from_message(escaped_text(std::current_exception()))));
  }
}

}  // namespace

Awaitable<RunOutcome> execute_stages(std::shared_ptr<StageLoop> loop) {
  for (std::uint64_t position = loop->start_index; position < loop->stages.size(); ++position) {
    const PipelineStage& stage = loop->stages[position];
    const std::string& name = stage.name();
    loop->current_stage->store(position + 1, std::memory_order_relaxed);
    publish_progress(*loop, position, name);
    if (auto stop = drain_control(*loop, position, 0)) co_return stopped(std::move(*stop));

    telemetry::Span stage_span =
        VORNEK_SPAN_IN(loop->span, telemetry::Level::Info, kPipelineTarget, "pipeline.stage",
                       field("stage_name", name), field("stage_index", position));
    VORNEK_EVENT_IN(stage_span, telemetry::Level::Info, kPipelineTarget, "executing pipeline stage",
                    field("pipeline", loop->pipeline_name), field("stage", name),
                    field("index", position));
    const Clock::time_point started = Clock::now();

    std::optional<StageStep> raced;
    if (const auto* looping = std::get_if<LoopStage>(&stage.stage)) {
      auto running = run_loop_stage(loop, *looping, position, stage_span);
      StageStep finished = co_await std::move(running);
      raced.emplace(std::move(finished));
    } else {
      telemetry::Span runner_span =
          std::holds_alternative<ParallelStage>(stage.stage)
              ? VORNEK_SPAN_IN(
                    stage_span, telemetry::Level::Info, kPipelineTarget, "pipeline.stage.parallel",
                    field("branch_count", std::get<ParallelStage>(stage.stage).branches.size()))
              : VORNEK_SPAN_IN(stage_span, telemetry::Level::Info, kPipelineTarget,
                               "pipeline.stage.sequential", field("stage_name", name));
      auto racing = race_runner(loop, make_runner(*loop, stage, runner_span), name, position, 0);
      StageStep finished = co_await std::move(racing);
      raced.emplace(std::move(finished));
    }
    StageStep& step = *raced;
    if (auto* stop = std::get_if<Stop>(&step)) co_return stopped(std::move(*stop));

    const std::uint64_t duration_ms = core::whole_millis(Clock::now() - started);
    stage_span.record("duration_ms", duration_ms);
    StageRun& run = std::get<StageRun>(step);
    if (!run) co_return failed(std::move(run.error()));

    if (std::holds_alternative<StageOutcome::Skipped>(run->value)) {
      stage_span.record("skipped", true);
      loop->results.push_back(
          StageResult{name, events::OwnedJson(), true, duration_ms, std::nullopt, std::nullopt});
    } else {
      stage_span.record("skipped", false);
      auto& done = std::get<StageOutcome::Completed>(run->value);
      PipelineRunState& state = *loop->state;
      state.usage_total += done.usage;
      state.cost_total_usd += done.cost_usd;
      loop->totals->add(done.usage, done.cost_usd);
      StageResult result{name, done.output, false, duration_ms, std::nullopt, std::nullopt};
      if (done.usage != llm::TokenUsage{}) result.usage = done.usage;
      if (done.cost_usd != 0.0) result.cost_usd = done.cost_usd;
      state.stage_outputs.insert(name, std::move(done.output.get()));
      if (auto completed = call_on_complete(stage, state, result.output.get()); !completed)
        co_return failed(std::move(completed.error()));
      loop->results.push_back(std::move(result));
    }

    auto persisting = persist(loop, position + 1);
    co_await std::move(persisting);
  }

  const PipelineRunState& state = *loop->state;
  co_return RunOutcome{RunOutcome::Completed{state.latest_output(), shared_state_map(state),
                                             loop->results, state.usage_total,
                                             state.cost_total_usd}};
}

}  // namespace vornek::pipeline
