#pragma once
// Sub-workflow and sub-pipeline steps share one retry loop: each attempt maps the triggering
// event to a JSON input, runs the child (a new run of the child workflow, or the executable)
// under the step's per-attempt time-out, and maps the child's JSON result to the step's single
// output event. The branches of a parallel step run the same loop (run_with_retry). The step
// tasks themselves are declared in step_tasks.hpp.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/step.hpp"
#include "core/step_tasks.hpp"
#include "core/workflow_error.hpp"
#include "events/fwd.hpp"
#include "runtime/asio_fwd.hpp"
#include "telemetry/span.hpp"

namespace vornek::core {

//! Runs `step` for `event` under its retry policy (resolve_sub_step_retry with `ctx`'s retry
//! stack): the first attempt's output event, or the last attempt's error once every attempt
//! failed. Each attempt starts a new child run with a fresh Context and registry, its totals
//! counting into `ctx`'s run totals; an attempt that outlives the step's time-out fails with
//! StepTimeout and its child run is aborted. Each failed attempt is logged as WARN
//! "sub-workflow attempt failed" under `span`.
runtime::Awaitable<std::expected<events::EventBox, WorkflowError>> run_with_retry(
    SubWorkflowStep step, events::EventBox event, Context ctx, telemetry::Span span);

//! What one branch of a parallel step answers.
struct ParallelBranchOutcome {
  std::string branch_name;
  std::size_t branch_index = 0;  //!< position in the step's branch list
  std::expected<events::EventBox, WorkflowError> result;
};

namespace detail {

//! Events a finished sub-step outputs, in order, or its error.
using SubStepOutcome = std::expected<std::vector<events::EventBox>, WorkflowError>;

//! Reports a finished sub-step of any kind: the span's duration and status; with a lifecycle
//! context "step_completed" and a progress report, or "step_failed"; then the outputs queued
//! (source: `step_name`), or the ERROR event `failure_text` (a string literal) and
//! SubWorkflowFailed for `step_name` with the error's message sent to the loop.
runtime::Awaitable<void> report_sub_step(std::string step_name, SubStepOutcome outcome,
                                         std::chrono::steady_clock::time_point started,
                                         StepInvocation invocation, const char* failure_text);

}  // namespace detail

}  // namespace vornek::core
