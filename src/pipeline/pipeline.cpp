// Starting a pipeline run, the run task, and the pipeline as a sub-executable.

#include "pipeline/pipeline.hpp"

#include <fmt/format.h>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>
#include <utility>

#include "common/fatal.hpp"
#include "core/context.hpp"
#include "core/session_ref.hpp"
#include "core/time_limit.hpp"
#include "pipeline/active_workflows.hpp"
#include "pipeline/stage_loop.hpp"
#include "pipeline/trace_target.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::pipeline {

namespace {

using events::JsonValue;
using runtime::Awaitable;

//! What the run task needs besides the stage loop's inputs.
struct RunTask {
  // Shared with run_within, so the loop object outlives a computation that the time-out drops.
  std::shared_ptr<StageLoop> loop;
  std::optional<common::Duration> total_timeout;
  llm::SharedRetryConfig retry_config;
  // If the task goes away without sending, result() on the handle reports ChannelClosed.
  runtime::OneshotSender<PipelineOutcome> result;
  // Used only when the run ends as paused.
  runtime::OneshotSender<PipelineSnapshot> pause_snapshot;
};

// The run state a run starts with: the given results' outputs, and the shared state as an
// object when there is any shared state or any earlier output.
PipelineRunState initial_state(const std::vector<StageResult>& results,
                               const std::map<std::string, events::OwnedJson>& shared_state,
                               JsonValue input) {
  PipelineRunState state;
  for (const auto& result : results) state.stage_outputs.insert(result.name, result.output.get());
  // With no shared state and no earlier outputs the field keeps its initial value. One earlier
  // output and an empty map already give an empty object.
  if (!shared_state.empty() || !state.stage_outputs.empty()) {
    JsonValue shared = JsonValue::object();
    for (const auto& [key, value] : shared_state) shared[key] = value.get();
    state.shared_state = std::move(shared);
  }
  state.input = std::move(input);
  return state;
}

// Gives "None" for no limit, otherwise the formatted duration inside "Some(...)".
std::string duration_text(const std::optional<common::Duration>& limit) {
  return limit ? fmt::format("Some({})", common::format_duration(*limit)) : std::string("None");
}

// Runs the stage loop under the run's total time-out: when it passes first, the loop is dropped
// where it stands (its runner aborted, the workflow runs it started released).
Awaitable<std::optional<RunOutcome>> run_within(std::shared_ptr<StageLoop> loop,
                                                std::optional<common::Duration> limit) {
  // Stays empty only if the limit passes first; the caller reads that as a time-out.
  std::optional<RunOutcome> outcome;
  // Without a limit the stages are awaited directly, so this path always fills `outcome`.
  if (!limit) {
    auto running = execute_stages(std::move(loop));
    RunOutcome finished = co_await std::move(running);
    outcome.emplace(std::move(finished));
    co_return outcome;
  }
  auto racing = runtime::timeout(core::non_negative(*limit), execute_stages(std::move(loop)));
  auto raced = co_await std::move(racing);
  // `raced` holds no value when the limit won the race.
  if (raced) outcome.emplace(std::move(*raced));
  co_return outcome;
}

// Drives one run to its end and delivers the outcome. The closing steps go in a fixed order: close
// the inbox, clear the active workflows, send a pause snapshot if there is one, then send the
// outcome.
Awaitable<void> pipeline_run_task(RunTask task) {
  // The reference stays valid throughout, because `task` lives in this coroutine's frame and keeps
  // its share of the loop.
  StageLoop& loop = *task.loop;
  if (task.retry_config) {
    VORNEK_EVENT_IN(loop.span, telemetry::Level::Trace, kPipelineTarget,
                    "pipeline-level retry_config stored; per-step propagation pending wave 2A.B",
                    field("pipeline", loop.pipeline_name),
                    field("max_retries", task.retry_config->max_retries),
                    field("initial_delay_ms", task.retry_config->initial_delay_ms),
                    field("max_delay_ms", task.retry_config->max_delay_ms));
  }
  // Passes a copy of the shared pointer, not a move: the inbox, the active list and the names in
  // the loop are still needed afterwards.
  auto running = run_within(task.loop, task.total_timeout);
  std::optional<RunOutcome> outcome = co_await std::move(running);

  // The control channel closes before the outcome goes out: once a caller has it, every later
  // control message answers ChannelClosed.
  loop.inbox.close();
  // Drops the list's shares of the handlers before the caller learns the outcome, so runs left
  // over from an unfinished stage are not kept alive by the list.
  task.loop->active->clear();
  // Only a starting value; each branch below replaces it.
  PipelineOutcome delivered = std::unexpected(PipelineError::channel_closed());
  if (!outcome) {
    // An empty outcome implies that a limit was set, so total_timeout can be dereferenced. The
    // error carries that limit in whole milliseconds.
    delivered = std::unexpected(PipelineError::timeout(core::whole_millis(*task.total_timeout)));
  } else if (auto* done = std::get_if<RunOutcome::Completed>(&outcome->value)) {
    // The outputs are moved out of the finished outcome, while the name and the session references
    // are copied from the loop.
    delivered = PipelineResult{loop.pipeline_name,
                               loop.run_id,
                               std::move(done->final_output),
                               std::move(done->shared_state),
                               std::move(done->stage_results),
                               done->usage_total,
                               done->cost_total_usd,
                               loop.session_refs};
  } else if (auto* paused = std::get_if<RunOutcome::Paused>(&outcome->value)) {
    (void)task.pause_snapshot.send(std::move(paused->snapshot));
    // The snapshot has been sent by now, so a caller that receives Paused need not wait any longer
    // for it.
    delivered = std::unexpected(PipelineError::paused());
  } else if (std::holds_alternative<RunOutcome::Aborted>(outcome->value)) {
    delivered = std::unexpected(PipelineError::aborted());
  } else {
    // std::get throws on any other alternative, so a new kind of RunOutcome needs its own branch
    // above.
    delivered = std::unexpected(std::move(std::get<RunOutcome::Failed>(outcome->value).error));
  }
  (void)task.result.send(std::move(delivered));
}

// Takes the pipeline by value so that the coroutine frame owns it: the Pipeline that execute() was
// called on may be gone before this finishes.
Awaitable<std::expected<JsonValue, core::WorkflowError>> execute_copy(
    Pipeline pipeline, JsonValue input, std::shared_ptr<core::SharedRunTotals> parent_totals) {
  // The handle lives in the pending result(): dropping this computation aborts the run.
  PipelineHandler handler =
      Pipeline::start(std::move(pipeline), std::move(input), std::move(parent_totals));
  // Leaves `handler` empty, so its destructor sends no Abort; the handle inside `waiting` is now
  // the one that counts.
  auto waiting = std::move(handler).result();
  PipelineOutcome outcome = co_await std::move(waiting);
  // Paused, Aborted and Timeout arrive here too: for the enclosing workflow they are all failures,
  // with the PipelineError wrapped as the cause.
  if (!outcome)
    co_return std::unexpected(
        core::WorkflowError::other(core::AnyError(std::move(outcome.error()))));
  // The step's value is the whole result object, with stage results and totals, not just
  // final_output.
  co_return outcome->to_json();
}

}  // namespace

PipelineHandler Pipeline::start(Pipeline pipeline, JsonValue input,
                                std::shared_ptr<core::SharedRunTotals> parent_totals) {
  // A fresh run has a new id, starts at index 0 with no earlier results or shared state, and gets
  // a session registry of its own.
  return spawn_run(std::move(pipeline), std::move(input), common::Uuid::new_v4(), 0, {}, {},
                   std::make_shared<core::SessionRefRegistry>(), std::move(parent_totals));
}

// Sets up the totals, channels, span, run state and stage loop, then spawns the run task and
// returns the handle at once. The order matters because several inputs are read first and moved
// into the loop later.
PipelineHandler Pipeline::spawn_run(Pipeline pipeline, JsonValue input, common::Uuid run_id,
                                    std::uint64_t start_index, std::vector<StageResult> completed,
                                    std::map<std::string, events::OwnedJson> shared_state,
                                    std::shared_ptr<core::SessionRefRegistry> session_refs,
                                    std::shared_ptr<core::SharedRunTotals> parent_totals) {
  // Checked before anything is created, so a call from outside a runtime leaves nothing behind.
  std::shared_ptr<runtime::Runtime> rt = runtime::Runtime::current();
  if (!rt) throw std::logic_error("a pipeline run is started on a runtime worker thread");
  // Guards the narrowing cast below: the largest count that fits is 4294967295.
  if (pipeline.stages.size() > std::numeric_limits<std::uint32_t>::max())
    fatal("pipeline stage count fits in u32");
  const auto stage_count = static_cast<std::uint32_t>(pipeline.stages.size());

  // Results without usage or cost count as zero: costs of 0.5, none and 0.25 start the run at
  // 0.75.
  llm::TokenUsage earlier_usage;
  double earlier_cost = 0.0;
  for (const auto& result : completed) {
    earlier_usage += result.usage.value_or(llm::TokenUsage{});
    earlier_cost += result.cost_usd.value_or(0.0);
  }
  auto totals =
      std::make_shared<UsageTotals>(earlier_usage, earlier_cost, std::move(parent_totals));
  // Passes copies of `session_refs` and `totals`, since the loop takes the originals below; handle
  // and loop then look at the same objects.
  auto [handler, ends] = PipelineHandler::make(session_refs, start_index, totals, stage_count);

  // Reads pipeline.name, so the span has to be made before the loop takes the name.
  telemetry::Span span = VORNEK_SPAN_IN(
      telemetry::Parent::current(), telemetry::Level::Info, kPipelineTarget, "pipeline.run",
      field("pipeline_name", pipeline.name), field("stage_count", stage_count));
  // Must come before `completed` is moved into the loop, as the earlier outputs are read from it
  // here.
  auto state = std::make_shared<PipelineRunState>(initial_state(completed, shared_state, input));
  // The fields are given by position, so this list has to follow the order in which StageLoop
  // declares them. Only some members of `pipeline` are moved from; the total time-out and the
  // retry config are still intact for the task below.
  auto loop = std::make_shared<StageLoop>(StageLoop{
      std::move(pipeline.name), run_id, std::move(pipeline.stages), start_index,
      std::move(completed), std::move(state), std::move(ends.events), std::move(ends.inbox),
      std::move(ends.inbox_sender), 0, std::move(session_refs), std::move(ends.current_stage),
      std::move(totals), std::make_shared<ActiveWorkflowList>(), pipeline.timeout_per_stage,
      std::move(pipeline.on_persist), std::move(pipeline.on_persist_json), std::move(span)});
  RunTask task{std::move(loop), pipeline.total_timeout, std::move(pipeline.retry_config),
               std::move(ends.result), std::move(ends.pause_snapshot)};
  // Detached: the run goes on whatever happens to the join handle.
  (void)runtime::spawn(*rt, pipeline_run_task(std::move(task)));
  // The explicit move is required: `handler` is a structured binding, which a return does not move
  // by itself, and PipelineHandler cannot be copied.
  return std::move(handler);
}

std::string Pipeline::fmt() const {
  // Doubled braces print as single ones, and the retry config appears only as true or false. Two
  // stages with nothing else set end in "stage_count: 2, timeout_per_stage: None, total_timeout:
  // None, retry_config: false }".
  return fmt::format(
      "Pipeline {{ name: {}, stage_count: {}, timeout_per_stage: {}, total_timeout: {}, "
      "retry_config: {} }}",
      core::quote_text(name), stages.size(), duration_text(timeout_per_stage),
      duration_text(total_timeout), retry_config != nullptr);
}

Awaitable<std::expected<JsonValue, core::WorkflowError>> Pipeline::execute(
    JsonValue input, core::Context ctx) const {
  // Copying *this leaves the pipeline unchanged, so it can be executed again. The context's run
  // totals become the parent, so what the nested stages spend is also counted in the enclosing
  // run.
  return execute_copy(*this, std::move(input), ctx.run_totals());
}

}  // namespace vornek::pipeline
