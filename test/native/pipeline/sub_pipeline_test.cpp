// A pipeline as the sub-executable of a workflow's sub-pipeline step.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "events/dynamic_event.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline_test_support.hpp"

namespace vornek::pipeline {
namespace {

using namespace testing;
using runtime::testing::eventually;

//! A workflow whose sub-pipeline step runs `p` on the start data, then ends with what the
//! pipeline answered.
std::shared_ptr<const core::Workflow> parent_running(Pipeline p,
                                                     std::optional<common::Duration> timeout) {
  core::SubPipelineStep step;
  step.name = "pipe";
  step.accepts = {core::testing::kStart};
  step.timeout = timeout;
  step.executable = std::make_shared<const Pipeline>(std::move(p));
  step.input_mapper = std::make_shared<const core::InputMapper>(
      [](const events::Event& event) { return event.as<events::StartEvent>()->data(); });
  step.output_mapper = std::make_shared<const core::OutputMapper>(
      [](JsonValue result) { return core::testing::dynamic("piped", std::move(result)); });
  step.retry = core::testing::retries(0, 0, 0);
  return core::testing::build(std::move(
      core::WorkflowBuilder("parent").step(step).step(core::testing::finish_on({"piped"}))));
}

Awaitable<std::expected<JsonValue, core::WorkflowError>> run_parent(
    std::shared_ptr<const core::Workflow> workflow, JsonValue input) {
  auto starting = core::Workflow::run(std::move(workflow), std::move(input));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto waiting = std::move(*started).result();
  auto result = co_await std::move(waiting);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return result->event->as<events::StopEvent>()->result();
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

TEST(PipelineDebugText, ShowsNameStageCountTimeOutsAndWhetherThereIsARetryPolicy) {
  Pipeline p("p", {Stage{.name = "a"}, Stage{.name = "b"}});
  p.timeout_per_stage = std::chrono::milliseconds(1500);
  EXPECT_EQ(p.fmt(),
            "Pipeline { name: \"p\", stage_count: 2, timeout_per_stage: Some(1.5s), "
            "total_timeout: None, retry_config: false }");
}

}  // namespace
}  // namespace vornek::pipeline
