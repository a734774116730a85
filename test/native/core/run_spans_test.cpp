// A run's spans are entered while its tasks run: what the loop and the step tasks log, and the
// child runs they start, sit under the run's and the step's spans, on every resumption.

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../telemetry/test_support.hpp"
#include "core/session_ref.hpp"
#include "sub_step_test_support.hpp"
#include "telemetry/trace.hpp"

namespace run_spans_test {

using namespace std::chrono_literals;
using namespace vornek::core;
using namespace vornek::core::testing;
using vornek::runtime::Runtime;
using vornek::runtime::testing::block_on;
using vornek::runtime::testing::eventually;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using vornek::telemetry::Level;
using vornek::telemetry::ScopedDefaultSubscriber;
using vornek::telemetry::testing::RecordingLayer;

namespace {

// Logs before and after a wait, opens a span of its own, then ends the run.
Awaitable<HandlerResult> log_around_a_wait(EventBox, Context) {
  VORNEK_WARN("app", "before the wait");
  // The coroutine is suspended here and continues in a later resumption, so the second warning
  // lands in the step's span only if that span is entered again.
  co_await vornek::runtime::sleep(1ms);
  VORNEK_WARN("app", "after the wait");
  { auto work = VORNEK_SPAN(Level::Info, "app", "app.work"); }
  co_return StepOutput::single(stop(1));
}

Awaitable<std::expected<WorkflowHandler, WorkflowError>> start(
    std::shared_ptr<const Workflow> workflow, std::shared_ptr<SessionRefRegistry> refs = nullptr) {
  auto starting = Workflow::run(std::move(workflow), nullptr, std::move(refs));
  auto handler = co_await std::move(starting);
  co_return handler;
}

// Installs a subscriber that journals spans and events for the length of one test. The tests start
// a run, wait for its outcome, and then count exact journal entries.
class RunSpansTest : public ::testing::Test {
 protected:
  RunSpansTest() {
    // The loop needs debug because the purge of a reference is expected in the journal, and app
    // needs info because the app.work span is opened at that level, which a plain "warn" would
    // filter out.
    subscriber_ = vornek::telemetry::testing::make_subscriber(
        "warn,vornek_core::event_loop=debug,app=info", lines_);
    subscriber_->set_exporter_layer(std::make_unique<RecordingLayer>(journal_));
    // Comes after the recording layer is attached, so the subscriber is complete before it becomes
    // the default.
    guard_.emplace(subscriber_);
  }
  ~RunSpansTest() override {
    // Nothing may log into the subscriber while the guard goes: the workers are joined first.
    rt_.reset();
    guard_.reset();
  }

  // Returns once the run has started, not when it has ended. The check is an EXPECT because an
  // ASSERT cannot be used in a function that returns a value.
  WorkflowHandler run(std::shared_ptr<const Workflow> workflow,
                      std::shared_ptr<SessionRefRegistry> refs = nullptr) {
    auto started = value_of(*rt_, start(std::move(workflow), std::move(refs)));
    EXPECT_TRUE(started) << started.error().message();
    return std::move(*started);
  }
  // Consumes the handler and blocks until the run is over.
  std::expected<WorkflowResult, WorkflowError> result_of(WorkflowHandler handler) {
    return value_of(*rt_, outcome_of(std::move(handler)));
  }
  // What the layer saw once every span named in `closed` has closed (each as often as listed).
  std::vector<std::string> seen_after(const std::vector<std::string>& closed) {
    // Entries are gathered over all polls, since the spans may close between one poll and the
    // next.
    std::vector<std::string> seen;
    EXPECT_TRUE(eventually([&] {
      auto more = journal_->take();
      seen.insert(seen.end(), more.begin(), more.end());
      return std::all_of(closed.begin(), closed.end(), [&](const std::string& name) {
        // The counts must be equal. Listing "workflow.run" twice waits for two closes, and a third
        // would not satisfy the condition either.
        return count(seen, "close " + name) ==
               static_cast<std::size_t>(std::count(closed.begin(), closed.end(), name));
      });
    }));
    return seen;
  }
  // Compares whole entries, so the parent or span named at the end of an entry is part of the
  // match.
  static std::size_t count(const std::vector<std::string>& seen, const std::string& entry) {
    return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), entry));
  }

  std::shared_ptr<vornek::telemetry::testing::Lines> lines_ =
      std::make_shared<vornek::telemetry::testing::Lines>();
  std::shared_ptr<vornek::telemetry::testing::Journal> journal_ =
      std::make_shared<vornek::telemetry::testing::Journal>();
  std::shared_ptr<vornek::telemetry::Subscriber> subscriber_;
  // Optional so that the constructor can install it late and the destructor can end it at a chosen
  // point.
  std::optional<ScopedDefaultSubscriber> guard_;
  std::shared_ptr<Runtime> rt_ = make_runtime(2);
};

}  // namespace

TEST_F(RunSpansTest, AStepLogsInItsSpanUnderTheRunOnEveryResumption) {
  auto workflow = build(std::move(
      WorkflowBuilder("wf").step(handler_step("a", {kStart}, handler_fn(log_around_a_wait)))));
  auto result = result_of(run(workflow));
  ASSERT_TRUE(result) << result.error().message();

  // The outcome can reach the test while spans are still open, so the journal is judged only after
  // both have closed.
  const auto seen = seen_after({"workflow.run", "workflow.step"});
  // "parent=-" marks a span without a parent: the run is a root although the test started it while
  // the subscriber was already in place.
  for (const std::string entry :
       {"new workflow.run parent=-", "new workflow.step parent=workflow.run",
        "event before the wait span=workflow.step", "event after the wait span=workflow.step",
        "new app.work parent=workflow.step"}) {
    EXPECT_EQ(count(seen, entry), 1u) << entry;
  }
  // Entered on each stretch (the step at least twice: before and after its wait) and left as
  // often; the run's span is left before it closes, ahead of the end marker.
  for (const std::string span : {"workflow.run", "workflow.step"}) {
    // The step's wait splits it into at least two stretches. The run's span has no such fixed
    // minimum beyond one.
    EXPECT_GE(count(seen, "enter " + span), span == "workflow.step" ? 2u : 1u) << span;
    // An enter without its exit would leave the span current on a worker thread, and unrelated
    // work there would then log under it.
    EXPECT_EQ(count(seen, "enter " + span), count(seen, "exit " + span)) << span;
  }
}

TEST_F(RunSpansTest, TheLoopLogsInTheRunSpanWhileTakingASnapshot) {
  auto refs = std::make_shared<SessionRefRegistry>();
  ASSERT_TRUE(
      value_of(*rt_, refs->insert(std::make_shared<int>(1), RefLifetime::UntilContextDrop)));
  // Together with the reference above this gives one of each fate: the first is dropped with a
  // warning, this one is purged, and each leaves its own record.
  ASSERT_TRUE(value_of(*rt_, refs->insert(std::make_shared<int>(2), RefLifetime::UntilSnapshot)));
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  // The only step hangs, so the run is still going when the snapshot is requested. The flag is
  // needed by the helper and is not checked here.
  auto workflow = build(std::move(WorkflowBuilder("wf")
                                      .session_pause_policy(SessionPausePolicy::WarnDrop)
                                      .step(handler_step("a", {kStart}, hangs(dropped)))));
  WorkflowHandler handler = run(workflow, refs);
  auto snapshot = value_of(*rt_, take_snapshot(&handler));
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  // The step would otherwise sleep for an hour. Aborting also unwinds it, which lets its span
  // close for the wait below.
  ASSERT_TRUE(handler.abort());
  EXPECT_FALSE(result_of(std::move(handler)));

  const auto seen = seen_after({"workflow.run", "workflow.step"});
  // The expected span is the run's and not the step's, although a step is in progress: the loop
  // takes the snapshot, and the step's span must not be current there.
  EXPECT_EQ(count(seen,
                  "event dropping live session refs from snapshot (WarnDrop policy) "
                  "span=workflow.run"),
            1u);
  EXPECT_EQ(count(seen,
                  "event purged UntilSnapshot session ref before snapshot walk "
                  "span=workflow.run"),
            1u);
}

TEST_F(RunSpansTest, AChildRunSitsUnderItsParentsStepSpan) {
  const auto child = [] {
    return build(std::move(WorkflowBuilder("child").step(
        handler_step("c", {kStart}, handler_fn([](EventBox, Context) -> Awaitable<HandlerResult> {
                       // This lambda is not a coroutine; it logs as soon as it is called and then
                       // returns the awaitable. The step's span must therefore be current during
                       // the call itself, not just while the awaitable runs.
                       VORNEK_WARN("app", "in the child");
                       return stop_after(1ms, 7);
                     })))));
  };
  struct Case {
    std::string step_span;
    StepKind step;
  };
  std::vector<Case> cases;
  cases.push_back({"workflow.subworkflow", sub_step("sub", child(), "app::Done")});
  ParallelSubWorkflowsStep parallel{.name = "par", .accepts = {kStart}};
  // A single branch starts a single child run, so the same counts hold for both cases.
  parallel.branches.push_back(sub_step("b", child(), "app::Done"));
  cases.push_back({"workflow.parallel_subworkflows", std::move(parallel)});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.step_span);
    auto workflow =
        build(std::move(WorkflowBuilder("parent").step(c.step).step(finish_on({"app::Done"}))));
    auto result = result_of(run(workflow));
    ASSERT_TRUE(result) << result.error().message();

    // Two closes of workflow.run are awaited, the parent's and the child's.
    const auto seen = seen_after({"workflow.run", "workflow.run", c.step_span});
    // These three counts pin the chain: one root run, the sub-workflow step's span beneath it, and
    // the child run beneath that.
    EXPECT_EQ(count(seen, "new workflow.run parent=-"), 1u);
    EXPECT_EQ(count(seen, "new " + c.step_span + " parent=workflow.run"), 1u);
    EXPECT_EQ(count(seen, "new workflow.run parent=" + c.step_span), 1u);
    // The child's handler logs under the child's own step span, not under the parent's step that
    // started the child.
    EXPECT_EQ(count(seen, "event in the child span=workflow.step"), 1u);
  }
}

}  // namespace run_spans_test
