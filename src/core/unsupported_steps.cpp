// Step tasks of the kinds this build cannot run yet: each fails its step.

#include <asio/awaitable.hpp>

#include <utility>

#include "core/step_tasks.hpp"

namespace vornek::core {

namespace {

runtime::Awaitable<void> fail_unsupported(StepInvocation invocation) {
  report_step_error(invocation.step_error_tx,
                    WorkflowError::other(AnyError::from_message("not supported yet")));
  co_return;
}

}  // namespace

runtime::Awaitable<void> run_sub_workflow_step(SubWorkflowStep step, StepInvocation invocation) {
  (void)step;
  return fail_unsupported(std::move(invocation));
}

runtime::Awaitable<void> run_sub_pipeline_step(SubPipelineStep step, StepInvocation invocation) {
  (void)step;
  return fail_unsupported(std::move(invocation));
}

runtime::Awaitable<void> run_parallel_sub_workflows(ParallelSubWorkflowsStep step,
                                                    StepInvocation invocation) {
  (void)step;
  return fail_unsupported(std::move(invocation));
}

}  // namespace vornek::core
