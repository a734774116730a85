// Parallel stages: WaitAll and FirstCompletes joins, branch conditions, branch failures and
// time-outs, and what happens to the branches nobody waits for any more.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "pipeline/pipeline.hpp"
#include "pipeline_test_support.hpp"

namespace vornek::pipeline {
namespace parallel_stage_test {

using namespace testing;
using runtime::testing::eventually;

// The stage name is fixed to "review" because the failure tests expect it as the prefix of the
// branch label, as in 'review::legal'.
Pipeline parallel_pipeline(std::vector<Stage> branches, JoinStrategy strategy) {
  return pipeline_of({ParallelStage{"review", std::move(branches), strategy}});
}

// Works on its own copy and gives it a condition that is always false, so the branch is skipped
// and its workflow isn't started.
Stage never(Stage s) {
  s.condition =
      std::make_shared<const StageConditionFn>([](const PipelineRunState&) { return false; });
  return s;
}

using ParallelStageTest = PipelineTest;

TEST_F(ParallelStageTest, WaitAllCombinesEveryBranchByNameWhateverTheyFinishingOrder) {
  const llm::TokenUsage usage{.prompt_tokens = 3, .total_tokens = 3};
  auto echo = [](const JsonValue& in) { return in; };
  // "b" is listed first and has no delay, while "a" takes 30 ms, so neither list order nor
  // finishing order matches the key order expected below.
  Ran ran =
      run(parallel_pipeline({stage("b", appends("-b")), stage("a", appends("-a", 30ms)),
                             // Same name: the one that finishes later wins.
                             stage("dup", answers("early")), stage("dup", answers("late", 60ms)),
                             stage("paid", workflow_of(echo, {}, usage, 0.5))},
                            JoinStrategy::WaitAll),
          "in");
  ASSERT_TRUE(ran.outcome) << ran.outcome.error().message();
  const JsonValue& output = ran.outcome->final_output.get();
  // The keys come out sorted, which makes the text comparable whatever the timing. "dup" appears
  // once, with the value that arrived at 60 ms.
  EXPECT_EQ(output.dump(), R"({"a":"in-a","b":"in-b","dup":"late","paid":"in"})");
  // Only "paid" publishes usage, so the totals of the run equal its 3 tokens and its cost of 0.5.
  EXPECT_EQ(ran.outcome->usage_total, usage);
  EXPECT_EQ(ran.outcome->cost_total_usd, 0.5);
}

TEST_F(ParallelStageTest, WithNoBranchStartedWaitAllGivesAnEmptyObjectAndFirstCompletesNull) {
  struct Case {
    JoinStrategy strategy;
    JsonValue output;
  };
  // With its single branch skipped, WaitAll joins nothing into an object without keys, while
  // FirstCompletes has no winner to report.
  const Case cases[] = {{JoinStrategy::WaitAll, JsonValue::object()},
                        {JoinStrategy::FirstCompletes, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(core::join_strategy_name(c.strategy));
    Ran ran = run(parallel_pipeline({never(stage("a", appends("-a")))}, c.strategy), "in");
    ASSERT_TRUE(ran.outcome) << ran.outcome.error().message();
    EXPECT_EQ(ran.outcome->final_output.get(), c.output);
    EXPECT_FALSE(ran.outcome->stage_results[0].usage);
  }
}

TEST_F(ParallelStageTest, FirstCompletesTakesTheFirstBranchAndStopsTheOthers) {
  auto dropped = new_counter();
  // The hanging branch comes first in the list, so taking the first listed branch instead of the
  // first finished one would never end.
  Ran ran = run(parallel_pipeline({stage("slow", hanging(dropped)), stage("fast", appends("-f")),
                                   never(stage("skipped", appends("-s")))},
                                  JoinStrategy::FirstCompletes),
                "in");
  ASSERT_TRUE(ran.outcome) << ran.outcome.error().message();
  // The output is still an object keyed by branch name, here with the winner as its only entry.
  EXPECT_EQ(ran.outcome->final_output.get(), (JsonValue{{"fast", "in-f"}}));
  // The losing run is released once the stage is over, which aborts it.
  EXPECT_TRUE(eventually([&] { return *dropped == 1; }));
}

TEST_F(ParallelStageTest, AFailingBranchFailsTheStageUnderItsLabel) {
  struct Case {
    const char* name;
    JoinStrategy strategy;
  };
  // "legal" fails without delay while "style" needs 50 ms, so under both strategies the failure is
  // the first result to arrive.
  const Case cases[] = {{"wait all", JoinStrategy::WaitAll},
                        // The faster branch fails, although the slower one would succeed.
                        {"first completes", JoinStrategy::FirstCompletes}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran ran =
        run(parallel_pipeline(
                {stage("style", appends("-s", 50ms)), stage("legal", failing("boom"))}, c.strategy),
            "in");
    ASSERT_FALSE(ran.outcome);
    // The label joins stage and branch name with "::"; the rest is the workflow's own error,
    // naming its step 'c' and the message given to `failing`.
    EXPECT_EQ(ran.outcome.error().message(), "stage 'review::legal' failed: step 'c' failed: boom");
  }
}

TEST_F(ParallelStageTest, EachBranchHasItsOwnTimeOut) {
  auto dropped = new_counter();
  Pipeline p =
      parallel_pipeline({stage("quick", appends("-q", 20ms)), stage("stuck", hanging(dropped))},
                        JoinStrategy::WaitAll);
  // The limit lies between the two branches: "quick" is done after 20 ms, and "stuck" would never
  // finish, so it alone runs into the 60 ms.
  p.timeout_per_stage = 60ms;
  Ran ran = run(std::move(p), "in");
  ASSERT_FALSE(ran.outcome);
  // The error names the branch that ran out of time, not the stage as a whole.
  EXPECT_EQ(ran.outcome.error().message(),
            "stage 'review::stuck' failed: workflow timed out after 60ms");
  // Polled because the hanging step may be unwound only after the outcome has arrived.
  EXPECT_TRUE(eventually([&] { return *dropped == 1; }));
}

}  // namespace parallel_stage_test
}  // namespace vornek::pipeline
