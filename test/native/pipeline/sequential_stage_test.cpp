// Sequential stages: outputs passed along, conditions and input callbacks, shared state, stage
// failures, per-stage and total time-outs, retries inside a stage's workflow, usage and cost.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include "pipeline/pipeline.hpp"
#include "pipeline_test_support.hpp"

namespace vornek::pipeline {
namespace sequential_stage_test {

using namespace testing;
using runtime::testing::eventually;

// Runs small pipelines of helper-made stages to their end and checks the result, the error text or
// the log lines. The tests build stages, hand the pipeline to run, and look at ran.outcome, which
// holds either a PipelineResult or a PipelineError and so is asserted before its result is read.
// Workflow steps and callbacks report back through counters that the lambdas share with the test
// body. names_of reduces stage results to their names, so one comparison checks both their number
// and their order.
std::vector<std::string> names_of(const std::vector<StageResult>& results) {
  std::vector<std::string> names;
  for (const auto& r : results) names.push_back(r.name);
  return names;
}

using SequentialStageTest = PipelineTest;

TEST_F(SequentialStageTest, EachStageGetsTheLatestOutputAndTheLastOneIsTheResult) {
  Ran ran = run(pipeline_of({stage("a", appends("-a")), stage("b", appends("-b")),
                             stage("c", appends("-c"))}),
                "in");
  ASSERT_TRUE(ran.outcome) << ran.outcome.error().message();
  const PipelineResult& result = *ran.outcome;
  EXPECT_EQ(result.final_output.get(), "in-a-b-c");
  EXPECT_EQ(result.pipeline_name, "p");
  EXPECT_FALSE(result.run_id.is_nil());
  EXPECT_EQ(names_of(result.stage_results), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(result.stage_results[1].output.get(), "in-a-b");
  for (const auto& r : result.stage_results) {
    EXPECT_FALSE(r.skipped);
    EXPECT_FALSE(r.usage);  // no tokens, no cost: both left out
    EXPECT_FALSE(r.cost_usd);
  }
  EXPECT_TRUE(result.shared_state.empty());
  EXPECT_NE(result.session_refs, nullptr);
}

// Traced from the input in: a gives in-a and stores it under seen, skip does not run, b gives
// in-a-b, and c ignores b's output because its own input callback returns in-a, which makes in-a-c
// the final output.
TEST_F(SequentialStageTest, ConditionsInputCallbacksAndOnCompleteThreadTheRunState) {
  auto inputs_asked = new_counter();
  Stage first = stage("a", appends("-a"));
  first.on_complete = std::make_shared<const StageCompleteFn>(
      [](PipelineRunState& state, JsonValue output) -> std::expected<void, PipelineError> {
        // Assigning the object replaces the whole shared state and leaves seen as its one member.
        // The size check at the end relies on that.
        state.shared_state.get() = {{"seen", output}};
        return {};
      });
  Stage skipped = stage("skip", appends("-never"));
  skipped.condition =
      std::make_shared<const StageConditionFn>([](const PipelineRunState&) { return false; });
  // This callback would both count and change the input to x, so a count of zero proves that a
  // false condition keeps the input from being asked for at all.
  skipped.input = std::make_shared<const StageInputFn>([inputs_asked](const PipelineRunState&) {
    ++*inputs_asked;
    return JsonValue("x");
  });
  Stage from_state = stage("c", appends("-c"));
  // Reads what a's on_complete stored, so it works only in a stage placed after a.
  from_state.input = std::make_shared<const StageInputFn>(
      [](const PipelineRunState& state) { return state.shared_state.get()["seen"]; });

  Ran ran = run(pipeline_of({first, skipped, stage("b", appends("-b")), from_state}), "in",
                "vornek_pipeline::pipeline=info");
  ASSERT_TRUE(ran.outcome) << ran.outcome.error().message();
  const PipelineResult& result = *ran.outcome;
  // The skipped stage added nothing, so b still got a's output; c read the shared state.
  EXPECT_EQ(result.stage_results[2].output.get(), "in-a-b");
  EXPECT_EQ(result.final_output.get(), "in-a-c");
  EXPECT_EQ(*inputs_asked, 0);
  const StageResult& skip = result.stage_results[1];
  EXPECT_TRUE(skip.skipped);
  EXPECT_TRUE(skip.output.get().is_null());
  EXPECT_FALSE(skip.usage);
  EXPECT_FALSE(skip.cost_usd);
  ASSERT_EQ(result.shared_state.size(), 1u);
  EXPECT_EQ(result.shared_state.at("seen").get(), "in-a");
  EXPECT_EQ(ran.count_logged("stage skipped (condition false)"), 1u);
  // Four, not three: the skipped stage is announced like the others and also logs its own skip
  // line.
  EXPECT_EQ(ran.count_logged("executing pipeline stage"), 4u);
}

TEST_F(SequentialStageTest, AStageErrorEndsThePipelineWithTheStagesName) {
  auto later = new_counter();
  Ran ran = run(pipeline_of({stage("a", appends("-a")), stage("b", failing("boom")),
                             stage("c", workflow_of([later](const JsonValue& in) {
                                     ++*later;
                                     return in;
                                   }))}),
                "in");
  ASSERT_FALSE(ran.outcome);
  EXPECT_EQ(ran.outcome.error().kind(), PipelineError::Kind::StageFailed);
  // The c here is a step inside the failing workflow, not stage c, which the counter shows never
  // ran. The text nests from the outside in: stage, step, cause.
  EXPECT_EQ(ran.outcome.error().message(), "stage 'b' failed: step 'c' failed: boom");
  EXPECT_EQ(*later, 0);
}

TEST_F(SequentialStageTest, AStageThatOutlivesItsTimeOutFailsAndItsRunIsStopped) {
  auto dropped = new_counter();
  Pipeline p = pipeline_of({stage("slow", hanging(dropped))});
  p.timeout_per_stage = 50ms;
  Ran ran = run(std::move(p));
  ASSERT_FALSE(ran.outcome);
  EXPECT_EQ(ran.outcome.error().message(), "stage 'slow' failed: workflow timed out after 50ms");
  // Nobody waits for the run any more: it is aborted, and its step unwound.
  EXPECT_TRUE(eventually([&] { return *dropped == 1; }));
}

// In the mid-run case stage a finishes well within 100ms and b hangs, so the limit falls in the
// second stage. The message still names the pipeline and no stage, unlike a per-stage time-out.
TEST_F(SequentialStageTest, TheTotalTimeOutEndsTheRunWhereverItIs) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    const char* message;
  };
  const Case cases[] = {
      {"mid-run", 100ms, "pipeline timed out after 100ms"},
      {"zero", 0ms, "pipeline timed out after 0ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dropped = new_counter();
    Pipeline p = pipeline_of({stage("a", appends("-a", 20ms)), stage("b", hanging(dropped))});
    p.total_timeout = c.limit;
    Ran ran = run(std::move(p), "in");
    ASSERT_FALSE(ran.outcome);
    EXPECT_EQ(ran.outcome.error().message(), c.message);
    // With a limit of 0ms nothing guarantees that b's hanging step ever started, so there may be
    // no unwinding to count.
    if (c.limit > 0ms) {
      EXPECT_TRUE(eventually([&] { return *dropped == 1; }));
    }
  }
}

TEST_F(SequentialStageTest, AStagesWorkflowRetriesItsOwnSteps) {
  // The child fails its first attempt; the sub-workflow step's retry policy runs it again.
  auto attempts = new_counter();
  auto child = workflow_of([attempts](const JsonValue& in) -> JsonValue {
    if (++*attempts == 1) throw std::runtime_error("first attempt fails");
    return in.get<std::string>() + "-retried";
  });
  // The event name done has to match the one the finishing step accepts, or no step would end the
  // workflow.
  core::SubWorkflowStep step = core::testing::sub_step("sub", child, "done");
  step.retry = core::testing::retries(2, 1, 1);
  auto workflow = core::testing::build(
      std::move(core::WorkflowBuilder("w").step(step).step(core::testing::finish_on({"done"}))));
  Ran ran = run(pipeline_of({stage("a", workflow)}), "in");
  ASSERT_TRUE(ran.outcome) << ran.outcome.error().message();
  EXPECT_EQ(ran.outcome->final_output.get(), "in-retried");
  EXPECT_EQ(*attempts, 2);
}

TEST_F(SequentialStageTest, UsageAndCostOfEachStageAreSummedSaturating) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // The total of 9 is not the sum of the other two, so the stage's usage matches only if it is
  // passed through and not recomputed.
  const llm::TokenUsage big{.prompt_tokens = kMax - 5, .completion_tokens = 7, .total_tokens = 9};
  const llm::TokenUsage small{.prompt_tokens = 10, .completion_tokens = 1, .total_tokens = 11};
  auto identity = [](const JsonValue& in) { return in; };
  Ran ran = run(pipeline_of({stage("a", workflow_of(identity, {}, big, 0.25)),
                             stage("b", workflow_of(identity, {}, small, 0.0))}),
                1);
  ASSERT_TRUE(ran.outcome) << ran.outcome.error().message();
  const PipelineResult& result = *ran.outcome;
  ASSERT_TRUE(result.stage_results[0].usage);
  EXPECT_EQ(*result.stage_results[0].usage, big);
  EXPECT_EQ(result.stage_results[0].cost_usd, 0.25);
  // Tokens but no cost: usage written, cost left out.
  EXPECT_EQ(result.stage_results[1].usage, small);
  EXPECT_FALSE(result.stage_results[1].cost_usd);
  // The sum kMax - 5 + 10 is five past the largest value and stays at kMax; plain 32-bit addition
  // would wrap round to 4.
  EXPECT_EQ(result.usage_total.prompt_tokens, kMax);
  EXPECT_EQ(result.usage_total.completion_tokens, 8u);
  EXPECT_EQ(result.cost_total_usd, 0.25);
}

// With no stage to replace it, the input itself is the final output, and an empty pipeline counts
// as a success rather than an error.
TEST_F(SequentialStageTest, APipelineWithoutStagesAnswersItsInput) {
  Ran ran = run(pipeline_of({}), JsonValue{{"x", 1}});
  ASSERT_TRUE(ran.outcome);
  EXPECT_EQ(ran.outcome->final_output.get(), (JsonValue{{"x", 1}}));
  EXPECT_TRUE(ran.outcome->stage_results.empty());
}

}  // namespace sequential_stage_test
}  // namespace vornek::pipeline
