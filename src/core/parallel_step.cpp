// The parallel sub-workflows step: one branch task per branch, all started at once, joined in
// the order they finish by the step's strategy.

#include <asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/span_hook.hpp"
#include "core/step_lifecycle.hpp"
#include "core/step_tasks.hpp"
#include "core/sub_workflow_step.hpp"
#include "events/event.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::core {

namespace {

using Clock = std::chrono::steady_clock;
using events::EventBox;
using runtime::Awaitable;
using Branches = runtime::TaskSet<ParallelBranchOutcome>;

Awaitable<ParallelBranchOutcome> parallel_branch_task(SubWorkflowStep branch, std::size_t index,
                                                      EventBox event, Context ctx,
                                                      telemetry::Span span) {
  std::string name = branch.name;
  auto running =
      run_with_retry(std::move(branch), std::move(event), std::move(ctx), std::move(span));
  auto result = co_await std::move(running);
  ParallelBranchOutcome outcome{std::move(name), index, std::move(result)};
  co_return outcome;
}

WorkflowError join_failed(const runtime::Error& error) {
  return WorkflowError::context("parallel sub-workflow branch join failed: " + error.message());
}

WorkflowError branch_failed(const std::string& step_name, const std::string& branch_name,
                            const WorkflowError& error) {
  return WorkflowError::sub_workflow_failed(step_name + "::" + branch_name, error.message());
}

// Joins the branches by `strategy`. Owns the set: whatever still runs when the join has
// decided is aborted as the set goes, without waiting for it to wind down.
Awaitable<detail::SubStepOutcome> join_branches(Branches branches, std::string step_name,
                                                JoinStrategy strategy, std::size_t branch_count) {
  std::vector<std::pair<std::size_t, EventBox>> kept;  // WaitAll
  if (strategy == JoinStrategy::WaitAll) kept.reserve(branch_count);
  // FirstCompletes: the latest failure, or the one that stands for no branches at all.
  std::string failed_branch;
  WorkflowError failure = WorkflowError::context("parallel sub-workflow had no branches");

  for (;;) {
    auto joining = branches.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    if (!*joined) co_return std::unexpected(join_failed(joined->error()));
    ParallelBranchOutcome& branch = **joined;
    if (strategy == JoinStrategy::WaitAll) {
      if (!branch.result) {
        branches.abort_all();
        co_return std::unexpected(
            branch_failed(step_name, branch.branch_name, branch.result.error()));
      }
      kept.emplace_back(branch.branch_index, std::move(*branch.result));
    } else {
      if (branch.result) {
        branches.abort_all();
        std::vector<EventBox> winner;
        winner.push_back(std::move(*branch.result));
        co_return winner;
      }
      failed_branch = std::move(branch.branch_name);
      failure = std::move(branch.result.error());
    }
  }

  if (strategy == JoinStrategy::FirstCompletes) {
    co_return std::unexpected(branch_failed(step_name, failed_branch, failure));
  }
  // Branch order, not the order they finished in.
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EventBox> outputs;
  outputs.reserve(kept.size());
  for (auto& [index, event] : kept) outputs.push_back(std::move(event));
  co_return outputs;
}

}  // namespace

Awaitable<void> run_parallel_sub_workflows(ParallelSubWorkflowsStep step,
                                           StepInvocation invocation) {
  if (invocation.run->lifecycle_ctx) {
    auto announcing =
        emit_lifecycle_event(*invocation.run->lifecycle_ctx, "step_started", step.name,
                             invocation.event_type, std::nullopt, std::nullopt);
    co_await std::move(announcing);
  }
  const Clock::time_point started = Clock::now();

  std::shared_ptr<runtime::Runtime> rt = runtime::Runtime::current();
  if (!rt) throw std::logic_error("parallel sub-workflows step runs outside the task runtime");
  Branches branches(rt);
  // The branches run inside the step's span, as the step's own task does.
  const std::shared_ptr<const SpanHook> hook = span_hook(invocation.span);
  const std::size_t branch_count = step.branches.size();
  for (std::size_t i = 0; i < branch_count; ++i) {
    branches.spawn(
        parallel_branch_task(std::move(step.branches[i]), i, invocation.event->clone_boxed(),
                             invocation.ctx, invocation.span),
        hook);
  }
  auto joining = join_branches(std::move(branches), step.name, step.join_strategy, branch_count);
  detail::SubStepOutcome outcome = co_await std::move(joining);

  auto reporting =
      detail::report_sub_step(std::move(step.name), std::move(outcome), started,
                              std::move(invocation), "parallel sub-workflows step failed");
  co_await std::move(reporting);
}

}  // namespace vornek::core
