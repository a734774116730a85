#pragma once
// The stage runners: a sequential stage runs one workflow, a parallel stage one workflow per
// branch. Each starts its runs with the pipeline run's session registry, registers their
// handlers in the ActiveWorkflowList, forwards their events to the pipeline's broadcast (one
// forwarder task per run), and waits for their final events under the per-stage time-out. A
// stage's usage and cost are its runs' totals, which include what their sub-steps' child runs
// spent (core/run_totals.hpp); a child's events are not on its parent's stream, so counting the
// forwarded events would leave them out.
//
// A runner never sends its workflow runs a control message. It only stops waiting for them; a
// run is aborted once the last holder of its handler (the runner, the active list) lets go.

#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "common/duration.hpp"
#include "events/owned_json.hpp"
#include "llm/token_usage.hpp"
#include "pipeline/active_workflows.hpp"
#include "pipeline/error.hpp"
#include "pipeline/handler.hpp"
#include "pipeline/run_state.hpp"
#include "pipeline/stage.hpp"
#include "runtime/asio_fwd.hpp"
#include "telemetry/span.hpp"

namespace vornek::core {
class SessionRefRegistry;
}

namespace vornek::pipeline {

//! What a stage yields when it does not fail.
struct StageOutcome {
  struct Completed {
    events::OwnedJson output;
    llm::TokenUsage usage;
    double cost_usd = 0.0;
  };
  struct Skipped {};
  std::variant<Completed, Skipped> value;
};

using StageRun = std::expected<StageOutcome, PipelineError>;

//! What a runner borrows from its run for one stage.
struct RunnerContext {
  std::optional<common::Duration> stage_timeout;  //!< limit of each wait for a final event
  //! Read by the stages' condition and input callbacks; nobody writes it while a runner runs.
  std::shared_ptr<const PipelineRunState> state;
  PipelineEventSender events;
  std::shared_ptr<core::SessionRefRegistry> session_refs;
  std::shared_ptr<ActiveWorkflowList> active;
  telemetry::Span span;  //!< parent of the runner's log events
};

//! Runs `stage`: Skipped when its condition is false, else its workflow with the stage input
//! (its input callback's value, or the latest output); the list holds only this run meanwhile.
//! Workflow when the run cannot start; StageFailed {stage name, error} when it fails, its
//! result channel closes or the time-out passes. Waits up to 3 s for the forwarder to see the
//! end marker; one cut off then is aborted with a warning, and what the run spent so far is kept.
runtime::Awaitable<StageRun> run_sequential_stage(Stage stage, RunnerContext ctx);

//! Runs one workflow per branch whose condition holds (started one after another, all added to
//! the list) and joins them: WaitAll answers {branch: output, ...} once every branch finished,
//! FirstCompletes {winner: output} for the first to finish (null when none started). A failing
//! branch fails the stage as StageFailed {"stage::branch", error}.
runtime::Awaitable<StageRun> run_parallel_stage(ParallelStage stage, RunnerContext ctx);

}  // namespace vornek::pipeline
