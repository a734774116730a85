// Loop stages: iteration limits, the decision after each iteration, the per-iteration hook,
// skipped and parallel bodies, nested loops, and the outputs a loop leaves behind.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "pipeline/pipeline.hpp"
#include "pipeline_test_support.hpp"

namespace vornek::pipeline {
namespace loop_stage_test {

using namespace testing;

//! Calls seen by a loop's hooks, in order: "iteration N" and "decide N".
struct Calls {
  // Guards `lines` while the hooks append; the tests read `lines` without it, but only after `run`
  // has handed back the outcome.
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
};

// Both arguments are taken by value so that the coroutine frame owns them; the body may first run
// when the result is awaited, after the caller's temporary string is gone.
Awaitable<void> note(std::shared_ptr<Calls> calls, std::string line) {
  calls->add(std::move(line));
  co_return;
}

//! A loop over `body` whose decision answers `answer(iterations)`, noting its hooks in `calls`.
LoopStage loop_of(PipelineStage body, std::uint32_t max_iterations,
                  std::function<LoopDecision(std::uint32_t)> answer,
                  std::shared_ptr<Calls> calls = std::make_shared<Calls>()) {
  // The decision is a plain function that notes its call before it answers. Its number counts
  // finished iterations, so the first call is "decide 1".
  auto decide = std::make_shared<const LoopDecideFn>(
      [answer, calls](const PipelineRunState&, std::uint32_t iterations) {
        calls->add("decide " + std::to_string(iterations));
        return answer(iterations);
      });
  // The hook gets a zero-based index, so "iteration 0" comes before "decide 1". The line is built
  // here and handed to `note`, which adds it once the loop awaits the hook.
  auto on_iteration = std::make_shared<const LoopIterationFn>(
      [calls](std::uint32_t index, const PipelineRunState&) {
        return note(calls, "iteration " + std::to_string(index));
      });
  return LoopStage("loop", std::move(body), std::move(decide), max_iterations,
                   std::move(on_iteration));
}

// Never ends a loop by itself, so a loop using it stops only at its `max_iterations`.
LoopDecision keep_going(std::uint32_t) {
  return LoopDecision::next();
}

using LoopStageTest = PipelineTest;

TEST_F(LoopStageTest, ALoopRunsUntilItsDecisionOrItsLimitEndsIt) {
  struct Case {
    const char* name;
    std::uint32_t max_iterations;
    std::function<LoopDecision(std::uint32_t)> answer;
    JsonValue output;
    std::vector<std::string> calls;
  };
  // A limit of 0 runs neither body nor hooks and gives null, not the input. With a limit of 3 each
  // output feeds the next iteration, "in" to "in-x" to "in-x-x" to "in-x-x-x", and the decision is
  // still asked after the last one: its `next` at "decide 3" starts no fourth iteration.
  const Case cases[] = {
      {"no iteration", 0, keep_going, nullptr, {}},
      {"up to the limit",
       3,
       keep_going,
       "in-x-x-x",
       {"iteration 0", "decide 1", "iteration 1", "decide 2", "iteration 2", "decide 3"}},
      {"done after one",
       5,
       [](std::uint32_t) { return LoopDecision::done(); },
       "in-x",
       {"iteration 0", "decide 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, or the lines of an earlier case would show up in the
    // comparison below.
    auto calls = std::make_shared<Calls>();
    Ran ran =
        run(pipeline_of({loop_of(stage("body", appends("-x")), c.max_iterations, c.answer, calls)}),
            "in");
    ASSERT_TRUE(ran.outcome) << ran.outcome.error().message();
    EXPECT_EQ(ran.outcome->final_output.get(), c.output);
    ASSERT_EQ(ran.outcome->stage_results.size(), 1u);  // one result, named after the loop
    EXPECT_EQ(ran.outcome->stage_results[0].name, "loop");
    // The body publishes no usage event, so the usage stays absent instead of becoming zero.
    EXPECT_FALSE(ran.outcome->stage_results[0].usage);
    EXPECT_EQ(calls->lines, c.calls);
  }
}

TEST_F(LoopStageTest, AnAbortDecisionFailsTheRunWithItsReason) {
  Ran ran = run(pipeline_of({loop_of(stage("body", appends("-x")), 5,
                                     [](std::uint32_t n) {
                                       // Answers `next` for n = 1 and aborts at n = 2, well before
                                       // the limit of 5, so the failure can't come from the limit.
                                       return n == 2 ? LoopDecision::abort("too many rounds")
                                                     : LoopDecision::next();
                                     })}),
                "in");
  ASSERT_FALSE(ran.outcome);
  EXPECT_EQ(ran.outcome.error().message(), "workflow error: too many rounds");
}

TEST_F(LoopStageTest, TheBodysAndTheLoopsOutputsAreBothKept) {
  const llm::TokenUsage usage{.prompt_tokens = 2, .total_tokens = 2};
  // Starting from 0, the two iterations give 1 and then 2.
  auto echo_plus = [](const JsonValue& in) { return JsonValue(in.get<int>() + 1); };
  Stage after = stage("after", workflow_of([](const JsonValue& in) { return in; }));
  // Replaces the input of `after` with both recorded outputs. The lookups are dereferenced
  // directly, so "body" and "loop" must both be recorded before this stage starts.
  after.input = std::make_shared<const StageInputFn>([](const PipelineRunState& state) {
    return JsonValue{{"body", *state.stage_outputs.find("body")},
                     {"loop", *state.stage_outputs.find("loop")}};
  });
  Ran ran = run(
      pipeline_of(
          {loop_of(stage("body", workflow_of(echo_plus, {}, usage, 0.5)), 2, keep_going), after}),
      0);
  ASSERT_TRUE(ran.outcome) << ran.outcome.error().message();
  // Both names hold the value of the last iteration, 2; the 1 from the first has been overwritten.
  EXPECT_EQ(ran.outcome->final_output.get(), (JsonValue{{"body", 2}, {"loop", 2}}));
  // The loop's result carries the usage of both iterations, counted once in the totals.
  const StageResult& loop = ran.outcome->stage_results[0];
  // Two iterations of 2 tokens make 4, and two of 0.5 make a cost of exactly 1.0.
  EXPECT_EQ(loop.usage, (llm::TokenUsage{.prompt_tokens = 4, .total_tokens = 4}));
  EXPECT_EQ(loop.cost_usd, 1.0);
  EXPECT_EQ(ran.outcome->usage_total.prompt_tokens, 4u);
}

TEST_F(LoopStageTest, ABodySkippedEveryTimeLeavesNullAsTheLatestOutput) {
  Stage body = stage("body", appends("-x"));
  body.condition =
      std::make_shared<const StageConditionFn>([](const PipelineRunState&) { return false; });
  // `first` leaves "in-a", so a loop that passed its input through would give that string instead
  // of null.
  Ran ran = run(pipeline_of({stage("first", appends("-a")), loop_of(body, 2, keep_going)}), "in");
  ASSERT_TRUE(ran.outcome) << ran.outcome.error().message();
  EXPECT_TRUE(ran.outcome->final_output.get().is_null());
}

TEST_F(LoopStageTest, AParallelBodyRunsAllItsBranchesEachIteration) {
  auto runs = new_counter();
  // The branches ignore their input, so it doesn't matter that the second iteration no longer
  // starts from "in".
  auto counted = [runs](std::string answer) {
    return workflow_of([runs, answer](const JsonValue&) {
      ++*runs;
      return JsonValue(answer);
    });
  };
  ParallelStage body{
      "fan", {stage("a", counted("A")), stage("b", counted("B"))}, JoinStrategy::WaitAll};
  Ran ran = run(pipeline_of({loop_of(body, 2, keep_going)}), "in");
  ASSERT_TRUE(ran.outcome) << ran.outcome.error().message();
  EXPECT_EQ(ran.outcome->final_output.get(), (JsonValue{{"a", "A"}, {"b", "B"}}));
  // Two branches in two iterations make 4 runs; the output alone couldn't show this, as both
  // iterations give the same object.
  EXPECT_EQ(*runs, 4);
}

TEST_F(LoopStageTest, ALoopInsideALoopIsRefusedWhenReached) {
  auto ran_first = new_counter();
  Stage first = stage("first", workflow_of([ran_first](const JsonValue& in) {
                        ++*ran_first;
                        return in;
                      }));
  LoopStage inner = loop_of(stage("body", appends("-x")), 2, keep_going);
  // A loop is accepted as a body when the stage is built, so the refusal has to come from the run.
  LoopStage outer("outer", std::move(inner), nullptr, 2);
  Ran ran = run(pipeline_of({first, outer}), "in");
  ASSERT_FALSE(ran.outcome);
  EXPECT_EQ(ran.outcome.error().message(),
            "pipeline validation failed: nested loop not supported (loop stage 'outer')");
  // The stage before the loop ran once, which shows that the pipeline isn't refused up front.
  EXPECT_EQ(*ran_first, 1);
}

}  // namespace loop_stage_test
}  // namespace vornek::pipeline
