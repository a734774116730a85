// Steering a running pipeline through its handle: pause with a snapshot and resume from it,
// abort, snapshot requests, input responses, control after the end, dropping the handle, and
// the event broadcast its subscribers read.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/workflow_handler.hpp"
#include "events/dynamic_event.hpp"
#include "events/input_request_event.hpp"
#include "events/input_response_event.hpp"
#include "events/progress_event.hpp"
#include "events/progress_kind.hpp"
#include "pipeline/handler.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline_test_support.hpp"

namespace vornek::pipeline {
namespace control_test {

using namespace testing;
using runtime::testing::eventually;

// Both counters are shared pointers taken by value, so they live in the coroutine's own frame and
// stay valid however the run ends.
Awaitable<HandlerResult> hold(Counter started, Counter dropped) {
  struct OnDrop {
    Counter counter;
    // Runs when the coroutine frame is destroyed, whether it finished or was cancelled at its
    // wait. With a wait of an hour, a count seen by a test means cancellation.
    ~OnDrop() { ++*counter; }
  } on_drop{std::move(dropped)};
  // Counted only after on_drop exists, so a test that has seen the start can rely on the unwinding
  // being counted as well.
  ++*started;
  co_await runtime::sleep(std::chrono::hours(1));
  co_return core::StepOutput::none();
}

//! A workflow whose step counts its start in `started`, then never finishes; `dropped` counts
//! the step computations unwound.
std::shared_ptr<const core::Workflow> held(Counter started, Counter dropped) {
  // The lambda is no coroutine; it hands copies of the counters to hold. The computation therefore
  // does not depend on the lambda's captures still being there when it resumes.
  return core::testing::child_workflow(core::testing::handler_fn(
      [started, dropped](EventBox, core::Context) { return hold(started, dropped); }));
}

// Polls once a millisecond. Tests wait here before steering, so that their message meets a stage
// that is really running and not a run still on its way there.
Awaitable<void> until_started(Counter started) {
  while (*started == 0) co_await runtime::sleep(std::chrono::milliseconds(1));
}

using Gate = std::shared_ptr<runtime::OneshotReceiver<bool>>;

// The value received is ignored; only the end of the wait matters. Gate and input are parameters
// by value, so they outlive the suspension.
Awaitable<HandlerResult> pass_gate(Gate gate, JsonValue input) {
  auto receiving = gate->recv();
  co_await std::move(receiving);
  co_return core::StepOutput::single(core::testing::stop(std::move(input)));
}

//! A workflow that ends with its input once `gate` opens. A run starts at once, up to its first
//! wait, inside Pipeline::start: a stage like this lets a test subscribe before the rest happens.
std::shared_ptr<const core::Workflow> gated(Gate gate) {
  // The input is copied out of the event before the wait begins. The event belongs to the handler
  // call and is gone once that returns, while pass_gate may still be suspended.
  return core::testing::child_workflow(
      core::testing::handler_fn([gate](EventBox event, core::Context) {
        return pass_gate(gate, event->as<events::StartEvent>()->data());
      }));
}

// The receiver goes behind a shared pointer because the handler lambda and the coroutine each hold
// a copy of the gate and must wait on the same receiver. The sender stays with the test, which
// decides when to open it.
std::pair<runtime::OneshotSender<bool>, Gate> make_gate() {
  auto [open, gate] = runtime::oneshot<bool>();
  return {std::move(open), std::make_shared<runtime::OneshotReceiver<bool>>(std::move(gate))};
}

//! Whether `record` is the lifecycle record of routing an event of type `type`.
bool routed(const PipelineStreamEvent& record, std::string_view type) {
  // The cast gives null for other event types, and the lookups below fall back to an empty string,
  // so records of another kind or without these keys simply do not match.
  const auto* lifecycle = record.event->as<events::DynamicEvent>();
  return lifecycle && lifecycle->type_name() == events::DynamicEvent::lifecycle_type_name &&
         lifecycle->data().value("kind", "") == "event_routed" &&
         lifecycle->data().value("event_type", "") == type;
}

PipelineControl pause() {
  // The outer braces build the message, the inner ones choose which kind of control it carries.
  return {PipelineControl::Pause{}};
}
PipelineControl abort_run() {
  return {PipelineControl::Abort{}};
}

struct Paused {
  PipelineOutcome outcome;
  // Empty when the run ended without handing over a snapshot, so tests check it before reading.
  std::optional<PipelineSnapshot> snapshot;
};

// Starts the run, waits until the held stage is running, pauses it, and collects the outcome and
// the snapshot. The snapshot arrives on its own channel, because the outcome of a paused run is an
// error and has no room for it.
Awaitable<Paused> pause_once_started(Pipeline p, Counter started) {
  PipelineHandler handler = Pipeline::start(std::move(p), "in");
  // Has to be taken before result() is called, since that consumes the handle.
  auto snapshot_rx = *handler.take_pause_snapshot();
  auto waiting = until_started(started);
  co_await std::move(waiting);
  EXPECT_TRUE(handler.send_control(pause()));
  auto finishing = std::move(handler).result();
  PipelineOutcome outcome = co_await std::move(finishing);
  auto receiving = snapshot_rx.recv();
  std::optional<PipelineSnapshot> snapshot = co_await std::move(receiving);
  co_return Paused{std::move(outcome), std::move(snapshot)};
}

// Starts a new run from the snapshot's parts: same input, run id, stage index, finished results
// and shared state, but a fresh session registry.
Awaitable<PipelineOutcome> resume_from(Pipeline p, PipelineSnapshot s) {
  std::vector<StageResult> completed = std::move(s.completed_stages);
  PipelineHandler handler = Pipeline::spawn_run(
      std::move(p), s.input.get(), s.run_id, s.current_stage_index, std::move(completed),
      std::move(s.shared_state), std::make_shared<core::SessionRefRegistry>());
  // The handle counts the results the run started from.
  EXPECT_EQ(handler.usage_total().prompt_tokens, 5u);
  auto finishing = std::move(handler).result();
  PipelineOutcome outcome = co_await std::move(finishing);
  co_return outcome;
}

using ControlTest = PipelineTest;

TEST_F(ControlTest, APausedRunResumesFromItsSnapshotAtTheStageItWasIn) {
  auto started = new_counter();
  auto dropped = new_counter();
  const llm::TokenUsage usage{.prompt_tokens = 5, .total_tokens = 5};
  // Builds the same three stages twice with only the middle one swapped: a step that never ends
  // for the run to be paused, and one that appends "-b" for the resume.
  auto make = [&](std::shared_ptr<const core::Workflow> middle) {
    Stage first =
        stage("a", workflow_of([](const JsonValue& in) { return in.get<std::string>() + "-a"; }, {},
                               usage, 0.0));
    first.on_complete = std::make_shared<const StageCompleteFn>(
        [](PipelineRunState& state, JsonValue) -> std::expected<void, PipelineError> {
          // Set only when stage "a" completes. The resumed run does not run that stage again, so
          // finding k = 1 at its end shows that the value travelled in the snapshot.
          state.shared_state.get()["k"] = 1;
          return {};
        });
    return pipeline_of({first, stage("b", std::move(middle)), stage("c", appends("-c"))});
  };

  // The input "in" becomes "in-a" in stage 0, then the run hangs in stage 1, where the pause
  // reaches it. A pause ends the run with an error as its outcome.
  Paused paused = on_runtime(pause_once_started(make(held(started, dropped)), started));
  ASSERT_FALSE(paused.outcome);
  EXPECT_EQ(paused.outcome.error().message(), "pipeline was paused");
  ASSERT_TRUE(paused.snapshot);
  // The stage that was running is not completed: a resume runs it again.
  EXPECT_EQ(paused.snapshot->current_stage_index, 1u);
  ASSERT_EQ(paused.snapshot->completed_stages.size(), 1u);
  EXPECT_EQ(paused.snapshot->completed_stages[0].output.get(), "in-a");
  EXPECT_EQ(paused.snapshot->shared_state.at("k").get(), 1);
  EXPECT_TRUE(eventually([&] { return *dropped == 1; }));  // the paused stage's run is aborted

  auto text = paused.snapshot->to_json();
  ASSERT_TRUE(text);
  auto read = PipelineSnapshot::from_json(*text);
  ASSERT_TRUE(read) << read.error().message();
  // Writing the snapshot that was just read must give the same text again, so nothing is lost or
  // reordered on the way through JSON.
  EXPECT_EQ(read->to_json().value(), *text);

  // Resumes from the snapshot read back from text, not from the one in memory. The final
  // "in-a-b-c" holds "-a" once, which shows that the finished stage's output was reused; the three
  // results are one restored and two new.
  PipelineOutcome resumed = on_runtime(resume_from(make(appends("-b")), std::move(*read)));
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(resumed->run_id, paused.snapshot->run_id);
  EXPECT_EQ(resumed->final_output.get(), "in-a-b-c");
  EXPECT_EQ(resumed->stage_results.size(), 3u);
  EXPECT_EQ(resumed->shared_state.at("k").get(), 1);
  // The result's totals count only the stages run after the resume.
  EXPECT_EQ(resumed->usage_total, llm::TokenUsage{});
}

// The first two calls end at once with their input and the third hangs. `started` rises only in
// that third call, so a test waiting on it knows that two calls are already over. Cancelling this
// coroutine also destroys the inner hold, which counts the drop.
Awaitable<HandlerResult> third_call_holds(Counter calls, Counter started, Counter dropped,
                                          JsonValue input) {
  if (++*calls < 3) co_return core::StepOutput::single(core::testing::stop(std::move(input)));
  auto holding = hold(started, dropped);
  auto held = co_await std::move(holding);
  co_return held;
}

TEST_F(ControlTest, APauseInsideALoopRecordsTheIterationsFinished) {
  auto calls = new_counter();
  auto started = new_counter();
  auto dropped = new_counter();
  auto body = core::testing::child_workflow(
      core::testing::handler_fn([calls, started, dropped](EventBox event, core::Context) {
        return third_call_holds(calls, started, dropped, event->as<events::StartEvent>()->data());
      }));
  // The decision is to go on each time and the limit of 5 is never reached, so the only thing that
  // stops this loop is the pause in its third iteration.
  LoopStage loop("loop", stage("body", body),
                 std::make_shared<const LoopDecideFn>(
                     [](const PipelineRunState&, std::uint32_t) { return LoopDecision::next(); }),
                 5);
  Paused paused =
      on_runtime(pause_once_started(pipeline_of({stage("a", appends("-a")), loop}), started));
  ASSERT_FALSE(paused.outcome);
  ASSERT_TRUE(paused.snapshot);
  EXPECT_EQ(paused.snapshot->current_stage_index, 1u);  // the loop's place
  EXPECT_EQ(paused.snapshot->current_iteration, 2u);    // two iterations finished
  // Only stage "a" counts as completed. The finished iterations show up in current_iteration and
  // not as stage results.
  EXPECT_EQ(paused.snapshot->completed_stages.size(), 1u);
  EXPECT_TRUE(eventually([&] { return *dropped == 1; }));
}

// Covers the two ways to end a run from outside: a control message, or destroying the handle.
Awaitable<PipelineOutcome> send_and_finish(Pipeline p, Counter started, PipelineControl message,
                                           bool drop_handle) {
  // The optional makes it possible to destroy the handle at a chosen moment, in the middle of the
  // function.
  std::optional<PipelineHandler> handler(Pipeline::start(std::move(p), "in"));
  auto waiting = until_started(started);
  co_await std::move(waiting);
  if (drop_handle) {
    handler.reset();
    // Only fills the return type. With the handle gone there is no outcome to collect, and the
    // test does not look at this value in that case.
    co_return std::unexpected(PipelineError::channel_closed());
  }
  EXPECT_TRUE(handler->send_control(std::move(message)));
  auto finishing = std::move(*handler).result();
  PipelineOutcome outcome = co_await std::move(finishing);
  co_return outcome;
}

// Runs the same pipeline once with an abort and once with a dropped handle. Both must cancel the
// step that hangs and keep the next stage from starting.
TEST_F(ControlTest, AbortingOrDroppingTheHandleEndsTheRunAndStopsItsWorkflowRuns) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped handle" : "abort");
    auto started = new_counter();
    auto dropped = new_counter();
    auto after = new_counter();
    Pipeline p = pipeline_of({stage("wait", held(started, dropped)),
                              stage("after", workflow_of([after](const JsonValue& in) {
                                      ++*after;
                                      return in;
                                    }))});
    PipelineOutcome outcome = on_runtime(send_and_finish(std::move(p), started, abort_run(), drop));
    if (!drop) {
      EXPECT_EQ(outcome.error().message(), "pipeline was aborted");
    }
    // The step may be unwound on another thread slightly after the outcome arrives, hence the
    // wait. Looking at `after` only once that has happened gives a wrongly started stage the time
    // to show.
    EXPECT_TRUE(eventually([&] { return *dropped == 1; }));
    EXPECT_EQ(*after, 0);
  }
}

// Queues a pause while the run is held between two stages, then lets it go on and reports the
// outcome, the stage index and the number of finished stages as strings, so that one comparison
// covers all three.
Awaitable<std::vector<std::string>> gate_then_pause(
    Pipeline p, std::shared_ptr<runtime::OneshotSender<bool>> open, Counter persisted) {
  PipelineHandler handler = Pipeline::start(std::move(p), "in");
  auto snapshot_rx = *handler.take_pause_snapshot();
  while (*persisted == 0) co_await runtime::sleep(std::chrono::milliseconds(1));
  // The loop waits in the persist callback of stage 0: the Pause is queued before stage 1.
  EXPECT_TRUE(handler.send_control(pause()));
  // Sent after the pause, and the order matters: opening the gate first would let stage 1 start
  // before the message is queued.
  open->send(true);
  auto finishing = std::move(handler).result();
  PipelineOutcome outcome = co_await std::move(finishing);
  auto receiving = snapshot_rx.recv();
  std::optional<PipelineSnapshot> snapshot = co_await std::move(receiving);
  std::vector<std::string> seen{outcome ? "completed" : outcome.error().message(),
                                std::to_string(snapshot->current_stage_index),
                                std::to_string(snapshot->completed_stages.size())};
  co_return seen;
}

// Stands in for the persist callback. The count goes up before the wait, which is how the test
// learns that the run has arrived here. Only the first call waits; later ones return at once, as
// the gate opens just one time.
Awaitable<std::expected<void, PipelineError>> wait_for(
    std::shared_ptr<runtime::OneshotReceiver<bool>> gate, Counter persisted) {
  ++*persisted;
  if (*persisted == 1) {
    auto receiving = gate->recv();
    co_await std::move(receiving);
  }
  co_return std::expected<void, PipelineError>{};
}

// A pause queued in the gap must be seen before stage 1 begins. The snapshot then points to index
// 1 with one finished stage, and the counter in stage "b" stays at 0.
TEST_F(ControlTest, AControlMessageQueuedBetweenStagesIsActedOnBeforeTheNextStage) {
  auto [open, gate] = runtime::oneshot<bool>();
  auto shared_gate = std::make_shared<runtime::OneshotReceiver<bool>>(std::move(gate));
  auto persisted = new_counter();
  auto second = new_counter();
  Pipeline p =
      pipeline_of({stage("a", appends("-a")), stage("b", workflow_of([second](const JsonValue& in) {
                                                      ++*second;
                                                      return in;
                                                    }))});
  // The snapshot passed to the callback is not used; the callback serves only to hold the run
  // still after stage 0.
  p.on_persist = std::make_shared<const PersistFn>(
      [shared_gate, persisted](PipelineSnapshot) { return wait_for(shared_gate, persisted); });
  auto seen = on_runtime(gate_then_pause(
      std::move(p), std::make_shared<runtime::OneshotSender<bool>>(std::move(open)), persisted));
  EXPECT_EQ(seen, (std::vector<std::string>{"pipeline was paused", "1", "1"}));
  EXPECT_EQ(*second, 0);
}

struct Steered {
  // Stays empty if the request went unanswered or was answered with an error.
  std::optional<PipelineSnapshot> snapshot;
  PipelineOutcome outcome;
};

// Asks a running pipeline for a snapshot without stopping it, then answers the question its stage
// is waiting on and lets it finish.
Awaitable<Steered> snapshot_then_answer(Pipeline p,
                                        std::shared_ptr<runtime::OneshotSender<bool>> open) {
  PipelineHandler handler = Pipeline::start(std::move(p), "in");
  // Subscribing comes before the gate opens. Otherwise the input request could be routed before
  // anyone listens, and the loop below would wait for a record that has already passed.
  PipelineEventStream events = handler.subscribe();
  open->send(true);
  // Wait until the stage's workflow asks for input (its request is forwarded to us).
  for (;;) {
    auto next = events.next();
    auto item = co_await std::move(next);
    // Leaves the loop when the stream ends, so a run that fails early leads to failed checks
    // further on.
    if (!item) break;
    // An item is either a record or a notice of missed records; the notice gives null here and is
    // passed over.
    auto* record = std::get_if<PipelineStreamEvent>(&*item);
    if (record && routed(*record, events::InputRequestEvent::type_name)) break;
  }
  // The reply is an expected, so the run can answer the request with an error as well as with a
  // snapshot.
  auto [reply, answer] = runtime::oneshot<std::expected<PipelineSnapshot, PipelineError>>();
  EXPECT_TRUE(handler.send_control({PipelineControl::Snapshot{std::move(reply)}}));
  auto receiving = answer.recv();
  auto snapshot = co_await std::move(receiving);
  EXPECT_TRUE(handler.send_control(
      {PipelineControl::InputResponse{events::InputResponseEvent("q1", "yes")}}));
  auto finishing = std::move(handler).result();
  PipelineOutcome outcome = co_await std::move(finishing);
  Steered steered{std::nullopt, std::move(outcome)};
  // Two layers are checked: first that an answer arrived at all, then that it holds a snapshot.
  if (snapshot && *snapshot) steered.snapshot = std::move(**snapshot);
  co_return steered;
}

// Unlike a pause, a snapshot request leaves the run going: the snapshot shows stage 1 in progress
// with one stage finished, and the run still completes with the answer "yes".
TEST_F(ControlTest, SnapshotRequestsAndInputResponsesReachARunningStage) {
  // The workflow asks for input, and ends with the answer it gets.
  auto ask = core::testing::handler_fn([](EventBox, core::Context) {
    std::vector<EventBox> out;
    // Event boxes can only be moved, so the list is filled with push_back; a braced list would
    // need copies.
    out.push_back(std::make_unique<events::InputRequestEvent>("q1", "ok?", nullptr));
    return core::testing::give(std::move(out));
  });
  auto answer = core::testing::handler_fn([](EventBox event, core::Context) {
    std::vector<EventBox> out;
    out.push_back(core::testing::stop(event->as<events::InputResponseEvent>()->response()));
    return core::testing::give(std::move(out));
  });
  // The first step runs on the start event and emits the question. The second is bound to the
  // response's type name, so it runs only after the test sends its answer.
  auto workflow = core::testing::build(std::move(
      core::WorkflowBuilder("asks")
          .step(core::testing::handler_step("ask", {core::testing::kStart}, ask))
          .step(core::testing::handler_step("answer", {"vornek::InputResponseEvent"}, answer))));
  auto [open, gate] = make_gate();
  Steered steered = on_runtime(
      snapshot_then_answer(pipeline_of({stage("a", gated(gate)), stage("q", workflow)}),
                           std::make_shared<runtime::OneshotSender<bool>>(std::move(open))));
  ASSERT_TRUE(steered.snapshot);
  EXPECT_EQ(steered.snapshot->current_stage_index, 1u);
  EXPECT_EQ(steered.snapshot->completed_stages.size(), 1u);
  ASSERT_TRUE(steered.outcome) << steered.outcome.error().message();
  EXPECT_EQ(steered.outcome->final_output.get(), "yes");
}

Awaitable<std::string> control_after_the_end(Pipeline p) {
  PipelineHandler handler = Pipeline::start(std::move(p), "in");
  // A second handle cannot exist; keep the first and wait for the run through its counter.
  while (handler.current_stage() == 0) co_await runtime::sleep(std::chrono::milliseconds(1));
  // The stage counter has moved by now, but the run may still be winding up. This extra time lets
  // it finish, so that the message really comes after the end.
  co_await runtime::sleep(std::chrono::milliseconds(50));
  auto sent = handler.send_control(abort_run());
  co_return sent ? std::string("sent") : sent.error().message();
}

TEST_F(ControlTest, AControlMessageAfterTheRunEndedAnswersChannelClosed) {
  EXPECT_EQ(on_runtime(control_after_the_end(pipeline_of({stage("a", appends("-a"))}))),
            "channel closed");
}

// Turns a stream into lines such as "par/x vornek::StopEvent" or "lag 44", which tests can compare
// as text. It returns only when the stream ends, so the senders have to be gone or about to go.
Awaitable<std::vector<std::string>> read_all(PipelineEventStream stream) {
  std::vector<std::string> seen;
  for (;;) {
    auto next = stream.next();
    auto item = co_await std::move(next);
    if (!item) break;
    // A lag notice carries no record, so it has to be handled before the std::get below, which
    // throws on the wrong alternative.
    if (auto* lag = std::get_if<core::LagNotice>(&*item)) {
      seen.push_back("lag " + std::to_string(lag->missed));
      continue;
    }
    const auto& record = std::get<PipelineStreamEvent>(*item);
    EXPECT_TRUE(record.workflow_run_id.is_nil());
    std::string line = record.stage_name;
    if (record.branch_name) line += "/" + *record.branch_name;
    line += " " + std::string(record.event->event_type());
    const auto* progress = record.event->as<events::ProgressEvent>();
    // Only the pipeline's own progress gets its numbers added. The percent prints with six
    // decimals, and for 2 of 3 that is 66.666664, the nearest single-precision value, rather than
    // 66.666667.
    if (progress && progress->kind() == events::ProgressKind::Pipeline)
      line += " " + std::to_string(progress->current()) + "/" + std::to_string(*progress->total()) +
              " " + std::to_string(*progress->percent());
    seen.push_back(line);
  }
  co_return seen;
}

// A subscriber that does not read keeps the newest 256 records. Of the 300 sent, 300 - 256 = 44
// are lost, and it first gets a notice with that number and then the 256 kept ones, 257 lines in
// all.
TEST(PipelineEvents, ASlowSubscriberLearnsHowManyRecordsItMissed) {
  auto rt = runtime::testing::make_runtime(1);
  // Makes a handle together with the ends a run would hold, without starting a run, so the test
  // itself decides how many records are sent.
  auto [handler, ends] = PipelineHandler::make(nullptr, 0, std::make_shared<UsageTotals>(), 0);
  PipelineEventStream slow = handler.subscribe();
  for (int i = 0; i < 300; ++i) {
    auto event = std::make_shared<const events::StopEvent>(i);
    ASSERT_TRUE(ends.events.send(PipelineStreamEvent{"s", std::nullopt, {}, event}));
  }
  { [[maybe_unused]] PipelineRunEnds gone = std::move(ends); }
  { [[maybe_unused]] PipelineHandler gone = std::move(handler); }  // the last sender goes
  // Reading begins after both holders of a sender have been moved into scopes that closed. The
  // buffered records are still delivered, and then the stream ends and read_all returns.
  auto seen = runtime::testing::value_of(*rt, read_all(std::move(slow)));
  ASSERT_EQ(seen.size(), 257u);
  EXPECT_EQ(seen.front(), "lag 44");
  EXPECT_EQ(seen[1], "s vornek::StopEvent");
}

// Subscribes while the first stage waits at its gate, so the records of the later stages cannot be
// missed. Reading starts only after the run is over, so the records have to fit into the stream's
// buffer or the first line would report a lag.
Awaitable<std::vector<std::string>> subscribe_and_run(
    Pipeline p, std::shared_ptr<runtime::OneshotSender<bool>> open) {
  PipelineHandler handler = Pipeline::start(std::move(p), "in");
  PipelineEventStream events = handler.subscribe();
  open->send(true);
  auto finishing = std::move(handler).result();
  PipelineOutcome outcome = co_await std::move(finishing);
  EXPECT_TRUE(outcome);
  auto reading = read_all(std::move(events));
  auto seen = co_await std::move(reading);
  co_return seen;
}

// Checks only stages behind the gate, since the gate stage's own progress may be sent before the
// subscription exists. The last stage is a parallel one with a single branch, so its lines show
// both the plain and the branch form of the name.
TEST(PipelineEvents, EveryRecordNamesItsStageAndBranch) {
  auto rt = runtime::testing::make_runtime(2);
  auto [open, gate] = make_gate();
  Pipeline p =
      pipeline_of({stage("gate", gated(gate)), stage("a", appends("-a")),
                   ParallelStage{"par", {stage("x", appends("-x"))}, JoinStrategy::WaitAll}});
  auto seen = runtime::testing::value_of(
      *rt, subscribe_and_run(std::move(p),
                             std::make_shared<runtime::OneshotSender<bool>>(std::move(open))));
  // Each stage's progress first, then its workflow's own events, the end marker not among them.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "a vornek::ProgressEvent 2/3 66.666664"),
            seen.end());
  std::vector<std::string> par;
  for (const auto& line : seen) {
    EXPECT_EQ(line.find("StreamEnd"), std::string::npos) << line;
    // rfind with position 0 looks only at the start of the line, so this is a prefix test.
    if (line.rfind("par", 0) == 0) par.push_back(line);
  }
  ASSERT_FALSE(par.empty());
  EXPECT_EQ(par.front(), "par vornek::ProgressEvent 3/3 100.000000");
  // After the stage's own progress line, the remaining lines of the parallel stage must come from
  // inside its branch and carry the branch name.
  for (std::size_t i = 1; i < par.size(); ++i) EXPECT_EQ(par[i].rfind("par/x ", 0), 0u) << par[i];
}

}  // namespace control_test
}  // namespace vornek::pipeline
