// Handler steps started without a task (a direct handler, as JavaScript steps have): they end
// the way a task of the same step would, their spans close when they settle or when the run
// ends, and whatever settles after the run's end is dropped.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/workflow_handler.hpp"
#include "events/stop_event.hpp"
#include "runtime/semaphore.hpp"
#include "sub_step_test_support.hpp"

namespace direct_step_test {

using namespace std::chrono_literals;
using namespace vornek::core;
using namespace vornek::core::testing;
using vornek::runtime::Runtime;
using vornek::runtime::testing::eventually;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

namespace {

// Starts every invocation it may and keeps its settlement, for the test to settle.
class HeldStarts final : public DirectStepHandler {
 public:
  // With `may_start` false the object stands for a handler that has to decline each start, so the
  // step must fall back to its task handler.
  explicit HeldStarts(bool may_start = true) : may_start_(may_start) {}

  // A refusal returns before the settlement is moved or anything is recorded, so the caller still
  // holds both arguments and started() stays at 0. The method is const, which is why the records
  // below are mutable.
  bool start_here(EventBox& event, const Context&,
                  std::shared_ptr<StepSettlement>& settlement) const override {
    if (!may_start_) return false;
    // Starts come from the run while the test polls started() from its own thread, so the records
    // are reached under the lock.
    std::lock_guard lock(mutex_);
    types_.push_back(std::string(event->event_type()));
    // Moving out of the reference leaves the caller without the settlement: from here on the step
    // ends through settle(), or when the run does.
    held_.push_back(std::move(settlement));
    return true;
  }

  std::size_t started() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Settles the `i`th start (in start order) with `result`.
  void settle(std::size_t i, HandlerResult result) const {
    // The pointer is copied and not moved out, so the same start can be settled a second time, as
    // the late settle test does. Settling happens after the lock is released, so code that it sets
    // off may enter this object again without a deadlock.
    std::shared_ptr<StepSettlement> settlement;
    {
      std::lock_guard lock(mutex_);
      // at() throws for a start that has not happened yet, so tests wait on started() before they
      // settle.
      settlement = held_.at(i);
    }
    settlement->settle(std::move(result));
  }
  // Lets go of the settlements, which hold the step, which holds this.
  void release() const {
    std::lock_guard lock(mutex_);
    held_.clear();
  }

 private:
  const bool may_start_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> types_;
  mutable std::vector<std::shared_ptr<StepSettlement>> held_;
};

HandlerResult output(EventBox event) {
  return StepOutput::single(std::move(event));
}

// The message is the bare cause: "broken" comes out of the run as "step 'a' failed: broken", the
// step's name being put in front on the way.
HandlerResult failure(std::string message) {
  return std::unexpected(WorkflowError::other(AnyError::from_message(std::move(message))));
}

// A step `a` on StartEvent with `direct` beside a task handler that counts its calls and answers
// `task_answer`.
struct Shape {
  Shape() = default;
  // A copy would share `direct`, and the destructor of either one would release the settlements
  // the other still needs.
  Shape(const Shape&) = delete;
  Shape& operator=(const Shape&) = delete;
  // Releases whichever HeldStarts `direct` points to at the end, so a test may put in another one
  // before it builds the step.
  ~Shape() { direct->release(); }

  std::shared_ptr<HeldStarts> direct = std::make_shared<HeldStarts>();
  std::shared_ptr<std::atomic<int>> task_calls = std::make_shared<std::atomic<int>>(0);
};

// The registration carries both ways to run the step, and the test can tell which one was taken:
// the task handler raises `task_calls` and stops the run with `task_answer`, while a direct start
// does neither. The handler captures the counter's shared pointer and not the Shape, so it does
// not depend on the Shape's lifetime.
StepRegistration step_a(const Shape& shape, JsonValue task_answer) {
  StepRegistration step = handler_step(
      "a", {kStart},
      handler_fn([calls = shape.task_calls, task_answer](EventBox, Context) {
        ++*calls;
        std::vector<EventBox> outputs;
        outputs.push_back(stop(task_answer));
        return give(std::move(outputs));
      }));
  step.direct = shape.direct;
  return step;
}

class DirectStepTest : public ::testing::Test {
 protected:
  DirectStepTest() {
    // `lines_` and `spans_` are already set here although they are declared further down, because
    // member initializers run before the constructor's body.
    subscriber_ = span_subscriber("warn,vornek_core::event_loop=info", lines_, spans_);
    guard_.emplace(subscriber_);
  }
  ~DirectStepTest() override {
    // The runtime is let go before the guard, so that spans closed during its shutdown still meet
    // the subscriber.
    rt_.reset();
    guard_.reset();
  }

  WorkflowHandler start(std::shared_ptr<const Workflow> workflow) {
    auto started = value_of(*rt_, Workflow::run(std::move(workflow), nullptr));
    EXPECT_TRUE(started) << started.error().message();
    return std::move(*started);
  }
  std::expected<WorkflowResult, WorkflowError> result_of(WorkflowHandler handler) {
    return value_of(*rt_, outcome_of(std::move(handler)));
  }
  // Uses read(), which leaves the journal as it is, since eventually() calls this repeatedly. The
  // filter leaves out the run's own "workflow.run" span.
  std::vector<std::string> closed_steps() {
    auto lines = spans_->read();
    std::erase_if(lines, [](const std::string& line) { return !line.starts_with("workflow.step"); });
    return lines;
  }

  std::shared_ptr<vornek::telemetry::testing::Lines> lines_ =
      std::make_shared<vornek::telemetry::testing::Lines>();
  std::shared_ptr<Journal> spans_ = std::make_shared<Journal>();
  std::shared_ptr<vornek::telemetry::Subscriber> subscriber_;
  std::optional<vornek::telemetry::ScopedDefaultSubscriber> guard_;
  std::shared_ptr<Runtime> rt_ = make_runtime(2);
};

}  // namespace

TEST_F(DirectStepTest, ASettledStepEndsAsItsTaskWouldWithItsSpanClosedAtTheSettle) {
  struct Case {
    const char* name;
    // A function and not a stored result: each call makes a fresh HandlerResult, whose event box
    // can only be moved.
    HandlerResult (*settle_with)();
    std::string result;  // the run's StopEvent data, or its error text
    std::string span;
  };
  // The first result is a JSON dump, hence the quotes inside the string; the second is plain error
  // text.
  const std::vector<Case> cases = {
      {"an output", [] { return output(stop("done")); }, "\"done\"",
       "workflow.step step_name=a event_type=vornek::StartEvent otel.status_code=OK "
       "duration_ms=N"},
      {"a failure", [] { return failure("broken"); }, "step 'a' failed: broken",
       "workflow.step step_name=a event_type=vornek::StartEvent otel.status_code=ERROR "
       "duration_ms=N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The journal is shared by the cases, so spans of the case before would spoil the count of one
    // below.
    spans_->take();
    Shape shape;
    auto workflow = build(std::move(
        WorkflowBuilder("wf").auto_publish_events(false).step(step_a(shape, "task"))));
    WorkflowHandler handler = start(workflow);
    ASSERT_TRUE(eventually([&] { return shape.direct->started() == 1; }));
    // The step has started but is unsettled, so its span must still be open.
    EXPECT_TRUE(closed_steps().empty());
    shape.direct->settle(0, c.settle_with());
    auto result = result_of(std::move(handler));
    EXPECT_EQ(result ? result->event->as<vornek::events::StopEvent>()->result().dump()
                     : result.error().message(),
              c.result);
    EXPECT_EQ(*shape.task_calls, 0);
    // The span may reach the journal a little after the outcome is out, so the test polls before
    // it compares.
    EXPECT_TRUE(eventually([&] { return closed_steps().size() == 1; }));
    EXPECT_EQ(closed_steps(), std::vector<std::string>{c.span});
  }
}

TEST_F(DirectStepTest, TheRunsEndLetsGoOfAnUnsettledStepAndDropsItsLateSettle) {
  Shape shape;
  auto workflow = build(std::move(WorkflowBuilder("wf")
                                      .auto_publish_events(false)
                                      .timeout(std::chrono::milliseconds(50))
                                      .step(step_a(shape, "task"))));
  auto result = result_of(start(workflow));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("workflow timed out after"))
      << result.error().message();
  // Closed with the run, without a status, as an aborted task's span.
  EXPECT_TRUE(eventually([&] { return closed_steps().size() == 1; }));
  // Neither otel.status_code nor duration_ms is there, unlike in the spans of settled steps.
  EXPECT_EQ(closed_steps(), std::vector<std::string>{
                                "workflow.step step_name=a event_type=vornek::StartEvent"});
  // The same start is settled twice, once with an output and once with an error; neither may add a
  // second span.
  shape.direct->settle(0, output(stop("late")));
  shape.direct->settle(0, failure("late"));
  EXPECT_EQ(closed_steps().size(), 1u);
}

TEST_F(DirectStepTest, StepsThatNeedATaskRunAsOne) {
  struct Case {
    const char* name;
    bool publish;
    bool may_start;
    bool timeout;
    bool semaphore;
  };
  // Each row departs in one point from the setup that would start directly (no publishing, a
  // willing handler, no limit, no semaphore), so a failing row names the condition that was
  // missed.
  for (const Case& c : std::vector<Case>{{"lifecycle records", true, true, false, false},
                                         {"a handler that cannot start here", false, false, false,
                                          false},
                                         {"a time-out", false, true, true, false},
                                         {"a semaphore", false, true, false, true}}) {
    SCOPED_TRACE(c.name);
    Shape shape;
    // Must come before step_a(), which copies the pointer into the registration.
    shape.direct = std::make_shared<HeldStarts>(c.may_start);
    StepRegistration step = step_a(shape, "task");
    // Ten seconds and a single permit do not hold this step back: their mere presence has to send
    // it to a task.
    if (c.timeout) step.timeout = vornek::common::Duration(std::chrono::seconds(10));
    if (c.semaphore) step.semaphore = std::make_shared<vornek::runtime::Semaphore>(1);
    auto workflow =
        build(std::move(WorkflowBuilder("wf").auto_publish_events(c.publish).step(step)));
    auto result = result_of(start(workflow));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->event->as<vornek::events::StopEvent>()->result(), "task");
    EXPECT_EQ(*shape.task_calls, 1);
    // Also 0 for the handler that declines, as it records nothing then.
    EXPECT_EQ(shape.direct->started(), 0u);
  }
}

}  // namespace direct_step_test
