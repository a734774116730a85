/*
 * Runs whole parent workflows around a step that starts several child workflows at once, and
 * checks both ways of joining them: waiting for all branches or taking the first success. The
 * helpers build up from a child handler to a branch, a parallel step and a parent workflow, which
 * is then run to its end and judged by its result, stream, spans and logs. Delays in the child
 * handlers fix the order in which branches finish. Shared counters and flags reveal what happened
 * inside a branch, and the effects of an abort are polled for because they may come after the
 * run's result.
 */
#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sub_step_test_support.hpp"

namespace parallel_step_test {

using namespace std::chrono_literals;
using namespace vornek::core;
using namespace vornek::core::testing;
using vornek::events::StopEvent;
using vornek::runtime::testing::eventually;

namespace {

Awaitable<HandlerResult> fail_after(std::chrono::milliseconds delay, std::string text) {
  co_await vornek::runtime::sleep(delay);
  co_return std::unexpected(WorkflowError::other(AnyError::from_message(std::move(text))));
}

std::shared_ptr<const StepHandlerFn> fails_after(std::chrono::milliseconds delay,
                                                 std::string text) {
  // The lambda passes a copy of the text on each call and keeps its own, so a repeated attempt
  // would fail with the same message. The coroutine owns its copy across the sleep.
  return handler_fn([delay, text](EventBox, Context) { return fail_after(delay, text); });
}

// A branch named `name` whose output is a DynamicEvent "app::<name>".
SubWorkflowStep branch(std::string name, std::shared_ptr<const StepHandlerFn> child,
                       Counter inputs = nullptr) {
  return sub_step(name, child_workflow(std::move(child)), "app::" + name, std::move(inputs));
}

ParallelSubWorkflowsStep parallel(std::vector<SubWorkflowStep> branches, JoinStrategy strategy) {
  return ParallelSubWorkflowsStep{.name = "par",
                                  .accepts = {kStart},
                                  .branches = std::move(branches),
                                  .join_strategy = strategy};
}

// The parallel step, a sink for the outputs of branches x and y, and the end of the run on z's
// output or on `stop_on`; with `own`, the run spends that before it ends.
std::shared_ptr<const Workflow> parent_of(ParallelSubWorkflowsStep step,
                                          std::string_view stop_on = "app::z",
                                          std::optional<Spend> own = std::nullopt) {
  // The sink accepts x and y and emits nothing, so these outputs have a receiver without affecting
  // the run. When `stop_on` is "app::y", both the sink and the finishing step accept that event.
  return build(
      std::move(WorkflowBuilder("parent")
                    .step(std::move(step))
                    .step(handler_step("sink", {"app::x", "app::y"}, emits({})))
                    .step(own ? finish_spending_on({stop_on}, *own) : finish_on({stop_on}))));
}

std::vector<std::string> routed(const RunRecord& run) {
  std::vector<std::string> out;
  for (const auto& line : run.stream) {
    // The prefix "event_routed " is 13 characters long, so "event_routed app::x" yields "app::x".
    // Requiring "app::" leaves out events of other namespaces, such as the start event.
    if (line.starts_with("event_routed app::")) out.push_back(line.substr(13));
  }
  return out;
}

}  // namespace

TEST_F(SubStepTest, WaitAllDeliversInBranchOrder) {
  // The branches finish in the order z, x, y, at 0, 30 and 60 ms, so the expected x, y, z can come
  // only from the order in which they are listed.
  auto run = complete(
      parent_of(parallel({branch("x", stops_with("x", 30ms)), branch("y", stops_with("y", 60ms)),
                          branch("z", stops_with("z", 0ms))},
                         JoinStrategy::WaitAll)),
      nullptr, "vornek_core::event_loop=debug");
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_EQ(routed(run), (std::vector<std::string>{"app::x", "app::y", "app::z"}));
  // Each output comes from the parallel step, not from its branch.
  std::vector<std::string> outputs;
  for (const auto& span : run.spans->read()) {
    if (span.starts_with("workflow.event event_type=app::")) outputs.push_back(span);
  }
  EXPECT_EQ(outputs,
            (std::vector<std::string>{"workflow.event event_type=app::x source_step=par",
                                      "workflow.event event_type=app::y source_step=par",
                                      "workflow.event event_type=app::z source_step=par"}));
  const std::string span =
      "workflow.parallel_subworkflows step_name=par event_type=vornek::StartEvent "
      "join_strategy=WaitAll branch_count=3 otel.status_code=OK duration_ms=N";
  EXPECT_TRUE(eventually([&] {
    // Both iterators must come from the same snapshot, hence the local copy.
    const auto closed = run.spans->read();
    return std::find(closed.begin(), closed.end(), span) != closed.end();
  }));
  // The parallel step starts, completes and counts as one step: progress stands at 1 after three
  // branches. Using at() makes a stream that is too short fail with an exception instead of
  // reading past its end.
  EXPECT_EQ(run.stream.at(1), "step_started par vornek::StartEvent");
  EXPECT_EQ(run.stream.at(2), "step_completed par");
  EXPECT_EQ(run.stream.at(3), "progress 1 par");
}

TEST_F(SubStepTest, WaitAllFailsOnTheFirstFailingBranchAndAbortsTheOthers) {
  const Counter dropped = new_counter();
  // When y fails at 20 ms, z has already finished and x is still hanging, so one run covers both a
  // discarded output and an aborted branch.
  auto run = complete(parent_of(
      parallel({branch("x", hangs_counting(dropped)), branch("y", fails_after(20ms, "boom")),
                branch("z", stops_with("z", 0ms))},
               JoinStrategy::WaitAll)));
  ASSERT_FALSE(run.result);
  // The message is nested from the outside in: the parallel step, then the branch as "par::y",
  // then the child's own step "c", then the handler's text.
  EXPECT_EQ(run.result.error().message(),
            "sub-workflow 'par' failed: sub-workflow 'par::y' failed: step 'c' failed: boom");
  EXPECT_TRUE(routed(run).empty());  // z's finished output is discarded
  EXPECT_TRUE(eventually([&] { return dropped->load() == 1; }));
  // Each branch logs its attempts under its own name.
  EXPECT_EQ(count_logged(run, {"WARN", "sub-workflow attempt failed", R"(step="y")"}), 1u);
  EXPECT_EQ(count_logged(run, {"ERROR", "parallel sub-workflows step failed", R"(step="par")"}),
            1u);
}

TEST_F(SubStepTest, FirstCompletesTakesTheFirstSuccessAndAbortsTheRest) {
  const Counter dropped = new_counter(), retried = new_counter();
  SubWorkflowStep retrying = branch("w", fails_after(0ms, "flaky"), retried);
  retrying.retry = retries(3, 10'000, 10'000);  // would sleep 10 s before its second attempt
  const auto started = std::chrono::steady_clock::now();
  // At 0 ms x fails and w enters its pause, and neither may decide the race. The success of y at
  // 50 ms does, while z would hang on.
  auto run = complete(parent_of(
      parallel({branch("x", fails_after(0ms, "early")), branch("y", stops_with("y", 50ms)),
                branch("z", hangs_counting(dropped)), retrying},
               JoinStrategy::FirstCompletes),
      "app::y"));
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_EQ(run.result->event->as<StopEvent>()->result(), "y");
  EXPECT_EQ(routed(run), std::vector<std::string>{"app::y"});
  EXPECT_TRUE(eventually([&] { return dropped->load() == 1; }));
  // Well under w's 10 s pause, so the step cannot have waited for that branch to run its course.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(retried->load(), 1);  // aborted in its back-off pause
}

TEST_F(SubStepTest, FirstCompletesReportsTheLastBranchToFail) {
  // Failures arrive in the order x, z, y. The last to fail is thus not the last in the list, which
  // shows that time decides which error is reported.
  auto run = complete(parent_of(
      parallel({branch("x", fails_after(0ms, "first")), branch("y", fails_after(60ms, "last")),
                branch("z", fails_after(20ms, "middle"))},
               JoinStrategy::FirstCompletes)));
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(),
            "sub-workflow 'par' failed: sub-workflow 'par::y' failed: step 'c' failed: last");
}

TEST_F(SubStepTest, NoBranches) {
  // FirstCompletes has nothing that could succeed.
  auto first = complete(parent_of(parallel({}, JoinStrategy::FirstCompletes)));
  ASSERT_FALSE(first.result);
  // With no branch to name, the inner part of the message reads "par::" with nothing after it.
  EXPECT_EQ(first.result.error().message(),
            "sub-workflow 'par' failed: sub-workflow 'par::' failed: context error: parallel "
            "sub-workflow had no branches");

  // WaitAll completes with no output; another step ends the run.
  auto workflow =
      build(std::move(WorkflowBuilder("parent")
                          .step(parallel({}, JoinStrategy::WaitAll))
                          .step(handler_step("later", {kStart}, stops_with("done", 50ms)))));
  // An empty parallel step produces no event that could end the run, so "later" does so. Its 50 ms
  // delay leaves time for "par" to complete first and report progress 1.
  auto all = complete(workflow);
  ASSERT_TRUE(all.result) << all.result.error().message();
  EXPECT_TRUE(routed(all).empty());
  EXPECT_NE(std::find(all.stream.begin(), all.stream.end(), "step_completed par"),
            all.stream.end());
  EXPECT_NE(std::find(all.stream.begin(), all.stream.end(), "progress 1 par"), all.stream.end());
}

namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

Awaitable<HandlerResult> spend_flag_and_hang(Context ctx, Spend spend, Flag spent) {
  auto spending = publish_spend(std::move(ctx), spend);
  // The flag is set only after the publishing has been awaited. Set earlier, it could let the
  // other branch win and abort this one before its spend was out.
  co_await std::move(spending);
  *spent = true;
  co_await vornek::runtime::sleep(1h);
  co_return StepOutput::none();
}

// A null `waited_for` skips the wait. Otherwise the flag is polled with a short sleep, which
// suspends the coroutine instead of blocking a thread the other branch may need.
Awaitable<HandlerResult> spend_and_stop_once(Context ctx, Spend spend, Flag waited_for) {
  while (waited_for && !*waited_for) co_await vornek::runtime::sleep(1ms);
  auto stopping = spend_and_stop(std::move(ctx), spend, "done");
  auto stopped = co_await std::move(stopping);
  co_return stopped;
}

// A child step that spends `spend` and stops, once `waited_for` (when given) is set.
std::shared_ptr<const StepHandlerFn> spends_and_stops(Spend spend, Flag waited_for = nullptr) {
  return handler_fn([spend, waited_for](EventBox, Context ctx) {
    return spend_and_stop_once(std::move(ctx), spend, waited_for);
  });
}

// A child step that spends `spend`, sets `spent`, and never finishes.
std::shared_ptr<const StepHandlerFn> spends_and_hangs(Spend spend, Flag spent) {
  return handler_fn([spend, spent](EventBox, Context ctx) {
    return spend_flag_and_hang(std::move(ctx), spend, spent);
  });
}

}  // namespace

TEST_F(SubStepTest, ParentTotalsCountWhatEveryBranchSpentOnceEvenALoser) {
  // Each amount shows up separately in the sum: 1 + 10 + 100 gives 111, whereas losing the second
  // branch would give 11 and counting it twice 211. The costs are binary fractions, so 0.5 + 0.25
  // + 0.125 is exactly 0.875 and can be compared for equality.
  const Spend own{1, 0.5}, first{10, 0.25}, second{100, 0.125};
  const Flag loser_spent = std::make_shared<std::atomic<bool>>(false);
  struct Case {
    const char* name;
    ParallelSubWorkflowsStep step;
    std::string_view stop_on;
  };
  const Case cases[] = {
      {"every branch completes",
       parallel({branch("x", spends_and_stops(first)), branch("z", spends_and_stops(second))},
                JoinStrategy::WaitAll),
       "app::z"},
      // The winner waits for the loser's spend: the loser is aborted after it spent.
      {"a branch aborted once another won",
       parallel({branch("y", spends_and_stops(first, loser_spent)),
                 branch("z", spends_and_hangs(second, loser_spent))},
                JoinStrategy::FirstCompletes),
       "app::y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The finishing step spends `own` before it ends the run, so the totals must combine the
    // parent's spend with that of both branches.
    auto run = complete(parent_of(c.step, c.stop_on, own));
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(run.result->usage_total, usage_of(111));
    EXPECT_EQ(run.result->cost_total_usd, 0.875);
  }
}

}  // namespace parallel_step_test
