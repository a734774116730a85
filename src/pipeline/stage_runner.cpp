// The sequential and parallel stage runners, the event forwarders, and the branch waiters.

#include "pipeline/stage_runner.hpp"

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/fatal.hpp"
#include "core/run_totals.hpp"
#include "core/time_limit.hpp"
#include "core/workflow.hpp"
#include "core/workflow_handler.hpp"
#include "events/dynamic_event.hpp"
#include "pipeline/trace_target.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::pipeline {

namespace {

using events::EventBox;
using events::JsonValue;
using runtime::Awaitable;

// How long a runner waits, after the final event, for each forwarder to see the end marker.
constexpr std::chrono::seconds kForwarderGrace{3};
constexpr std::chrono::milliseconds kFirstCompletesGrace{50};
// Turns of the executor a runner gives a forwarder before it arms the grace period's timer.
constexpr int kQuickTurns = 8;

//! A workflow run's final event, or why there is none.
using Final = std::expected<EventBox, core::WorkflowError>;

// ---------------------------------------------------------------------------------------------
// Forwarding

// Passes every event of a workflow run on to the pipeline's broadcast until the run's end
// marker. It counts nothing: the run's spend is in the totals linked to the run when it started
// (StageSpend), which also hold what its sub-steps' runs spent, whose events never reach this
// stream.
Awaitable<void> forward_stage_events(std::string stage_name, std::optional<std::string> branch_name,
                                     core::EventStream stream, PipelineEventSender events) {
  for (;;) {
    auto receiving = stream.next();
    std::optional<core::StreamItem> item = co_await std::move(receiving);
    if (!item) break;
    // What a lagging forwarder missed is not forwarded (it is counted all the same).
    const auto* published = std::get_if<core::StreamEvent>(&*item);
    if (published == nullptr) continue;
    const events::Event& event = published->event();
    if (event.event_type() == events::DynamicEvent::stream_end_type_name) break;
    // Nobody subscribed: the record is dropped.
    (void)events.send(
        PipelineStreamEvent{stage_name, branch_name, common::Uuid(), published->shared()});
  }
}

// What one workflow run of a stage spent: the parent totals of the run's own, so every usage
// the run counts (its own and, through their links, its sub-steps' child runs') is added here as
// it is counted, however the run ends. The run itself is linked to nothing else, so the stage
// loop's addition of the stage's sum is the only way it reaches the pipeline's totals.
using StageSpend = std::shared_ptr<core::SharedRunTotals>;

// A run's forwarder, with what the run spent: once the forwarder has seen the end marker, the
// run's loop has finished and nothing more is counted.
struct Forwarder {
  runtime::JoinHandle<void> task;
  StageSpend spent;
};

Forwarder spawn_forwarder(std::string stage_name, std::optional<std::string> branch_name,
                          core::EventStream stream, PipelineEventSender events, StageSpend spent) {
  std::shared_ptr<runtime::Runtime> rt = runtime::Runtime::current();
  auto task = runtime::spawn(*rt, forward_stage_events(std::move(stage_name), std::move(branch_name),
                                                       std::move(stream), std::move(events)));
  return Forwarder{std::move(task), std::move(spent)};
}

void abort_all(const std::vector<Forwarder>& forwarders) {
  for (const auto& f : forwarders) f.task.abort();
}

struct Collected {
  bool finished = false;  //!< the forwarder ended within the grace period
  core::RunTotals totals;
};

// Waits up to `grace` for a forwarder, and answers what its run spent: all of it once the
// forwarder has seen the end marker, what it spent so far when the forwarder failed or is still
// running (that one is left as it is). Spend does not depend on the forwarder: a failed one
// loses none of it.
Awaitable<Collected> collect(Forwarder forwarder, std::chrono::nanoseconds grace) {
  // A forwarder usually ends a moment after the final event (the run publishes its end marker
  // right after delivering it): a few turns of the executor find it finished without a timer.
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < kQuickTurns && !forwarder.task.is_finished(); ++i) {
    auto yielding = asio::post(executor, asio::use_awaitable);
    co_await std::move(yielding);
  }
  bool finished = forwarder.task.is_finished();
  if (!finished) {
    auto joining = forwarder.task.join();
    auto raced = co_await runtime::timeout(grace, std::move(joining));
    finished = raced.has_value();
  }
  co_return Collected{finished, forwarder.spent->read()};
}

// ---------------------------------------------------------------------------------------------
// Waiting for a run's final event

Final settle(std::optional<core::RunOutcome> outcome) {
  if (!outcome) return std::unexpected(core::WorkflowError::channel_closed());
  return std::move(*outcome);
}

// The final event of a run, waiting at most `limit` (measured from now): a result that is there
// when the deadline passes is still taken. A time-out reports the configured limit itself.
Awaitable<Final> wait_final(core::ResultReceiver receiver, std::optional<common::Duration> limit) {
  auto receiving = receiver.recv();
  if (!limit) {
    auto got = co_await std::move(receiving);
    co_return settle(std::move(got));
  }
  auto racing = runtime::timeout(core::non_negative(*limit), std::move(receiving));
  auto raced = co_await std::move(racing);
  if (!raced) co_return std::unexpected(core::WorkflowError::timeout(*limit));
  co_return settle(std::move(*raced));
}

// A started run, ready to be waited for.
struct StartedRun {
  core::ResultReceiver result;
  std::shared_ptr<core::WorkflowHandler> handler;
  core::EventStream stream;
  StageSpend spent;
};

Awaitable<std::expected<StartedRun, core::WorkflowError>> start_workflow(
    std::shared_ptr<const core::Workflow> workflow, JsonValue input,
    std::shared_ptr<core::SessionRefRegistry> session_refs) {
  auto spent = std::make_shared<core::SharedRunTotals>();
  auto starting =
      core::Workflow::run(std::move(workflow), std::move(input), std::move(session_refs), spent);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  std::optional<core::ResultReceiver> result = started->take_result_receiver();
  std::optional<core::EventStream> stream = started->take_initial_stream();
  if (!result || !stream) fatal("fresh workflow handler always has a result receiver");
  auto handler = std::make_shared<core::WorkflowHandler>(std::move(*started));
  co_return StartedRun{std::move(*result), std::move(handler), std::move(*stream),
                       std::move(spent)};
}

JsonValue stage_input(const Stage& stage, const PipelineRunState& state) {
  return stage.input ? (*stage.input)(state) : state.latest_output();
}

StageRun completed(JsonValue output, const core::RunTotals& totals) {
  return StageOutcome{
      StageOutcome::Completed{std::move(output), totals.usage_total, totals.cost_total_usd}};
}

// ---------------------------------------------------------------------------------------------
// Parallel branches

struct BranchAnswer {
  std::string branch_name;
  Final result;
};

// Waits for one branch's final event; the time-out runs from the moment this task first runs.
Awaitable<BranchAnswer> await_branch_result(std::string branch_name, core::ResultReceiver result,
                                            std::shared_ptr<core::WorkflowHandler> handler,
                                            std::optional<common::Duration> limit) {
  auto waiting = wait_final(std::move(result), limit);
  Final final = co_await std::move(waiting);
  handler.reset();
  co_return BranchAnswer{std::move(branch_name), std::move(final)};
}

std::string branch_label(const std::string& stage_name, const std::string& branch_name) {
  return stage_name + "::" + branch_name;
}

PipelineError branch_failed(const std::string& label, core::WorkflowError error) {
  return PipelineError::stage_failed(label, core::AnyError(std::move(error)));
}

PipelineError waiter_failed(const std::string& stage_name, const runtime::Error& error) {
  return PipelineError::stage_failed(stage_name, core::AnyError(error));
}

}  // namespace

Awaitable<StageRun> run_sequential_stage(Stage stage, RunnerContext ctx) {
  if (stage.condition && !(*stage.condition)(*ctx.state)) {
    VORNEK_EVENT_IN(ctx.span, telemetry::Level::Info, kPipelineTarget,
                    "stage skipped (condition false)", field("stage", stage.name));
    co_return StageOutcome{StageOutcome::Skipped{}};
  }
  JsonValue input = stage_input(stage, *ctx.state);
  auto starting = start_workflow(stage.workflow, std::move(input), ctx.session_refs);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(PipelineError::workflow(std::move(started.error())));

  ctx.active->replace_all(started->handler);
  Forwarder forwarder = spawn_forwarder(stage.name, std::nullopt, std::move(started->stream),
                                        ctx.events, std::move(started->spent));

  auto waiting = wait_final(std::move(started->result), ctx.stage_timeout);
  Final final = co_await std::move(waiting);
  if (!final) {
    forwarder.task.abort();
    co_return std::unexpected(
        PipelineError::stage_failed(stage.name, core::AnyError(std::move(final.error()))));
  }
  JsonValue output = event_result_value(**final);
  final->reset();

  runtime::AbortHandle abort = forwarder.task.abort_handle();
  auto collecting = collect(std::move(forwarder), kForwarderGrace);
  Collected usage = co_await std::move(collecting);
  if (!usage.finished) {
    abort.abort();
    VORNEK_EVENT_IN(ctx.span, telemetry::Level::Warn, kPipelineTarget,
                    "event-forward task did not observe StreamEnd; usage totals may be incomplete",
                    field("stage", stage.name));
  }
  started->handler.reset();
  co_return completed(std::move(output), usage.totals);
}

Awaitable<StageRun> run_parallel_stage(ParallelStage stage, RunnerContext ctx) {
  runtime::TaskSet<BranchAnswer> waiters(runtime::Runtime::current());
  std::vector<Forwarder> forwarders;
  forwarders.reserve(stage.branches.size());

  for (Stage& branch : stage.branches) {
    if (branch.condition && !(*branch.condition)(*ctx.state)) continue;
    JsonValue input = stage_input(branch, *ctx.state);
    auto starting = start_workflow(branch.workflow, std::move(input), ctx.session_refs);
    auto started = co_await std::move(starting);
    if (!started) {
      abort_all(forwarders);
      co_return std::unexpected(
          branch_failed(branch_label(stage.name, branch.name), std::move(started.error())));
    }
    ctx.active->add(started->handler);
    forwarders.push_back(spawn_forwarder(stage.name, branch.name, std::move(started->stream),
                                         ctx.events, std::move(started->spent)));
    waiters.spawn(await_branch_result(branch.name, std::move(started->result),
                                      std::move(started->handler), ctx.stage_timeout));
  }

  if (stage.join_strategy == JoinStrategy::FirstCompletes) {
    auto joining = waiters.join_next();
    auto first = co_await std::move(joining);
    waiters.abort_all();
    StageRun outcome = completed(nullptr, {});
    if (first && !*first) {
      outcome = std::unexpected(waiter_failed(stage.name, first->error()));
    } else if (first && !(*first)->result) {
      outcome = std::unexpected(branch_failed(branch_label(stage.name, (*first)->branch_name),
                                              std::move((*first)->result.error())));
    } else if (first) {
      JsonValue output = JsonValue::object();
      output[(*first)->branch_name] = event_result_value(**(*first)->result);
      outcome = completed(std::move(output), {});
    }
    // Forwarders still running after their short grace keep running on their own; what their
    // runs spent so far is taken.
    core::RunTotals sum;
    for (auto& forwarder : forwarders) {
      auto collecting = collect(std::move(forwarder), kFirstCompletesGrace);
      Collected c = co_await std::move(collecting);
      sum.usage_total += c.totals.usage_total;
      sum.cost_total_usd += c.totals.cost_total_usd;
    }
    if (outcome) {
      auto& done = std::get<StageOutcome::Completed>(outcome->value);
      done.usage = sum.usage_total;
      done.cost_usd = sum.cost_total_usd;
    }
    co_return outcome;
  }

  JsonValue outputs = JsonValue::object();
  for (;;) {
    auto joining = waiters.join_next();
    auto next = co_await std::move(joining);
    if (!next) break;
    if (!*next) {
      abort_all(forwarders);
      co_return std::unexpected(waiter_failed(stage.name, next->error()));
    }
    BranchAnswer& answer = **next;
    if (!answer.result) {
      abort_all(forwarders);
      co_return std::unexpected(branch_failed(branch_label(stage.name, answer.branch_name),
                                              std::move(answer.result.error())));
    }
    // Objects keep their members in name order; a later branch of the same name replaces.
    outputs[answer.branch_name] = event_result_value(**answer.result);
  }
  // Each forwarder gets its own grace period; one cut off is aborted, and what its run spent so
  // far is taken.
  core::RunTotals sum;
  for (auto& forwarder : forwarders) {
    runtime::AbortHandle abort = forwarder.task.abort_handle();
    auto collecting = collect(std::move(forwarder), kForwarderGrace);
    Collected c = co_await std::move(collecting);
    if (!c.finished) abort.abort();
    sum.usage_total += c.totals.usage_total;
    sum.cost_total_usd += c.totals.cost_total_usd;
  }
  co_return completed(std::move(outputs), sum);
}

}  // namespace vornek::pipeline
