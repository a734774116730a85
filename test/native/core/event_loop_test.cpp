/*
 * Runs small workflows on a real runtime and checks the event loop from outside, by the run's
 * outcome, its event stream, its log lines and spans, and what the steps noted in journals. A run
 * begins with a start event that goes to the accepting steps; their outputs come back to the loop
 * and are routed in turn until a stop event, an error, a time-out or an abort ends it. Steps and
 * tests share flags and journals through shared pointers, mostly to hold a step until the test has
 * looked. The stream has to be taken before the handler is moved away to wait for the outcome.
 */
#include "core/event_loop.hpp"

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/async_support.hpp"
#include "../telemetry/test_support.hpp"
#include "core/run_snapshot.hpp"
#include "core/session_ref.hpp"
#include "core/usage_event.hpp"
#include "core/workflow.hpp"
#include "core/workflow_handler.hpp"
#include "events/input_request_event.hpp"
#include "events/input_response_event.hpp"
#include "events/progress_event.hpp"
#include "events/start_event.hpp"
#include "run_test_support.hpp"
#include "telemetry/global.hpp"

namespace event_loop_test {

using namespace std::chrono_literals;
using namespace vornek::core;
using namespace vornek::core::testing;
using vornek::events::DynamicEvent;
using vornek::events::InputRequestEvent;
using vornek::events::InputResponseEvent;
using vornek::events::ProgressEvent;
using vornek::events::StopEvent;
using vornek::llm::TokenUsage;
using vornek::runtime::Runtime;
using vornek::runtime::testing::block_on;
using vornek::runtime::testing::eventually;
using vornek::runtime::testing::make_runtime;

namespace {

constexpr std::string_view kStart = "vornek::StartEvent";
constexpr std::string_view kStop = "vornek::StopEvent";

using Flag = std::shared_ptr<std::atomic<bool>>;
// Shared by the test and the handlers, which run on the runtime's threads; each holds its own
// reference, so neither depends on the other's lifetime.
Flag new_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

std::shared_ptr<const Workflow> build(WorkflowBuilder builder) {
  auto built = std::move(builder).build();
  EXPECT_TRUE(built) << built.error().message();
  return *built;
}

// Wraps the start in a coroutine that owns the workflow and the input, so that block_on() can
// drive it from the test's thread.
Awaitable<std::expected<WorkflowHandler, WorkflowError>> start(
    std::shared_ptr<const Workflow> workflow, JsonValue input) {
  auto starting = Workflow::run(std::move(workflow), std::move(input));
  auto handler = co_await std::move(starting);
  co_return handler;
}

class EventLoopTest : public ::testing::Test {
 protected:
  WorkflowHandler run(std::shared_ptr<const Workflow> workflow, JsonValue input = nullptr) {
    auto started = block_on(*rt_, start(std::move(workflow), std::move(input)));
    // Two layers to check: the outer one tells whether block_on() got the coroutine's result, the
    // inner one whether the workflow started.
    EXPECT_TRUE(started && *started);
    return std::move(**started);
  }
  // value() throws if the waiting itself failed, so what is returned holds the run's own success
  // or error and nothing else.
  std::expected<WorkflowResult, WorkflowError> result_of(WorkflowHandler handler) {
    return block_on(*rt_, outcome_of(std::move(handler))).value();
  }
  // Comes back when the stream has ended, so it is meant for runs that are over or about to end
  // without further help from the test.
  std::vector<StreamEvent> read_all(EventStream stream) {
    return block_on(*rt_, read_to_end(std::move(stream))).value();
  }
  // Starts the run and takes its full stream and outcome.
  std::pair<std::expected<WorkflowResult, WorkflowError>, std::vector<StreamEvent>> complete(
      std::shared_ptr<const Workflow> workflow, JsonValue input = nullptr) {
    WorkflowHandler handler = run(std::move(workflow), std::move(input));
    // Before the next line, which moves the handler away and with it the means to get the stream.
    EventStream stream = *handler.take_initial_stream();
    auto result = result_of(std::move(handler));
    // The stream is read only after the run's end and has to hold the events until then. That
    // suits the handful these tests make; a run with more events than it holds needs a reader
    // alongside.
    return {std::move(result), read_all(std::move(stream))};
  }

  // With four threads, steps of one run can work at the same time, so what they share has to be
  // atomic or a journal. One test puts in a runtime with a single thread.
  std::shared_ptr<Runtime> rt_ = make_runtime(4);
};

// Puts what a step can see through its event and context into the stop result, so the test can
// compare it with the stream and the spans from outside.
Awaitable<HandlerResult> stop_with_run_id(EventBox event, Context ctx) {
  auto reading = ctx.run_id();
  auto id = co_await std::move(reading);
  auto metadata = ctx.metadata_snapshot();
  auto entries = co_await std::move(metadata);
  JsonValue result = {{"input", event->as<vornek::events::StartEvent>()->data()},
                      {"run_id", id->to_string()},
                      {"workflow_name", entries.at("workflow_name").get()}};
  co_return StepOutput::single(stop(std::move(result)));
}

}  // namespace

TEST_F(EventLoopTest, StartToStopThroughOneStep) {
  auto lines = std::make_shared<vornek::telemetry::testing::Lines>();
  auto spans = std::make_shared<Journal>();
  // Has to stay in scope until the spans have been read, as they are recorded when they close and
  // the step's thread may get there after the outcome is out.
  vornek::telemetry::ScopedDefaultSubscriber guard(
      span_subscriber("vornek_core::event_loop=info", lines, spans));
  auto workflow = build(std::move(
      WorkflowBuilder("wf").step(handler_step("a", {kStart}, handler_fn(stop_with_run_id)))));
  auto [result, stream] = complete(workflow, 42);

  ASSERT_TRUE(result) << result.error().message();
  const auto* stop_event = result->event->as<StopEvent>();
  ASSERT_NE(stop_event, nullptr);
  EXPECT_EQ(stop_event->result()["input"], 42);
  EXPECT_EQ(stop_event->result()["workflow_name"], "wf");
  // The stop event gets an event_routed record although it ends the run, and the progress report
  // follows the completion of its step.
  EXPECT_EQ(describe_all(stream),
            (std::vector<std::string>{"event_routed vornek::StartEvent",
                                      "step_started a vornek::StartEvent", "step_completed a",
                                      "progress 1 a", "event_routed vornek::StopEvent",
                                      "vornek::StreamEnd"}));
  // The records hold exactly their keys; the progress report carries the run's id.
  const auto record = [&](std::size_t i) { return stream[i].event().to_json(); };
  EXPECT_EQ(record(0), (JsonValue{{"event_type", "vornek::StartEvent"}, {"kind", "event_routed"}}));
  EXPECT_EQ(record(1), (JsonValue{{"event_type", "vornek::StartEvent"},
                                  {"kind", "step_started"},
                                  {"step_name", "a"}}));
  // The duration differs from run to run, so the key count and the value's type are checked in
  // place of the whole record.
  EXPECT_EQ(record(2).size(), 3u);
  EXPECT_TRUE(record(2)["duration_ms"].is_number_unsigned());
  const auto* progress = stream[3].event().as<ProgressEvent>();
  ASSERT_NE(progress, nullptr);
  // Ties the stream to the step: both must name the same run.
  EXPECT_EQ(progress->run_id().to_string(), stop_event->result()["run_id"]);
  EXPECT_EQ(progress->kind(), vornek::events::ProgressKind::Workflow);
  EXPECT_EQ(progress->total(), std::nullopt);

  // The run's span names the workflow and the run, and holds the event that ends the run.
  const std::string run_id = stop_event->result()["run_id"];
  // Waits for both spans, the step's and the run's, before take() empties the journal; otherwise a
  // late one would be missed.
  ASSERT_TRUE(eventually([&] { return spans->read().size() == 2; }));
  auto closed = spans->take();
  // The test does not rely on the order in which the two spans close. Sorted, "workflow.run" comes
  // before "workflow.step".
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"workflow.run workflow_name=wf run_id=" + run_id,
                                              "workflow.step step_name=a "
                                              "event_type=vornek::StartEvent "
                                              "otel.status_code=OK duration_ms=N"}));
  // The whole line is compared, time stamp included, which works because the test subscriber gives
  // the same time in each run. It also shows that the message is logged inside the run's span.
  EXPECT_EQ(lines->take(),
            std::vector<std::string>{"2024-05-01T12:00:00.000042Z  INFO workflow.run{workflow_name="
                                     "\"wf\" run_id=\"" +
                                     run_id +
                                     "\"}: vornek_core::event_loop: workflow completed via "
                                     "StopEvent\n"});

  // Without auto-publishing only the end marker goes out.
  auto quiet = build(std::move(WorkflowBuilder("quiet")
                                   .step(handler_step("a", {kStart}, handler_fn(stop_with_run_id)))
                                   .auto_publish_events(false)));
  auto [quiet_result, quiet_stream] = complete(quiet, 1);
  ASSERT_TRUE(quiet_result);
  EXPECT_EQ(describe_all(quiet_stream), std::vector<std::string>{"vornek::StreamEnd"});
}

namespace {

// Counts the invocations of the steps on "app::X"; the third one stops the run.
Awaitable<HandlerResult> count_x(std::string name, std::shared_ptr<Journal> journal,
                                 std::shared_ptr<std::atomic<int>> seen) {
  // Logged before the counter is raised, so all three names are in the journal once the third
  // invocation stops the run.
  journal->add(name);
  // The increment is atomic and gives each invocation its own number, so just one of them sees 3
  // even when they run at the same time.
  if (++*seen == 3) co_return StepOutput::single(stop("done"));
  co_return StepOutput::none();
}

}  // namespace

TEST_F(EventLoopTest, EventsGoToEveryAcceptingStepAndStepsListedTwiceRunTwice) {
  auto journal = std::make_shared<Journal>();
  auto seen = std::make_shared<std::atomic<int>>(0);
  // The handler takes copies of the name and both pointers, because it runs after this helper's
  // own arguments are gone.
  auto counting = [&](std::string name) {
    return handler_fn(
        [name, journal, seen](EventBox, Context) { return count_x(name, journal, seen); });
  };
  auto spy = std::make_shared<Journal>();
  // One "app::X" goes out. "twice" lists the type two times and runs twice, "once" runs once, and
  // 2 + 1 = 3 reaches the count that stops the run. With fewer deliveries no stop event would
  // come.
  auto workflow =
      build(std::move(WorkflowBuilder("routes")
                          .step(handler_step("start", {kStart}, emits({{"app::X", 1}})))
                          .step(handler_step("twice", {"app::X", "app::X"}, counting("twice")))
                          .step(handler_step("once", {"app::X"}, counting("once")))
                          .step(handler_step("on_stop", {kStop}, counting("on_stop")))));
  auto [result, stream] = complete(workflow);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->event->as<StopEvent>()->result(), "done");
  EXPECT_EQ(journal->count("twice"), 2u);
  EXPECT_EQ(journal->count("once"), 1u);
  // The stop event is never routed, even to a step that accepts it.
  EXPECT_EQ(journal->count("on_stop"), 0u);
}

TEST_F(EventLoopTest, AnEventNoStepAcceptsEndsTheRunAndAbortsRunningSteps) {
  auto lines = std::make_shared<vornek::telemetry::testing::Lines>();
  auto subscriber =
      vornek::telemetry::testing::make_subscriber("vornek_core::event_loop=warn", lines);
  vornek::telemetry::ScopedDefaultSubscriber guard(subscriber);

  // Turns true when the hanging step is let go. That can be after the outcome is out, so it is
  // polled further down.
  const Flag dropped = new_flag();
  // Both steps start on the same event: "odd" emits a type that nobody accepts while "slow" is
  // still running, so the error has a running step to abort.
  auto workflow =
      build(std::move(WorkflowBuilder("lost")
                          .step(handler_step("slow", {kStart}, hangs(dropped)))
                          .step(handler_step("odd", {kStart}, emits({{"app::Odd", 1}})))));
  auto [result, stream] = complete(workflow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "no handler for event type: app::Odd");
  EXPECT_TRUE(eventually([&] { return dropped->load(); }));
  // An error ends the stream with the same marker as a success, so readers need no second way to
  // notice the end.
  EXPECT_EQ(describe_all(stream).back(), "vornek::StreamEnd");
  const auto logged = lines->take();
  // The filter lets only warnings of the event loop through, and there must be exactly one for the
  // lost event.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("WARN"), std::string::npos);
  EXPECT_NE(logged[0].find("no handler registered for event type"), std::string::npos);
  EXPECT_NE(logged[0].find("app::Odd"), std::string::npos);
}

namespace {

// Sends a DynamicEvent of `type` through the context, as a JavaScript step does.
Awaitable<HandlerResult> send_dynamic(std::string type, JsonValue data, Context ctx) {
  auto sending = ctx.send_event(dynamic(std::move(type), std::move(data)));
  co_await std::move(sending);
  co_return StepOutput::none();
}

std::shared_ptr<const StepHandlerFn> sends_dynamic(std::string type, JsonValue data) {
  // The lambda is a plain function that hands its captures to a coroutine by value. They then live
  // in the coroutine's frame; a lambda that was itself the coroutine would read them from the
  // closure, which could be gone after the first suspension.
  return handler_fn([type, data](EventBox, Context ctx) { return send_dynamic(type, data, ctx); });
}

}  // namespace

// Data of a dynamic stop event may take several shapes. An object with a "result" key gives that
// value and drops its other keys; an array of one element gives the element. The rest is the
// result as it stands: {"a":1}, 5, "s", [] and [1,2] come out unchanged.
TEST_F(EventLoopTest, DynamicStopEventsGiveTheirResult) {
  struct Case {
    JsonValue data;
    JsonValue result;
  } cases[] = {
      {{{"result", "x"}, {"other", 1}}, "x"},
      {JsonValue::array({"x"}), "x"},
      {{{"a", 1}}, {{"a", 1}}},
      {5, 5},
      {"s", "s"},
      {JsonValue::array(), JsonValue::array()},
      {JsonValue::array({1, 2}), JsonValue::array({1, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    auto workflow = build(std::move(WorkflowBuilder("dyn").step(
        handler_step("a", {kStart}, sends_dynamic(std::string(kStop), c.data)))));
    auto [result, stream] = complete(workflow);
    ASSERT_TRUE(result) << result.error().message();
    // The step sent a DynamicEvent, but the outcome must hold a real StopEvent, so callers need
    // not deal with both forms.
    ASSERT_NE(result->event->as<StopEvent>(), nullptr);
    EXPECT_EQ(result->event->as<StopEvent>()->result(), c.result);
  }
}

namespace {

// Writes what the run metadata holds under "__input_request" to the journal.
Awaitable<HandlerResult> note_request(std::shared_ptr<Journal> journal, Context ctx) {
  auto reading = ctx.metadata_snapshot();
  auto metadata = co_await std::move(reading);
  auto it = metadata.find("__input_request");
  journal->add("later saw " +
               (it == metadata.end() ? std::string("nothing") : it->second.get().dump()));
  co_return StepOutput::none();
}

// Ends the run with the response itself, so the outcome shows which answer went through. The cast
// is not checked because the step accepts only "vornek::InputResponseEvent".
Awaitable<HandlerResult> answer_to_stop(EventBox event, std::shared_ptr<Journal> journal) {
  const auto* response = event->as<InputResponseEvent>();
  journal->add("answer " + response->response().dump());
  co_return StepOutput::single(stop(response->response()));
}

// The steps shared by the tests on input requests. `journal` gets the order in which the held
// event and the response were handled; `spy` gets an entry only if the request itself was
// delivered to a step, which should not happen.
struct InputSteps {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<Journal> spy = std::make_shared<Journal>();

  WorkflowBuilder workflow(std::string name) {
    // Local copies, because a lambda cannot capture a member by value: it would capture `this` and
    // tie the workflow to the lifetime of this struct.
    auto journal_ = journal;
    auto spy_ = spy;
    WorkflowBuilder builder(std::move(name));
    builder
        .step(handler_step("ask", {kStart}, handler_fn([](EventBox, Context) {
                             std::vector<EventBox> out;
                             // The request comes first in the output, so "app::Later" is behind it
                             // in the queue when the loop gets to the request.
                             out.push_back(std::make_unique<InputRequestEvent>(
                                 "r1", "name?", JsonValue{{"k", 1}}));
                             out.push_back(dynamic("app::Later"));
                             return give(std::move(out));
                           })))
        .step(handler_step("later", {"app::Later"}, handler_fn([journal_](EventBox, Context ctx) {
                             return note_request(journal_, ctx);
                           })))
        .step(handler_step("answer", {"vornek::InputResponseEvent"},
                           handler_fn([journal_](EventBox event, Context) {
                             return answer_to_stop(std::move(event), journal_);
                           })))
        .step(handler_step("spy", {"vornek::InputRequestEvent"},
                           handler_fn([spy_](EventBox, Context) {
                             spy_->add("routed");
                             return give({});
                           })));
    return builder;
  }
};

}  // namespace

TEST_F(EventLoopTest, AnInputRequestPausesTheRunUntilTheResponse) {
  InputSteps steps;
  WorkflowHandler handler = run(build(steps.workflow("ask")));
  EventStream stream = *handler.take_initial_stream();

  // Paused: the request is stored, neither kept nor routed, and the event queued behind it
  // waits.
  std::optional<WorkflowSnapshot> paused;
  // An early snapshot can be taken before the step has answered, so the test asks again until one
  // shows both signs of the pause: the stored request and exactly one waiting event.
  ASSERT_TRUE(eventually([&] {
    auto taken = block_on(*rt_, take_snapshot(&handler)).value();
    if (taken && taken->metadata.contains("__input_request") && taken->pending_events.size() == 1) {
      paused = std::move(*taken);
    }
    return paused.has_value();
  }));
  // Compared as a whole: these three keys are what is stored of a request.
  EXPECT_EQ(paused->metadata.at("__input_request").get(),
            (JsonValue{{"metadata", {{"k", 1}}}, {"prompt", "name?"}, {"request_id", "r1"}}));
  EXPECT_EQ(paused->pending_events[0].event_type, "app::Later");
  EXPECT_EQ(paused->pending_events[0].source_step, "ask");
  EXPECT_TRUE(paused->collected_events.contains("vornek::StartEvent"));
  EXPECT_FALSE(paused->collected_events.contains("vornek::InputRequestEvent"));
  // No step has handled the waiting event yet, so it was held and not merely listed.
  EXPECT_TRUE(steps.journal->read().empty());
  // The id differs from the request's "r1" and the response is taken all the same: the run goes on
  // without matching the two.
  ASSERT_TRUE(handler.respond_to_input(InputResponseEvent("whatever-id", "Ada")));
  auto result = result_of(std::move(handler));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->event->as<StopEvent>()->result(), "Ada");

  // The held event first, then the response; the request was stored and never routed.
  EXPECT_EQ(steps.journal->read(),
            (std::vector<std::string>{
                R"(later saw {"metadata":{"k":1},"prompt":"name?","request_id":"r1"})",
                R"(answer "Ada")"}));
  EXPECT_TRUE(steps.spy->read().empty());
  auto routed = describe_all(read_all(std::move(stream)));
  // Leaves out the step and progress records, whose place among the others depends on how fast
  // each step ran.
  std::erase_if(routed, [](const std::string& line) { return !line.starts_with("event_routed"); });
  // The request has an event_routed record even though the spy step got nothing, so the record
  // alone does not prove a delivery.
  EXPECT_EQ(routed, (std::vector<std::string>{
                        "event_routed vornek::StartEvent", "event_routed vornek::InputRequestEvent",
                        "event_routed app::Later", "event_routed vornek::InputResponseEvent",
                        "event_routed vornek::StopEvent"}));
}

namespace {

// Takes the request by value, so it stays in the coroutine's frame while the answer is made.
Awaitable<std::expected<InputResponseEvent, WorkflowError>> answer_request(
    InputRequestEvent request, bool fail) {
  if (fail) co_return std::unexpected(WorkflowError::context("no operator"));
  co_return InputResponseEvent(request.request_id(), "from handler");
}

}  // namespace

// Runs the same steps with a handler that answers the request, once with a response and once with
// an error. The error has to end the run and must not leave it waiting for input.
TEST_F(EventLoopTest, AnInputHandlerAnswersInPlace) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    InputSteps steps;
    auto workflow = build(std::move(steps.workflow("handled").input_handler(
        std::make_shared<const InputHandler>([fail](InputRequestEvent request) {
          return answer_request(std::move(request), fail);
        }))));
    auto [result, stream] = complete(workflow);
    if (fail) {
      ASSERT_FALSE(result);
      // The prefix belongs to the error's kind; the handler gave only "no operator".
      EXPECT_EQ(result.error().message(), "context error: no operator");
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->event->as<StopEvent>()->result(), "from handler");
    // Nothing was stored: the run never paused.
    EXPECT_EQ(steps.journal->read().front(), "later saw nothing");
  }
}

// The data has "request_id" and "prompt" but lacks "metadata", the third key of the stored form in
// the pause test. A request that cannot be read ends the run with an error; it is neither passed
// on as an ordinary event nor waited for.
TEST_F(EventLoopTest, ABadDynamicInputRequestEndsTheRun) {
  auto workflow = build(std::move(WorkflowBuilder("bad").step(handler_step(
      "a", {kStart},
      sends_dynamic("vornek::InputRequestEvent", {{"request_id", "r"}, {"prompt", "p"}})))));
  auto [result, stream] = complete(workflow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "context error: failed to deserialize InputRequestEvent from DynamicEvent");
}

namespace {

// Lets the test decide when the step goes on. The wait suspends the coroutine, so it does not
// occupy a worker thread. Both events leave in one output, "app::Held1" first, and so enter the
// queue in that order.
Awaitable<HandlerResult> emit_when_open(Flag open) {
  while (!*open) co_await vornek::runtime::sleep(1ms);
  std::vector<EventBox> out;
  out.push_back(dynamic("app::Held1", 1));
  out.push_back(dynamic("app::Held2", 2));
  co_return StepOutput::multiple(std::move(out));
}

}  // namespace

TEST_F(EventLoopTest, ASnapshotWhilePausedCarriesTheQueuedEventsAndKeepsThemQueued) {
  const Flag open = new_flag();
  auto workflow = build(std::move(
      WorkflowBuilder("held")
          .step(handler_step("first", {kStart}, handler_fn([open](EventBox, Context) {
                               return emit_when_open(open);
                             })))
          .step(handler_step("h1", {"app::Held1"}, emits({})))
          .step(handler_step("h2", {"app::Held2"}, emits({{std::string(kStop), "resumed"}})))));
  WorkflowHandler handler = run(workflow);
  // Sent while "first" is still waiting for the flag, so the pause comes before there is anything
  // to hold.
  ASSERT_TRUE(handler.pause());
  // Answered after the Pause was taken: the run is paused from here on.
  auto first = block_on(*rt_, take_snapshot(&handler)).value();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->workflow_name, "held");
  // The step has not been let go yet and the start event is already handled, so nothing waits.
  EXPECT_TRUE(first->pending_events.empty());

  *open = true;
  std::optional<WorkflowSnapshot> held;
  // The outputs reach the loop some time after the flag is set, so snapshots are repeated until
  // both events are in one. Since each leaves the queue as it was, asking often does no harm.
  ASSERT_TRUE(eventually([&] {
    auto taken = block_on(*rt_, take_snapshot(&handler)).value();
    if (taken && taken->pending_events.size() == 2) held = std::move(*taken);
    return held.has_value();
  }));
  ASSERT_EQ(held->pending_events.size(), 2u);
  EXPECT_EQ(held->pending_events[0].event_type, "app::Held1");
  EXPECT_EQ(held->pending_events[0].data.get(), 1);
  EXPECT_EQ(held->pending_events[0].source_step, "first");
  EXPECT_EQ(held->pending_events[1].event_type, "app::Held2");
  // Snapshots of one run carry the same id, whenever they are taken.
  EXPECT_EQ(held->run_id, first->run_id);

  // Still paused after the snapshots; resuming routes what was held.
  ASSERT_TRUE(handler.resume_in_place());
  auto result = result_of(std::move(handler));
  ASSERT_TRUE(result) << result.error().message();
  // Comes from "h2", which runs only if the second held event was still in the queue after the
  // snapshots.
  EXPECT_EQ(result->event->as<StopEvent>()->result(), "resumed");
}

namespace {

// An "app::Wait" event without a JSON form.
class NoJson final : public vornek::events::Event {
 public:
  std::string fmt() const override { return "NoJson"; }
  std::string_view event_type() const override { return "app::Wait"; }
  EventBox clone_boxed() const override { return std::make_unique<NoJson>(); }
  // Routing does not call for this form, but a snapshot does once the event is kept, and the
  // exception comes out there.
  JsonValue to_json() const override { throw std::runtime_error("no JSON form"); }
};

// A session value whose serializer throws, in type_tag() or in serialize().
class ThrowingSerializer final : public SessionRefSerializable {
 public:
  explicit ThrowingSerializer(bool in_tag) : in_tag_(in_tag) {}
  std::expected<std::vector<std::uint8_t>, SessionRefError> serialize() const override {
    throw std::runtime_error("cannot serialize");
  }
  std::string type_tag() const override {
    // With the flag set the tag fails as well as the bytes, so the snapshot has to cope with an
    // exception at either call.
    if (in_tag_) throw std::runtime_error("no tag");
    return "app::Throwing";
  }

 private:
  bool in_tag_;
};

// Registers `serializer` (when given) in the run's registry and notes its key, then emits
// "app::Wait" (without a JSON form when `no_json`).
Awaitable<HandlerResult> register_then_wait(std::shared_ptr<ThrowingSerializer> serializer,
                                            std::shared_ptr<Journal> keys, bool no_json,
                                            Context ctx) {
  // Without a serializer the registry stays untouched, so in that case only the event can make the
  // snapshot fail.
  if (serializer) {
    auto reading = ctx.session_refs();
    auto registry = co_await std::move(reading);
    auto inserting = registry->insert_serializable(std::move(serializer));
    auto key = co_await std::move(inserting);
    // Noted after the insertion is complete: a key in the journal tells the test that a snapshot
    // will find the entry.
    keys->add(key->to_string());
  }
  if (no_json) co_return StepOutput::single(std::make_unique<NoJson>());
  co_return StepOutput::single(dynamic("app::Wait"));
}

}  // namespace

// A serializer that throws has failed like one that answers an error: its entry is left out and
// listed as dropped. Anything else that throws in a snapshot fails it for its requester only. The
// run goes on to its end either way.
TEST_F(EventLoopTest, ASnapshotThatThrowsDropsTheEntryOrAnswersAnErrorAndTheRunGoesOn) {
  struct Case {
    const char* name;
    bool serializer;
    bool in_tag;
  } cases[] = {
      {"serialize() throws", true, false},
      {"type_tag() throws", true, true},
      {"a kept event has no JSON form", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Flag open = new_flag();
    auto keys = std::make_shared<Journal>();
    // Null in the last case, which also turns `no_json` on: each case has just one source of
    // exceptions.
    auto serializer = c.serializer ? std::make_shared<ThrowingSerializer>(c.in_tag) : nullptr;
    // "wait" keeps the run alive until the flag is set, so the snapshots are taken from a run that
    // is still going. After that "h2" ends it.
    auto workflow = build(std::move(
        WorkflowBuilder("throwing")
            .step(handler_step(
                "first", {kStart},
                handler_fn([serializer, keys, no_json = !c.serializer](EventBox, Context ctx) {
                  return register_then_wait(serializer, keys, no_json, ctx);
                })))
            .step(handler_step("wait", {"app::Wait"}, handler_fn([open](EventBox, Context) {
                                 return emit_when_open(open);
                               })))
            .step(handler_step("h1", {"app::Held1"}, emits({})))
            .step(handler_step("h2", {"app::Held2"}, emits({{std::string(kStop), "done"}})))
            .session_pause_policy(SessionPausePolicy::PickleOrSerialize)));
    WorkflowHandler handler = run(workflow);
    if (c.serializer) {
      // Once the key was noted, a snapshot lists it as dropped and holds no bytes for it.
      ASSERT_TRUE(eventually([&] { return !keys->read().empty(); }));
      // One attempt is enough here, as the entry is known to be registered.
      auto taken = block_on(*rt_, take_snapshot(&handler)).value();
      ASSERT_TRUE(taken) << taken.error().message();
      const auto dropped = taken->metadata.find(std::string(kDroppedSessionRefsKey));
      ASSERT_NE(dropped, taken->metadata.end());
      // The metadata holds a JSON array of keys, here with the single key that the step noted.
      EXPECT_EQ(dropped->second.get(), JsonValue(keys->read()));
      EXPECT_FALSE(taken->metadata.contains(std::string(kSerializedSessionRefsKey)));
    } else {
      // Only a starting value, since the type needs one; the first poll replaces it.
      std::expected<WorkflowSnapshot, WorkflowError> taken =
          std::unexpected(WorkflowError::paused());
      // Once "app::Wait" was kept, the snapshot fails.
      ASSERT_TRUE(eventually([&] {
        // A snapshot taken before the event was kept succeeds, so a success means trying again.
        taken = block_on(*rt_, take_snapshot(&handler)).value();
        return !taken;
      }));
      EXPECT_EQ(taken.error().kind(), WorkflowError::Kind::Other);
      // The text is that of the exception, with nothing added.
      EXPECT_EQ(taken.error().message(), "no JSON form");
    }
    *open = true;
    // The failed or trimmed snapshot must have left the run as it was, so it still reaches its
    // stop event.
    auto result = result_of(std::move(handler));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->event->as<StopEvent>()->result(), "done");
  }
}

// Ends a run whose only step would hang forever, either by abort() or by letting go of its
// handler. Both must abort the step and close the stream.
TEST_F(EventLoopTest, AbortOrADroppedHandlerEndsTheRunAndItsSteps) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "abort");
    const Flag dropped = new_flag();
    auto workflow = build(
        std::move(WorkflowBuilder("stuck").step(handler_step("slow", {kStart}, hangs(dropped)))));
    WorkflowHandler handler = run(workflow);
    // Taken beforehand, as the stream has to outlive the handler in the dropped case and still get
    // its end marker.
    EventStream stream = *handler.take_initial_stream();
    // Stays empty in the dropped case: without a handler there is nobody to ask for the outcome.
    std::optional<std::expected<WorkflowResult, WorkflowError>> result;
    if (drop) {
      { WorkflowHandler gone = std::move(handler); }
    } else {
      // The abort is sent to a run that has been told to pause, so it has to get through without a
      // resume.
      ASSERT_TRUE(handler.pause());
      ASSERT_TRUE(handler.abort());
      result = result_of(std::move(handler));
    }
    const auto events = describe_all(read_all(std::move(stream)));
    EXPECT_EQ(events.back(), "vornek::StreamEnd");
    EXPECT_TRUE(eventually([&] { return dropped->load(); }));
    if (result) {
      ASSERT_FALSE(*result);
      // An aborted run reports this same text; there is no separate message for an abort.
      EXPECT_EQ(result->error().message(), "workflow paused");
    }
  }
}

TEST_F(EventLoopTest, ControlsAfterTheEndAnswerChannelClosed) {
  // Nobody accepts "app::Nobody", so the run ends by itself with an error shortly after it starts.
  auto workflow = build(std::move(
      WorkflowBuilder("short").step(handler_step("a", {kStart}, emits({{"app::Nobody", 0}})))));
  WorkflowHandler handler = run(workflow);
  // The end marker goes out once the loop has let go of its inbox.
  read_all(*handler.take_initial_stream());
  // The list is filled before the loop's body runs, so all four controls are sent first and then
  // checked one by one.
  for (auto sent : {handler.pause(), handler.resume_in_place(), handler.abort(),
                    handler.respond_to_input(InputResponseEvent("r", 1))}) {
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), WorkflowError::Kind::ChannelClosed);
  }
  auto snapshot = block_on(*rt_, take_snapshot(&handler)).value();
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().kind(), WorkflowError::Kind::ChannelClosed);
  // The refused controls must not cost the caller the outcome: the handler still gives the error
  // that ended the run.
  auto result = result_of(std::move(handler));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), WorkflowError::Kind::NoHandler);
}

namespace {

// Lets the failing step go, then gives that failure time to reach the loop's inbox before
// answering, while the loop waits here and takes nothing else.
Awaitable<std::expected<InputResponseEvent, WorkflowError>> release_then_answer(
    InputRequestEvent request, Flag release) {
  *release = true;
  // The failing step looks at the flag about once a millisecond, so this leaves ample time for its
  // failure to arrive.
  co_await vornek::runtime::sleep(100ms);
  co_return InputResponseEvent(request.request_id(), nullptr);
}

// Starts along with "ask" but fails only once the input handler is running, which puts the failure
// behind the request in time.
Awaitable<HandlerResult> fail_when_released(Flag release) {
  while (!*release) co_await vornek::runtime::sleep(1ms);
  co_return std::unexpected(WorkflowError::other(AnyError::from_message("boom")));
}

}  // namespace

// When the input handler returns, two things wait for the loop: the failure of "failing" and
// "app::Ready", which was queued earlier. The failure has to go first, although the event is
// older.
TEST_F(EventLoopTest, AStepErrorWinsOverAReadyEvent) {
  const Flag release = new_flag();
  auto spy = std::make_shared<Journal>();
  auto workflow = build(std::move(
      WorkflowBuilder("race")
          .step(handler_step("ask", {kStart}, handler_fn([](EventBox, Context) {
                               std::vector<EventBox> out;
                               out.push_back(
                                   std::make_unique<InputRequestEvent>("r", "p", nullptr));
                               // Queued behind the request, so it cannot be routed while the input
                               // handler is at work.
                               out.push_back(dynamic("app::Ready"));
                               return give(std::move(out));
                             })))
          .step(handler_step("failing", {kStart}, handler_fn([release](EventBox, Context) {
                               return fail_when_released(release);
                             })))
          .step(handler_step("ready", {"app::Ready"}, handler_fn([spy](EventBox, Context) {
                               spy->add("routed");
                               return give({});
                             })))
          .input_handler(std::make_shared<const InputHandler>([release](InputRequestEvent r) {
            return release_then_answer(std::move(r), release);
          }))));
  auto [result, stream] = complete(workflow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "step 'failing' failed: boom");
  EXPECT_TRUE(spy->read().empty());
  // The event must not even be announced in the stream, which is a stricter check than the step
  // not having run.
  for (const auto& line : describe_all(stream)) EXPECT_NE(line, "event_routed app::Ready");
}

// Tries limits at the edges of their range, then a real one. Zero and negative limits are over at
// once, and the largest duration must act as no limit, though adding it to the current time would
// overflow.
TEST_F(EventLoopTest, TheRunTimeOut) {
  const Flag dropped = new_flag();
  struct Case {
    const char* name;
    vornek::common::Duration limit;
    bool times_out;
  } cases[] = {
      {"zero", 0s, true},
      {"negative", -1s, true},
      {"beyond the clock", vornek::common::Duration::max(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto workflow =
        build(std::move(WorkflowBuilder("limited")
                            .step(handler_step("a", {kStart}, emits({{std::string(kStop), 1}})))
                            .timeout(c.limit)));
    auto [result, stream] = complete(workflow);
    if (!c.times_out) {
      // The step stops the run at once, so success shows that the huge limit did not wrap round
      // into a moment in the past.
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), WorkflowError::Kind::Timeout);
    // Ended before the start event was handled.
    EXPECT_EQ(describe_all(stream), std::vector<std::string>{"vornek::StreamEnd"});
  }

  // The time-out carries the time measured, not the limit.
  auto stuck = build(std::move(
      WorkflowBuilder("stuck").step(handler_step("slow", {kStart}, hangs(dropped))).timeout(30ms)));
  // Read before the run starts, so the time measured by the run cannot exceed the span from here
  // to the check below.
  const auto before = std::chrono::steady_clock::now();
  auto [result, stream] = complete(stuck);
  ASSERT_FALSE(result);
  const auto* timeout = result.error().get<WorkflowError::Timeout>();
  ASSERT_NE(timeout, nullptr);
  // Only the lower bound follows from the limit; the timer may fire later than 30 ms on a busy
  // machine.
  EXPECT_GE(timeout->elapsed, 30ms);
  EXPECT_LE(timeout->elapsed, std::chrono::steady_clock::now() - before);
  EXPECT_TRUE(eventually([&] { return dropped->load(); }));
}

namespace {

// Arms a wait for `due` before it holds the runtime's only thread until `held_until`: once the
// thread is free, the run's time-out and this wait are both due, the run's first. The outcome
// thus reaches the loop's inbox just after the loop's timer fired, before the loop looked.
Awaitable<HandlerResult> due_with_the_time_out(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point held_until,
                                               bool fail) {
  auto executor = co_await asio::this_coro::executor;
  // Blocks the thread itself, not just a coroutine. It is posted and not called, so it runs only
  // after this coroutine has suspended in the wait below and its timer is armed.
  asio::post(executor, [held_until] { std::this_thread::sleep_until(held_until); });
  auto waiting = vornek::runtime::sleep_until(due);
  co_await std::move(waiting);
  // The error and the stop event take the same path to the loop, so both kinds of outcome are
  // tried against the timer.
  if (fail) co_return std::unexpected(WorkflowError::other(AnyError::from_message("late")));
  co_return StepOutput::single(stop("in time"));
}

}  // namespace

TEST_F(EventLoopTest, WhatReachedTheLoopAsItsTimerFiredGoesFirst) {
  // One worker thread: the completions of timers that are due together run in deadline order.
  rt_ = make_runtime(1);
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "a step failure" : "a stop event");
    // The times count from here: the limit ends at about 100 ms, the step's wait at 200 ms, and
    // the thread is blocked until 300 ms. At 300 ms both are overdue, and what the step brings
    // must still decide the run, not the time-out.
    const auto now = std::chrono::steady_clock::now();
    auto workflow = build(std::move(
        WorkflowBuilder("due")
            .step(handler_step("late", {kStart}, handler_fn([now, fail](EventBox, Context) {
                                 return due_with_the_time_out(now + 200ms, now + 300ms, fail);
                               })))
            .timeout(100ms)
            .auto_publish_events(false)));
    auto [result, stream] = complete(workflow);
    if (fail) {
      ASSERT_FALSE(result);
      // The step's own failure and not a time-out, although the limit had long passed.
      EXPECT_EQ(result.error().message(), "step 'late' failed: late");
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->event->as<StopEvent>()->result(), "in time");
    }
  }
}

namespace {

// Each event reports 2,000,000,000 prompt tokens and a cost of 0.5, so a few of them are enough to
// go past what 32 bits hold.
Awaitable<HandlerResult> publish_usage(Context ctx, int events) {
  for (int i = 0; i < events; ++i) {
    auto publishing = ctx.write_event_to_stream(
        std::make_unique<UsageEvent>(TokenUsage{.prompt_tokens = 2'000'000'000u}, 0.5));
    co_await std::move(publishing);
  }
  co_return StepOutput::single(stop(nullptr));
}

}  // namespace

TEST_F(EventLoopTest, UsageTotalsCountEveryUsageEventOfTheRun) {
  // More events than the stream holds, and nobody reading it.
  auto workflow = build(std::move(WorkflowBuilder("usage").step(handler_step(
      "a", {kStart}, handler_fn([](EventBox, Context ctx) { return publish_usage(ctx, 300); })))));
  WorkflowHandler handler = run(workflow);
  // Taken and let go at once, so the events have no reader and the totals cannot depend on anyone
  // receiving them.
  std::optional<EventStream> unread = handler.take_initial_stream();
  unread = std::nullopt;
  auto result = result_of(std::move(handler));
  ASSERT_TRUE(result) << result.error().message();
  // The total stops at the largest 32-bit value and does not wrap: two events give 4,000,000,000,
  // and the third would make 6,000,000,000, above 4,294,967,295.
  EXPECT_EQ(result->usage_total, TokenUsage{.prompt_tokens = 4'294'967'295u});
  // 300 events at 0.5 each. Sums of halves are exact in binary, so plain equality holds, and a
  // single event left out would show.
  EXPECT_EQ(result->cost_total_usd, 150.0);
}

namespace {

// The co_return after the throw is not reached, but it makes this function a coroutine: the
// exception comes out where the result is awaited, not at the call.
Awaitable<std::expected<InputResponseEvent, WorkflowError>> throw_instead(InputRequestEvent) {
  throw std::runtime_error("operator gone");
  co_return InputResponseEvent("", nullptr);
}

}  // namespace

// The handler is awaited by the loop itself, so its exception comes up there and not in a step. It
// has to become the run's error, and the stream must still be closed for its readers.
TEST_F(EventLoopTest, AnExceptionOutOfTheLoopStillEndsTheRunWithTheEndMarker) {
  InputSteps steps;
  auto workflow = build(std::move(
      steps.workflow("thrown").input_handler(std::make_shared<const InputHandler>(throw_instead))));
  auto [result, stream] = complete(workflow);
  ASSERT_FALSE(result);
  // The exception's own text, without the "context error" prefix that an error returned by the
  // input handler had above.
  EXPECT_EQ(result.error().message(), "operator gone");
  EXPECT_EQ(describe_all(stream).back(), "vornek::StreamEnd");
}

}  // namespace event_loop_test
