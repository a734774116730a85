// A pipeline as the sub-executable of a workflow's sub-pipeline step, and the totals of a
// pipeline whose stages' workflows run sub-steps of their own.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "events/dynamic_event.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline_test_support.hpp"

namespace vornek::pipeline {
namespace sub_pipeline_test {

using namespace testing;
using runtime::testing::eventually;

//! A workflow whose sub-pipeline step runs `p` on the start data (retried `retries` times),
//! then ends with what the pipeline answered, spending `own` first when given.
std::shared_ptr<const core::Workflow> parent_running(
    Pipeline p, std::optional<common::Duration> timeout, std::uint32_t retries = 0,
    std::optional<core::testing::Spend> own = std::nullopt) {
  core::SubPipelineStep step;
  step.name = "pipe";
  step.accepts = {core::testing::kStart};
  step.timeout = timeout;
  step.executable = std::make_shared<const Pipeline>(std::move(p));
  step.input_mapper = std::make_shared<const core::InputMapper>(
      [](const events::Event& event) { return event.as<events::StartEvent>()->data(); });
  step.output_mapper = std::make_shared<const core::OutputMapper>(
      [](JsonValue result) { return core::testing::dynamic("piped", std::move(result)); });
  step.retry = core::testing::retries(retries, 1, 1);
  return core::testing::build(std::move(core::WorkflowBuilder("parent").step(step).step(
      own ? core::testing::finish_spending_on({"piped"}, *own)
          : core::testing::finish_on({"piped"}))));
}

Awaitable<std::expected<core::WorkflowResult, core::WorkflowError>> finish_parent(
    std::shared_ptr<const core::Workflow> workflow, JsonValue input) {
  auto starting = core::Workflow::run(std::move(workflow), std::move(input));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto waiting = std::move(*started).result();
  auto result = co_await std::move(waiting);
  co_return result;
}

Awaitable<std::expected<JsonValue, core::WorkflowError>> run_parent(
    std::shared_ptr<const core::Workflow> workflow, JsonValue input) {
  auto finishing = finish_parent(std::move(workflow), std::move(input));
  auto result = co_await std::move(finishing);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return result->event->as<events::StopEvent>()->result();
}

Awaitable<core::testing::HandlerResult> fail_once_then_spend(Counter runs, core::Context ctx,
                                                             core::testing::Spend spend) {
  if (++*runs == 1)
    co_return std::unexpected(
        core::WorkflowError::other(core::AnyError::from_message("first run fails")));
  auto stopping = core::testing::spend_and_stop(std::move(ctx), spend, "b");
  auto stopped = co_await std::move(stopping);
  co_return stopped;
}

using SubPipelineTest = PipelineTest;

TEST_F(SubPipelineTest, AWorkflowRunsThePipelineAndGoesOnWithItsResult) {
  Pipeline p = pipeline_of({stage("a", appends("-a")), stage("b", appends("-b"))});
  auto workflow = parent_running(p, std::nullopt);
  // Each execution runs a copy: the step can run the same pipeline again.
  for (int i = 0; i < 2; ++i) {
    auto result = on_runtime(run_parent(workflow, "in"));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ((*result)["final_output"], "in-a-b");
    EXPECT_EQ((*result)["pipeline_name"], "p");
    EXPECT_EQ((*result)["stage_results"].size(), 2u);
    EXPECT_EQ((*result)["stage_results"][1]["output"], "in-a-b");
    EXPECT_EQ((*result)["usage_total"]["total_tokens"], 0);
  }
}

TEST_F(SubPipelineTest, AFailedOrAbandonedPipelineFailsTheStep) {
  auto failed = on_runtime(run_parent(
      parent_running(pipeline_of({stage("a", appends("-a")), stage("b", failing("boom"))}),
                     std::nullopt),
      "in"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "sub-workflow 'pipe' failed: stage 'b' failed: step 'c' failed: boom");

  // The step stops waiting: its pipeline run is aborted, and with it the stage's workflow run.
  auto dropped = new_counter();
  auto timed_out =
      on_runtime(run_parent(parent_running(pipeline_of({stage("h", hanging(dropped))}), 30ms), 1));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(),
            "sub-workflow 'pipe' failed: step 'pipe' timed out after 30ms");
  EXPECT_TRUE(eventually([&] { return *dropped == 1; }));
}

TEST_F(SubPipelineTest, TheWorkflowsTotalsCountWhatItsPipelineRunsSpentOnce) {
  using core::testing::Spend;
  const Spend own{1, 0.5}, a{10, 0.25}, b{100, 0.125};
  // Stage b fails in the first pipeline run, after stage a completed; the retried run completes.
  auto runs = new_counter();
  auto fails_once = core::testing::child_workflow(
      core::testing::handler_fn([runs, b](EventBox, core::Context ctx) {
        return fail_once_then_spend(runs, std::move(ctx), b);
      }));
  Pipeline p = pipeline_of({stage("a", workflow_of([](const JsonValue& in) { return in; }, {},
                                                   core::testing::usage_of(a.tokens), a.cost_usd)),
                            stage("b", fails_once)});

  auto result = on_runtime(finish_parent(parent_running(p, std::nullopt, 1, own), "in"));
  ASSERT_TRUE(result) << result.error().message();
  // The completed run's own totals, as the step's output carries them.
  const JsonValue output = result->event->as<events::StopEvent>()->result();
  EXPECT_EQ(output["usage_total"]["total_tokens"], 110);
  EXPECT_EQ(output["cost_total_usd"], 0.375);
  // The workflow's: its own, both runs' stage a, stage b.
  EXPECT_EQ(result->usage_total, core::testing::usage_of(121));
  EXPECT_EQ(result->cost_total_usd, 1.125);
}

//! A workflow whose sub-workflow step runs a child that spends `child`, then ends with the
//! child's result, spending `own` first.
std::shared_ptr<const core::Workflow> parent_of_spending_child(core::testing::Spend child,
                                                               core::testing::Spend own) {
  auto spender = core::testing::child_workflow(
      core::testing::handler_fn([child](EventBox, core::Context ctx) {
        return core::testing::spend_and_stop(std::move(ctx), child, "spent");
      }));
  return core::testing::build(std::move(
      core::WorkflowBuilder("parent")
          .step(core::testing::sub_step("sub", std::move(spender), "app::inner"))
          .step(core::testing::finish_spending_on({"app::inner"}, own))));
}

TEST_F(SubPipelineTest, AStagesTotalsIncludeWhatTheSubStepsOfItsWorkflowSpentOnce) {
  using core::testing::Spend;
  const Spend own{1, 0.5}, below{10, 0.25};
  const llm::TokenUsage expected = core::testing::usage_of(11);
  // The spend below the stage's run: a sub-workflow's child run, or the stage of a pipeline
  // run by a sub-pipeline step.
  const std::pair<const char*, std::shared_ptr<const core::Workflow>> workflows[] = {
      {"sub-workflow", parent_of_spending_child(below, own)},
      {"sub-pipeline",
       parent_running(pipeline_of({stage("inner", workflow_of([](const JsonValue& in) { return in; },
                                                              {}, core::testing::usage_of(
                                                                      below.tokens),
                                                              below.cost_usd))}),
                      std::nullopt, 0, own)},
  };
  for (const auto& [what, workflow] : workflows) {
    const std::pair<const char*, PipelineStage> stages[] = {
        {"sequential", stage("s", workflow)},
        {"wait all", ParallelStage{"s", {stage("b", workflow)}, JoinStrategy::WaitAll}},
        {"first completes",
         ParallelStage{"s", {stage("b", workflow)}, JoinStrategy::FirstCompletes}},
    };
    for (const auto& [kind, s] : stages) {
      SCOPED_TRACE(std::string(what) + ", " + kind);
      auto ran = on_runtime(run_to_end(pipeline_of({s}), "in"));
      ASSERT_TRUE(ran) << ran.error().message();
      ASSERT_EQ(ran->stage_results.size(), 1u);
      EXPECT_EQ(ran->stage_results[0].usage, expected);
      EXPECT_EQ(ran->stage_results[0].cost_usd, 0.75);
      EXPECT_EQ(ran->usage_total, expected);
      EXPECT_EQ(ran->cost_total_usd, 0.75);
    }
  }
}

TEST(PipelineDebugText, ShowsNameStageCountTimeOutsAndWhetherThereIsARetryPolicy) {
  Pipeline p("p", {Stage{.name = "a"}, Stage{.name = "b"}});
  p.timeout_per_stage = std::chrono::milliseconds(1500);
  EXPECT_EQ(p.fmt(),
            "Pipeline { name: \"p\", stage_count: 2, timeout_per_stage: Some(1.5s), "
            "total_timeout: None, retry_config: false }");
}

}  // namespace sub_pipeline_test
}  // namespace vornek::pipeline
