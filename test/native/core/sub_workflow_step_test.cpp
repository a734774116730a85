/*
 * Checks steps that run another workflow or an executable inside a parent run. Retry delays and
 * the choice of a retry policy come first, as plain function calls; the other tests run or start
 * whole parent workflows. There the step under test feeds a finishing step, so that its mapped
 * output becomes the parent's result. Handlers leave traces in shared counters and journals, and
 * tests poll those that may change after the run has ended, such as the count of unwound children.
 */
#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/retry_delay.hpp"
#include "sub_step_test_support.hpp"

namespace sub_workflow_step_test {

using namespace std::chrono_literals;
using vornek::common::Duration;
using vornek::core::retry_delay_for_attempt;
using vornek::core::retry_delay_for_attempt_at;
using vornek::core::WallClockNanos;
using vornek::llm::RetryConfig;
using vornek::llm::RetryStack;
using vornek::llm::SharedRetryConfig;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Without jitter the delay is an exact number, the smaller of initial * 2^attempt and the cap, and
// can be compared for equality.
RetryConfig no_jitter(std::uint64_t initial_ms, std::uint64_t max_ms) {
  return RetryConfig{.initial_delay_ms = initial_ms, .max_delay_ms = max_ms, .jitter = false};
}

}  // namespace

// Attempts are numbered from 0, so the first pause is the initial delay itself. With 1000 ms and a
// cap of 3000 ms the pauses are 1000, 2000 and then 3000 instead of 4000.
TEST(RetryDelay, DoublesUpToTheCapAndSaturates) {
  struct Case {
    const char* name;
    RetryConfig config;
    std::uint32_t attempt;
    Duration expected;
  };
  // The large inputs sit at the edges of the arithmetic. 2 * 2^63 is one more than 64 bits hold
  // and must saturate, not wrap to 0. At attempt 64 a plain shift of a 64-bit value would be
  // undefined in C++. Zero stays zero however often it doubles. The largest signed 64-bit count of
  // nanoseconds is about 9223372036854.78 ms, so 9223372036855 ms no longer fits.
  const Case cases[] = {
      {"first retry", no_jitter(1000, 3000), 0, 1000ms},
      {"second retry", no_jitter(1000, 3000), 1, 2000ms},
      {"capped", no_jitter(1000, 3000), 2, 3000ms},
      {"stays capped", no_jitter(1000, 3000), 3, 3000ms},
      {"attempt 63 saturates the base", no_jitter(2, 5000), 63, 5000ms},
      {"attempt 64", no_jitter(1000, 3000), 64, 3000ms},
      {"last attempt index", no_jitter(1000, 3000), std::numeric_limits<std::uint32_t>::max(),
       3000ms},
      {"huge initial delay", no_jitter(kU64Max, 3000), 0, 3000ms},
      {"zero initial delay", no_jitter(0, 3000), 70, 0ms},
      {"nothing fits a duration", no_jitter(kU64Max, kU64Max), 5, Duration::max()},
      {"just beyond a duration in ns", no_jitter(9'223'372'036'855, kU64Max), 0, Duration::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_delay_for_attempt(c.config, c.attempt), c.expected);
  }
}

TEST(RetryDelay, JitterTakesItsPercentageFromTheWallClock) {
  // Jitter is left at its default, which is on, as the results below show.
  const RetryConfig config{.initial_delay_ms = 1000, .max_delay_ms = 30000};
  struct Case {
    const char* name;
    std::optional<WallClockNanos> wall_ns;
    Duration expected;
  };
  // The clock reading is passed in, which makes the jitter repeatable: at attempt 0 the base is
  // 1000 ms, so -18 % gives 820 and +24 % gives 1240. A missing reading counts as the lower end of
  // the band.
  const Case cases[] = {
      {"t = 1 gives -18 %", WallClockNanos{1}, 820ms},
      {"t = 10^18 + 7 gives +24 %", WallClockNanos{1'000'000'000'000'000'007ULL}, 1240ms},
      {"product wraps modulo 2^128 (+3 %)", WallClockNanos{1} << 127, 1030ms},
      {"clock before the epoch gives -25 %", std::nullopt, 750ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_delay_for_attempt_at(config, 0, c.wall_ns), c.expected);
  }

  // Any clock reading stays inside the band, and the band's ends are reached.
  Duration lowest = Duration::max(), highest = Duration::zero();
  // These 200 neighbouring readings are enough to reach both ends. Attempt 1 doubles the base to
  // 2000 ms; 25 % less is 1500 and 24 % more is 2480.
  for (WallClockNanos t = 1'700'000'000'000'000'000ULL; t < 1'700'000'000'000'000'200ULL; ++t) {
    const Duration d = retry_delay_for_attempt_at(config, 1, t);
    lowest = std::min(lowest, d);
    highest = std::max(highest, d);
  }
  EXPECT_EQ(lowest, 1500ms);
  EXPECT_EQ(highest, 2480ms);
  // This function is given no reading, so its exact result is not known here and just the band can
  // be checked: attempt 2 has a base of 4000 ms, hence 3000 to 4960.
  for (int i = 0; i < 100; ++i) {
    const Duration d = retry_delay_for_attempt(config, 2);
    EXPECT_GE(d, 3000ms);
    EXPECT_LE(d, 4960ms);
  }
}

// Even 25 % less than 2^64 ms is far more than a Duration holds, so each reading must end at
// Duration::max(). A product that overflowed on the way could show up as a short or negative
// pause.
TEST(RetryDelay, JitterOnHugeDelaysNeitherOverflowsNorTurnsNegative) {
  const RetryConfig config{.initial_delay_ms = kU64Max, .max_delay_ms = kU64Max};
  for (const std::optional<WallClockNanos> t :
       {std::optional<WallClockNanos>{}, std::optional<WallClockNanos>{1},
        std::optional<WallClockNanos>{1'000'000'000'000'000'007ULL}}) {
    EXPECT_EQ(retry_delay_for_attempt_at(config, 100, t), Duration::max());
  }
}

TEST(SubStepRetryPolicy, OwnThenWorkflowThenPipelineThenProviderNeverTheStepLevel) {
  const auto policy = [](std::uint32_t n) {
    return std::make_shared<const RetryConfig>(RetryConfig{.max_retries = n});
  };
  const SharedRetryConfig provider = policy(1), pipeline = policy(2), workflow = policy(3),
                          ctx_step = policy(4), own = policy(5);
  struct Case {
    const char* name;
    SharedRetryConfig own;
    RetryStack stack;
    SharedRetryConfig expected;  // null: a new default policy
  };
  // Going down the table, each case takes away the level that won in the case before it. The stack
  // lists its levels as provider, pipeline, workflow, step. In the last case the step level alone
  // is set, and it must not be chosen.
  const Case cases[] = {
      {"own first", own, {provider, pipeline, workflow, ctx_step}, own},
      {"workflow", nullptr, {provider, pipeline, workflow, ctx_step}, workflow},
      {"pipeline", nullptr, {provider, pipeline, nullptr, ctx_step}, pipeline},
      {"provider", nullptr, {provider, nullptr, nullptr, ctx_step}, provider},
      {"context step level ignored", nullptr, {nullptr, nullptr, nullptr, ctx_step}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedRetryConfig resolved = vornek::core::resolve_sub_step_retry(c.own, c.stack);
    ASSERT_NE(resolved, nullptr);
    if (c.expected) {
      EXPECT_EQ(resolved, c.expected);
    } else {
      EXPECT_EQ(*resolved, RetryConfig{});
    }
  }
}

// The steps, run inside parent workflows.

using namespace vornek::core;
using namespace vornek::core::testing;

namespace {

// Joins the two halves of a parent: the step under test emits this event type, and the finishing
// step accepts it.
constexpr std::string_view kDone = "app::Done";

// The finishing step ends the run with the data of the event it gets, so the parent's result shows
// what the output mapper produced. With `auto_publish` false the lifecycle events stay off the
// stream.
std::shared_ptr<const Workflow> parent_of(StepKind step, bool auto_publish = true) {
  return build(std::move(WorkflowBuilder("parent")
                             .step(std::move(step))
                             .step(finish_on({kDone}))
                             .auto_publish_events(auto_publish)));
}

// Hands back the handler of the running workflow instead of waiting for the result, so that the
// caller decides when to drop it and thereby abort the run.
Awaitable<std::expected<WorkflowHandler, WorkflowError>> start_run_of(
    std::shared_ptr<const Workflow> workflow) {
  auto starting = Workflow::run(std::move(workflow), nullptr);
  auto handler = co_await std::move(starting);
  co_return handler;
}

// The id is noted before the failure, so the journal ends up with one line for each attempt.
Awaitable<HandlerResult> record_run_and_fail(std::shared_ptr<Journal> runs, Context ctx) {
  auto reading = ctx.run_id();
  auto id = co_await std::move(reading);
  runs->add(id->to_string());
  co_return std::unexpected(WorkflowError::other(AnyError::from_message("boom")));
}

}  // namespace

TEST_F(SubStepTest, ChildResultIsMappedToTheStepsOutput) {
  auto seen = std::make_shared<Journal>();
  SubWorkflowStep step =
      sub_step("sub", child_workflow(stops_with({{"x", 1}})), std::string(kDone));
  step.output_mapper = std::make_shared<const OutputMapper>([seen](JsonValue result) {
    seen->add(result.dump());
    return dynamic(std::string(kDone), std::move(result));
  });

  // The filter is lowered to info because a span of this run is looked up below; the default lets
  // through warnings and above.
  RunRecord run = complete(parent_of(step), 7, "vornek_core::event_loop=info");
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_EQ(run.result->event->as<vornek::events::StopEvent>()->result(), (JsonValue{{"x", 1}}));
  const std::string span =
      "workflow.subworkflow step_name=sub event_type=vornek::StartEvent otel.status_code=OK "
      "duration_ms=N";
  // The span may close after the run has ended, so it is polled for and not read just once.
  EXPECT_TRUE(vornek::runtime::testing::eventually([&] {
    const auto closed = run.spans->read();
    return std::find(closed.begin(), closed.end(), span) != closed.end();
  }));
  // One entry: the mapper ran once, and it was given the child's bare result, not an event around
  // it.
  EXPECT_EQ(seen->read(), std::vector<std::string>{R"({"x":1})"});
  // The child's own stream stays with the child.
  EXPECT_EQ(run.stream,
            (std::vector<std::string>{
                "event_routed vornek::StartEvent", "step_started sub vornek::StartEvent",
                "step_completed sub", "progress 1 sub", "event_routed app::Done",
                "step_started finish app::Done", "step_completed finish", "progress 2 finish",
                "event_routed vornek::StopEvent", "vornek::StreamEnd"}));

  // Without lifecycle publishing the output still reaches the loop.
  RunRecord quiet = complete(parent_of(step, false), 7);
  ASSERT_TRUE(quiet.result) << quiet.result.error().message();
  EXPECT_EQ(quiet.stream, std::vector<std::string>{"vornek::StreamEnd"});
}

TEST_F(SubStepTest, FailedAttemptsAreRetriedAfterBackOffEachInANewChildRun) {
  auto runs = std::make_shared<Journal>();
  const Counter inputs = new_counter();
  SubWorkflowStep step = sub_step("sub", child_workflow(handler_fn([runs](EventBox, Context ctx) {
                                    return record_run_and_fail(runs, ctx);
                                  })),
                                  std::string(kDone), inputs);
  // Three retries after the first try make four attempts with three pauses, 20 + 40 + 40 = 100 ms,
  // which is the lower bound checked on `elapsed`. Without the cap of 40 the last pause would be
  // 80.
  step.retry = retries(3, 20, 40);  // pauses 20, 40, 40 ms

  const auto started = std::chrono::steady_clock::now();
  RunRecord run = complete(parent_of(step));
  const auto elapsed = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "sub-workflow 'sub' failed: step 'c' failed: boom");
  EXPECT_GE(elapsed, 100ms);
  // The input mapper runs again for each attempt, not once for the step.
  EXPECT_EQ(inputs->load(), 4);
  std::vector<std::string> ids = runs->read();
  std::sort(ids.begin(), ids.end());
  // unique() drops just neighbouring duplicates, hence the sort. Four ids left over mean that each
  // attempt had a child run of its own.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()) - ids.begin(), 4);
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    // Attempts are numbered from 1 in the log, and max_attempts is the number of retries plus one.
    EXPECT_EQ(count_logged(run, {"WARN", "sub-workflow attempt failed", R"(step="sub")",
                                 "attempt=" + std::to_string(attempt), "max_attempts=4",
                                 "step 'c' failed: boom"}),
              1u);
  }
  EXPECT_EQ(count_logged(run, {"ERROR", "sub-workflow step failed"}), 1u);
  // Positions 0 and 1 belong to the routed start event and the started step. The retries put
  // nothing on the stream between those and the failure.
  EXPECT_EQ(run.stream.at(2), "step_failed sub");
}

TEST_F(SubStepTest, EachAttemptTimesOutAndAbortsItsChild) {
  const Counter dropped = new_counter();
  SubWorkflowStep step =
      sub_step("sub", child_workflow(hangs_counting(dropped)), std::string(kDone));
  step.timeout = 30ms;
  // One retry gives two attempts, each with its own 30 ms. The child would sleep for an hour, so a
  // count of 2 shows that both children were unwound and not left running.
  step.retry = retries(1, 1, 1);

  RunRecord run = complete(parent_of(step));
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(),
            "sub-workflow 'sub' failed: step 'sub' timed out after 30ms");
  // Polled, because an aborted child may finish unwinding after the parent has its result.
  EXPECT_TRUE(vornek::runtime::testing::eventually([&] { return dropped->load() == 2; }));
  EXPECT_EQ(count_logged(run, {"sub-workflow attempt failed", "step 'sub' timed out after 30ms"}),
            2u);
  // The step_failed record carries the same text.
  ASSERT_EQ(run.stream.at(2), "step_failed sub");
  JsonValue record = run.published.at(2);
  // The duration changes from run to run, so it is checked for its type and taken out before the
  // rest is compared exactly.
  EXPECT_TRUE(record["duration_ms"].is_number_unsigned());
  record.erase("duration_ms");
  EXPECT_EQ(record, (JsonValue{{"error", "step 'sub' timed out after 30ms"},
                               {"kind", "step_failed"},
                               {"step_name", "sub"}}));

  // Without lifecycle publishing the failure still reaches the loop.
  RunRecord quiet = complete(parent_of(step, false));
  ASSERT_FALSE(quiet.result);
  EXPECT_EQ(quiet.result.error().message(), run.result.error().message());
  EXPECT_EQ(quiet.stream, std::vector<std::string>{"vornek::StreamEnd"});
}

TEST_F(SubStepTest, TimeLimitsAtTheEdgesOfTheirRange) {
  struct Case {
    const char* name;
    Duration limit;
    bool child_hangs;
    const char* expected;  // null: success
  };
  // Adding Duration::max() to the current time would overflow, so that value must act as no limit
  // instead of a deadline long past. Zero and -5 s end the attempt at once, and both are reported
  // as 0ms.
  const Case cases[] = {
      {"largest limit is no limit", Duration::max(), false, nullptr},
      {"zero", Duration::zero(), true, "sub-workflow 'sub' failed: step 'sub' timed out after 0ms"},
      {"negative counts as zero", -5s, true,
       "sub-workflow 'sub' failed: step 'sub' timed out after 0ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Counter dropped = new_counter();
    // The zero limits get a child that does not finish by itself, which leaves the time-out as the
    // one possible outcome; a child that stopped at once could race with it.
    SubWorkflowStep step =
        sub_step("sub", child_workflow(c.child_hangs ? hangs_counting(dropped) : stops_with(5)),
                 std::string(kDone));
    step.timeout = c.limit;
    RunRecord run = complete(parent_of(step));
    if (!c.expected) {
      ASSERT_TRUE(run.result) << run.result.error().message();
      EXPECT_EQ(run.result->event->as<vornek::events::StopEvent>()->result(), 5);
    } else {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().message(), c.expected);
    }
  }
}

TEST_F(SubStepTest, MapperFailuresFailTheAttemptInsteadOfTheRun) {
  struct Case {
    const char* name;
    std::shared_ptr<const InputMapper> input_mapper;  // null: the usual one
    std::shared_ptr<const OutputMapper> output_mapper;
    const char* expected;
  };
  // The failures lie on both sides of the child run: the input mapper fails before it, the output
  // mapper after the child has already succeeded. A thrown exception and an empty event must both
  // turn into a failed attempt with a text of its own.
  const Case cases[] = {
      {"input mapper throws",
       std::make_shared<const InputMapper>([](const vornek::events::Event&) -> JsonValue {
         throw std::runtime_error("bad input");
       }),
       nullptr, "sub-workflow 'sub' failed: bad input"},
      {"output mapper throws", nullptr,
       std::make_shared<const OutputMapper>(
           [](JsonValue) -> EventBox { throw std::runtime_error("bad output"); }),
       "sub-workflow 'sub' failed: bad output"},
      {"output mapper answers no event", nullptr,
       std::make_shared<const OutputMapper>([](JsonValue) { return EventBox(); }),
       "sub-workflow 'sub' failed: output mapper answered no event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubWorkflowStep step = sub_step("sub", child_workflow(stops_with(1)), std::string(kDone));
    // A null field keeps the working mapper from sub_step, so each case breaks one mapper at a
    // time.
    if (c.input_mapper) step.input_mapper = c.input_mapper;
    if (c.output_mapper) step.output_mapper = c.output_mapper;
    RunRecord run = complete(parent_of(step));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), c.expected);
    EXPECT_EQ(count_logged(run, {"sub-workflow attempt failed", "attempt=1", "max_attempts=1"}),
              1u);
  }
}

namespace {

// `started` tells the test that the child is really running. Without it the abort could come
// before the child began, and `dropped` would stay at 0.
Awaitable<HandlerResult> note_start_and_hang(Counter started, Counter dropped) {
  ++*started;
  auto hanging = count_and_hang(std::move(dropped));
  auto result = co_await std::move(hanging);
  co_return result;
}

}  // namespace

TEST_F(SubStepTest, EndingTheParentAbortsTheChildrenItWaitsFor) {
  const Counter started = new_counter();
  const Counter dropped = new_counter();
  // One child workflow serves both cases and both parallel branches. Its runs share the two
  // counters, which is why they are set back for each case.
  auto child = child_workflow(handler_fn(
      [started, dropped](EventBox, Context) { return note_start_and_hang(started, dropped); }));
  struct Case {
    const char* name;
    StepKind step;
    int children;
  } cases[] = {
      {"sub-workflow step", sub_step("sub", child, std::string(kDone)), 1},
      {"parallel step",
       ParallelSubWorkflowsStep{
           .name = "par",
           .accepts = {kStart},
           .branches = {sub_step("x", child, "app::x"), sub_step("y", child, "app::y")},
           .join_strategy = JoinStrategy::WaitAll},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *started = 0;
    *dropped = 0;
    auto started_run = vornek::runtime::testing::block_on(*rt_, start_run_of(parent_of(c.step)));
    // Two levels are checked: whether the task finished, and whether the run it started came up.
    ASSERT_TRUE(started_run && *started_run);
    // All the children must be under way before the parent goes; in the parallel case that means
    // both branches.
    ASSERT_TRUE(
        vornek::runtime::testing::eventually([&] { return started->load() == c.children; }));
    // If a child had already been unwound here, the final count would say nothing about the abort.
    EXPECT_EQ(dropped->load(), 0);
    { WorkflowHandler released = std::move(**started_run); }  // aborts the parent run
    EXPECT_TRUE(
        vornek::runtime::testing::eventually([&] { return dropped->load() == c.children; }));
  }
}

// What children spend.

namespace {

// How the first attempt of a spending child ends; later attempts stop.
enum class FirstAttempt { Stops, Fails, Hangs };

Awaitable<HandlerResult> spend_then_end(Context ctx, Spend spend, Counter attempts,
                                        FirstAttempt first) {
  // The counter is shared by the runs of one child workflow, and the atomic increment gives each
  // run its own number, so a retry sees 2 where the first attempt saw 1.
  const int attempt = ++*attempts;
  // Published before the ending is chosen, so an attempt that fails or hangs has spent as much as
  // one that stops.
  auto spending = publish_spend(std::move(ctx), spend);
  co_await std::move(spending);
  if (attempt == 1 && first == FirstAttempt::Fails)
    co_return std::unexpected(WorkflowError::other(AnyError::from_message("boom")));
  // Without a time limit on the step this sleep would last its full hour; the case that uses it
  // sets one.
  if (attempt == 1 && first == FirstAttempt::Hangs) co_await vornek::runtime::sleep(1h);
  co_return StepOutput::single(stop("ok"));
}

// A child that spends `spend` in every attempt before it ends (the first one as `first` says).
std::shared_ptr<const Workflow> spending_child(Spend spend, FirstAttempt first) {
  // Made once for each workflow built, not for each run. A counter inside the handler would start
  // again at every retry, and the first-attempt behaviour would repeat.
  const Counter attempts = new_counter();
  return child_workflow(handler_fn([spend, attempts, first](EventBox, Context ctx) {
    return spend_then_end(std::move(ctx), spend, attempts, first);
  }));
}

}  // namespace

TEST_F(SubStepTest, ParentTotalsCountWhatEachChildRunSpentOnce) {
  // The token counts are powers of ten, so the digits of a total tell how often each level was
  // counted: 21 is the parent's 1 plus two child attempts, 111 is each level once. The costs are
  // powers of two, which a double holds exactly, so 0.5 + 2 * 0.25 = 1.0 can be compared for
  // equality.
  const Spend own{1, 0.5}, child{10, 0.25}, grandchild{100, 0.125};
  // The middle workflow spends 10 tokens of its own after its inner step has used 100. The parent
  // must get 110 from it; counting the grandchild both directly and through the middle one would
  // give a total of 211.
  auto nesting = build(std::move(
      WorkflowBuilder("child")
          .step(sub_step("inner", spending_child(grandchild, FirstAttempt::Stops), "app::inner"))
          .step(finish_spending_on({"app::inner"}, child))));
  struct Case {
    const char* name;
    std::shared_ptr<const Workflow> child;
    std::optional<Duration> timeout;
    Spend expected;  // the parent's totals
  };
  // The 200 ms limit leaves the hanging child time to publish what it spent before it is cut off.
  // The second attempt then stops by itself.
  const Case cases[] = {
      {"child completes", spending_child(child, FirstAttempt::Stops), std::nullopt, {11, 0.75}},
      {"a failed attempt spent too",
       spending_child(child, FirstAttempt::Fails),
       std::nullopt,
       {21, 1.0}},
      {"a timed-out attempt spent too",
       spending_child(child, FirstAttempt::Hangs),
       200ms,
       {21, 1.0}},
      {"a grandchild counts once at each level", nesting, std::nullopt, {111, 0.875}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubWorkflowStep step = sub_step("sub", c.child, std::string(kDone));
    step.timeout = c.timeout;
    // One retry lets a first attempt that fails or hangs be followed by one that stops; the cases
    // that stop at once do not use it.
    step.retry = retries(1, 1, 1);
    RunRecord run = complete(build(
        std::move(WorkflowBuilder("parent").step(step).step(finish_spending_on({kDone}, own)))));
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(run.result->usage_total, usage_of(c.expected.tokens));
    EXPECT_EQ(run.result->cost_total_usd, c.expected.cost_usd);
  }
}

// Sub-pipeline steps.

namespace {

// How a FakeExecutable's computation ends after its delay.
enum class Ends { Answering, Throwing, ErrorIfCancelled };

Awaitable<std::expected<JsonValue, WorkflowError>> note_and_answer(JsonValue input, Context ctx,
                                                                   std::chrono::milliseconds delay,
                                                                   Counter dropped, Ends ends) {
  // Its destructor runs when the computation ends by returning, by throwing or by being cancelled,
  // so the counter covers all three. The counter may be null, as in
  // SubPipelineRunsOnTheParentsContext.
  struct CountDrop {
    Counter counter;
    ~CountDrop() {
      if (counter) ++*counter;
    }
  } on_drop{std::move(dropped)};
  auto noting = ctx.set("seen", input);
  co_await std::move(noting);
  try {
    co_await vornek::runtime::sleep(delay);
  } catch (const std::exception& e) {
    // With ErrorIfCancelled an exception out of the sleep becomes an ordinary error value, which
    // the step has to ignore once it has timed out. The other endings let the exception pass.
    if (ends != Ends::ErrorIfCancelled) throw;
    co_return std::unexpected(WorkflowError::other(AnyError::from_message(e.what())));
  }
  // Stands after the try block, so the handler above does not catch it and it leaves the coroutine
  // as an exception.
  if (ends == Ends::Throwing) throw std::runtime_error("executable broke");
  co_return JsonValue{{"y", input}};
}

// Writes its input into the run's state as "seen", then answers {"y": input} after `delay`.
class FakeExecutable : public SubExecutable {
 public:
  FakeExecutable(std::chrono::milliseconds delay, Counter dropped, Ends ends = Ends::Answering)
      : delay_(delay), dropped_(std::move(dropped)), ends_(ends) {}
  std::string fmt() const override { return "FakeExecutable"; }
  Awaitable<std::expected<JsonValue, WorkflowError>> execute(JsonValue input,
                                                             Context ctx) const override {
    // The counter is copied and not moved, so the executable can be run again for another attempt.
    return note_and_answer(std::move(input), std::move(ctx), delay_, dropped_, ends_);
  }

 private:
  std::chrono::milliseconds delay_;
  Counter dropped_;
  Ends ends_;
};

// Reads "seen" back in a later step of the parent, so the result joins what the executable
// answered with what it stored.
Awaitable<HandlerResult> finish_with_state(EventBox event, Context ctx) {
  auto reading = ctx.get("seen");
  auto seen = co_await std::move(reading);
  JsonValue result = {{"out", event->as<vornek::events::DynamicEvent>()->data()},
                      {"seen", *seen->as_json()}};
  co_return StepOutput::single(stop(std::move(result)));
}

// Borrows name, event types, mappers and retry policy from a sub-workflow step that is not itself
// run, which is why its child may be null. The borrowed policy has no retries, so a failure is
// final after one attempt.
SubPipelineStep pipe_step(std::shared_ptr<const SubExecutable> executable) {
  SubWorkflowStep like = sub_step("pipe", nullptr, std::string(kDone));
  return SubPipelineStep{.name = like.name,
                         .accepts = like.accepts,
                         .executable = std::move(executable),
                         .input_mapper = like.input_mapper,
                         .output_mapper = like.output_mapper,
                         .retry = like.retry};
}

}  // namespace

TEST_F(SubStepTest, SubPipelineRunsOnTheParentsContext) {
  auto workflow =
      build(std::move(WorkflowBuilder("parent")
                          .step(pipe_step(std::make_shared<FakeExecutable>(0ms, nullptr)))
                          .step(handler_step("finish", {kDone}, handler_fn(finish_with_state)))));
  // The input 3 reaches the result by two ways: as the answer {"y": 3}, and through the state as
  // "seen". The second works because the executable and the finishing step share one context.
  RunRecord run = complete(workflow, 3);
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_EQ(run.result->event->as<vornek::events::StopEvent>()->result(),
            (JsonValue{{"out", {{"y", 3}}}, {"seen", 3}}));
}

TEST_F(SubStepTest, SubPipelineFailuresAndTimeOuts) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    Ends ends;
    const char* expected;
    int dropped;
  };
  // A delay of 10 s lies far beyond the 20 ms limit set below, while the throwing case has no
  // delay and so fails before the limit matters.
  const Case cases[] = {
      {"times out and drops the computation", 10s, Ends::Answering,
       "sub-workflow 'pipe' failed: step 'pipe' timed out after 20ms", 1},
      // What the computation makes of its cancellation comes too late to count.
      {"times out, the computation then answers an error", 10s, Ends::ErrorIfCancelled,
       "sub-workflow 'pipe' failed: step 'pipe' timed out after 20ms", 1},
      {"computation throws", 0ms, Ends::Throwing, "sub-workflow 'pipe' failed: executable broke",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Counter dropped = new_counter();
    SubPipelineStep step = pipe_step(std::make_shared<FakeExecutable>(c.delay, dropped, c.ends));
    step.timeout = 20ms;
    RunRecord run = complete(parent_of(step));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), c.expected);
    // The count is 1 in each case, since the computation is unwound once whether it is cancelled,
    // answers an error or throws. It is polled because the unwinding may end after the run.
    EXPECT_TRUE(vornek::runtime::testing::eventually([&] { return dropped->load() == c.dropped; }));
    EXPECT_EQ(count_logged(run, {"WARN", "sub-pipeline attempt failed"}), 1u);
    EXPECT_EQ(count_logged(run, {"ERROR", "sub-pipeline step failed"}), 1u);
  }
}

}  // namespace sub_workflow_step_test
