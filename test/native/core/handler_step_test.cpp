/*
 * Drives step dispatch directly, without a running workflow, and checks what each dispatched step
 * leaves behind: events on the published stream, inputs on the loop's queue, the progress counter,
 * log lines and spans. A test builds a step registration around a small handler, dispatches it
 * through the fixture, waits for the step tasks to end and then drains the stream and the queue.
 * That order matters, because draining does not wait. The fixture lives for a whole test, so the
 * queue, stream and counter carry over from one case of a loop to the next.
 */
#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../runtime/async_support.hpp"
#include "../telemetry/test_support.hpp"
#include "core/step_dispatch.hpp"
#include "run_test_support.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task_set.hpp"
#include "telemetry/global.hpp"

namespace handler_step_test {

using namespace std::chrono_literals;
using namespace vornek::core;
using namespace vornek::core::testing;
using vornek::events::ProgressEvent;
using vornek::runtime::Runtime;
using vornek::runtime::TaskSet;
using vornek::runtime::testing::block_on;
using vornek::runtime::testing::eventually;
using vornek::runtime::testing::make_runtime;

namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;
// The test and the handler's coroutine each hold a share, so the flag stays valid whichever of
// them ends first.
Flag new_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

// Gathers results until join_next answers empty. The set is taken by pointer and read after each
// suspension, so it must outlive the coroutine; wait_for_steps ensures this by blocking until the
// coroutine is done.
Awaitable<std::vector<vornek::runtime::JoinResult<void>>> join_all(const TaskSet<void>* tasks) {
  std::vector<vornek::runtime::JoinResult<void>> results;
  for (;;) {
    auto joining = tasks->join_next();
    auto next = co_await std::move(joining);
    if (!next) break;
    results.push_back(std::move(*next));
  }
  co_return results;
}

// Dispatches events the way a run's loop does, into a hand-made inbox and stream.
class StepTest : public ::testing::Test {
 protected:
  // The reader is stored before anything is dispatched, so published() sees the stream from its
  // first event. Reader and context are optionals because both halves of the stream come out of
  // one call and can be placed only in the constructor's body.
  StepTest() {
    auto [stream, reader] = vornek::runtime::broadcast<StreamEvent>(256);
    reader_.emplace(std::move(reader));
    ctx_.emplace(inbox_.events, std::move(stream));
  }

  // Passes the same counter and run id on each call, so progress numbers continue across the
  // dispatches of one test.
  void dispatch_to(std::vector<StepKind> steps, const vornek::events::Event& event,
                   bool auto_publish = true) {
    dispatch(steps, event, *ctx_, inbox_.events, inbox_.step_failures, tasks_, counter_, run_id_,
             auto_publish);
  }
  // Waits for every step task; each must have ended normally.
  void wait_for_steps() {
    // A handler's own error does not show up here. Failed and timed-out steps report through the
    // queue, and their tasks must still end normally.
    auto results = block_on(*rt_, join_all(&tasks_)).value();
    for (const auto& result : results) EXPECT_TRUE(result) << result.error().message();
  }
  // Takes what has already arrived and leaves the queue empty, so call it after wait_for_steps. A
  // second call returns just what came in between.
  std::vector<LoopInput> queued() {
    std::vector<LoopInput> out;
    while (auto input = inbox_.receiver.try_recv()) out.push_back(std::move(*input));
    return out;
  }
  // Drains the stream under the same terms as queued().
  std::vector<StreamEvent> published() {
    std::vector<StreamEvent> out;
    while (auto event = reader_->try_recv()) out.push_back(std::move(*event));
    return out;
  }

  // The task set is built from the runtime, so this member must stay declared above tasks_.
  // Destruction runs in reverse order, so the tasks go before the inbox and the runtime.
  std::shared_ptr<Runtime> rt_ = make_runtime(4);
  LoopInbox inbox_ = LoopInbox::make();
  std::optional<vornek::runtime::BroadcastReceiver<StreamEvent>> reader_;
  std::optional<Context> ctx_;
  TaskSet<void> tasks_{rt_};
  StepCounter counter_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  vornek::common::Uuid run_id_ = vornek::common::Uuid::new_v4();
};

// Each element is a JSON array of type name and payload: numbered(3) gives payloads 0, 1 and 2, so
// an output's payload also tells its expected position.
std::vector<JsonValue> numbered(int count) {
  std::vector<JsonValue> out;
  for (int i = 0; i < count; ++i) out.push_back({"app::Out", i});
  return out;
}

}  // namespace

TEST_F(StepTest, ASuccessfulStepPublishesThenQueuesItsOutputsInOrder) {
  struct Case {
    const char* name;
    std::shared_ptr<const StepHandlerFn> handler;
    std::size_t outputs;
  } cases[] = {
      {"three", emits(numbered(3)), 3},
      {"empty list", emits({}), 0},
      {"none", handler_fn([](EventBox, Context) -> Awaitable<HandlerResult> { return give({}); }),
       0},
  };
  // The fixture's counter is not reset between cases, so the three completions report progress 1,
  // 2 and 3, including the two cases without outputs. The unpublished dispatch at the end must
  // leave it at 3.
  std::uint32_t progress = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dispatch_to({handler_step("a", {"app::Go"}, c.handler)}, *dynamic("app::Go"));
    wait_for_steps();
    const auto events = published();
    ++progress;
    EXPECT_EQ(describe_all(events),
              (std::vector<std::string>{"step_started a app::Go", "step_completed a",
                                        "progress " + std::to_string(progress) + " a"}));
    // The described line carries the count and the step name but not the run id, which is
    // therefore read from the event itself.
    const auto* report = events.back().event().as<ProgressEvent>();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->run_id(), run_id_);

    const auto inputs = queued();
    ASSERT_EQ(inputs.size(), c.outputs);
    // A set drops duplicates, so a final size equal to the number of outputs shows that each
    // envelope got an id of its own.
    std::set<std::string> ids;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const auto& envelope = std::get<EventEnvelope>(inputs[i]);
      EXPECT_EQ(envelope.event->to_json(), JsonValue(i));
      EXPECT_EQ(envelope.source_step, "a");
      EXPECT_EQ(envelope.envelope_id.version(), 4);
      ids.insert(envelope.envelope_id.to_string());
    }
    EXPECT_EQ(ids.size(), c.outputs);
  }

  // Without auto-publishing the step publishes nothing and counts no progress.
  dispatch_to({handler_step("a", {"app::Go"}, emits(numbered(1)))}, *dynamic("app::Go"), false);
  wait_for_steps();
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_EQ(counter_->load(), progress);
}

namespace {

// The co_return is unreachable, but it makes this function a coroutine. The exception is therefore
// raised when the awaitable runs, not when the handler is called.
Awaitable<HandlerResult> throw_now(std::string text) {
  throw std::runtime_error(text);
  co_return StepOutput::none();
}

}  // namespace

TEST_F(StepTest, AFailingStepReportsStepFailed) {
  auto lines = std::make_shared<vornek::telemetry::testing::Lines>();
  auto subscriber =
      vornek::telemetry::testing::make_subscriber("vornek_core::event_loop=error", lines);
  // Must be in place before the dispatch, and stays the default until the test ends, so the step's
  // error line lands in `lines`.
  vornek::telemetry::ScopedDefaultSubscriber guard(subscriber);

  struct Case {
    const char* name;
    std::shared_ptr<const StepHandlerFn> handler;
  } cases[] = {
      {"returns an error", fails("boom")},
      {"throws", handler_fn([](EventBox, Context) { return throw_now("boom"); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dispatch_to({handler_step("a", {"app::Go"}, c.handler)}, *dynamic("app::Go"));
    wait_for_steps();
    const auto events = published();
    ASSERT_EQ(events.size(), 2u);
    JsonValue record = events[1].event().to_json();
    EXPECT_TRUE(record["duration_ms"].is_number_unsigned());
    // The duration varies from run to run, so its type is checked and the field removed. Comparing
    // the whole remaining record also catches unexpected extra fields.
    record.erase("duration_ms");
    EXPECT_EQ(record, (JsonValue{{"error", "boom"}, {"kind", "step_failed"}, {"step_name", "a"}}));

    const auto inputs = queued();
    ASSERT_EQ(inputs.size(), 1u);
    // Both ways of failing must look alike. The stream carries the bare text "boom", while the
    // queued error wraps it with the step's name.
    const auto& failure = std::get<StepFailure>(inputs[0]).error;
    EXPECT_EQ(failure.kind(), WorkflowError::Kind::StepFailed);
    EXPECT_EQ(failure.message(), "step 'a' failed: boom");

    // Taking the lines empties the collection, so each case must have logged exactly one of its
    // own.
    const auto logged = lines->take();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("step failed"), std::string::npos);
    EXPECT_NE(logged[0].find("boom"), std::string::npos);
  }
  // A failed step does not count as progress, even with publishing on.
  EXPECT_EQ(counter_->load(), 0u);
}

namespace {

// Waits, deaf to cancellation, until `release` is set, then answers an output event.
Awaitable<HandlerResult> ignore_cancellation(Flag release, Flag ended) {
  // A local of the coroutine lives as long as its frame, so `ended` tells the test when this
  // computation is really over.
  DropFlag flag(std::move(ended));
  // The filter maps each cancellation type to none, so the time-out's cancellation does not reach
  // the sleeps below. Without it this handler would stop at the deadline like an ordinary one.
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });
  while (!*release) co_await vornek::runtime::sleep(1ms);
  // Arrives long after the deadline, so the test must not find this output in the queue.
  co_return StepOutput::single(dynamic("app::Late"));
}

// Bridging code's usual shape: whatever is thrown becomes an error value.
Awaitable<HandlerResult> errors_instead_of_throwing(Flag ended) {
  DropFlag flag(std::move(ended));
  try {
    // The hour is not meant to pass: cancellation at the deadline makes the sleep throw, and the
    // handler answers an error of its own. That error must not appear beside the time-out.
    co_await vornek::runtime::sleep(1h);
  } catch (const std::exception& e) {
    co_return std::unexpected(WorkflowError::other(AnyError::from_message(e.what())));
  }
  co_return StepOutput::none();
}

}  // namespace

TEST_F(StepTest, AStepTimeOutReportsOnlyStepTimeout) {
  // Once the deadline passed the step reports its time-out and nothing else, whatever its
  // computation does afterwards, and it does not wait for that computation to end.
  const Flag release = new_flag();
  using MakeHandler = std::function<std::shared_ptr<const StepHandlerFn>(Flag ended)>;
  struct Case {
    const char* name;
    // A factory rather than a handler, because each case needs a fresh `ended` flag, which is
    // created inside the loop.
    MakeHandler handler;
    bool deaf = false;  // runs on after the time-out until released
  } cases[] = {
      {"cancelled", [](Flag ended) { return hangs(ended); }},
      {"deaf to cancellation",
       [release](Flag ended) {
         return handler_fn(
             [release, ended](EventBox, Context) { return ignore_cancellation(release, ended); });
       },
       true},
      {"answers an error when cancelled",
       [](Flag ended) {
         return handler_fn(
             [ended](EventBox, Context) { return errors_instead_of_throwing(ended); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Flag ended = new_flag();
    StepRegistration slow = handler_step("slow", {"app::Go"}, c.handler(ended));
    slow.timeout = 20ms;
    dispatch_to({slow}, *dynamic("app::Go"));
    wait_for_steps();
    // Being here at all shows that the step task ended while the deaf handler was still running.
    // The check has to come before the release, since afterwards `ended` may be set at any moment.
    if (c.deaf) {
      EXPECT_FALSE(*ended);
      *release = true;
    }
    // Lets the computation finish before the queue is drained, so that a late output or a second
    // error would have had its chance to show up.
    ASSERT_TRUE(eventually([&] { return ended->load(); }));
    EXPECT_EQ(describe_all(published()), std::vector<std::string>{"step_started slow app::Go"});
    const auto inputs = queued();
    ASSERT_EQ(inputs.size(), 1u);
    const auto& error = std::get<StepFailure>(inputs[0]).error;
    ASSERT_NE(error.get<WorkflowError::StepTimeout>(), nullptr);
    EXPECT_EQ(error.message(), "step 'slow' timed out after 20ms");
  }

  // A ready computation is taken even under a zero limit; a limit beyond the clock's range is
  // no limit at all.
  for (auto limit : {vornek::common::Duration::zero(), vornek::common::Duration(-1),
                     vornek::common::Duration::max()}) {
    SCOPED_TRACE(limit.count());
    StepRegistration quick = handler_step("quick", {"app::Go"}, emits(numbered(1)));
    quick.timeout = limit;
    // One run could win a race between the handler and an expired timer by luck. Fifty runs with
    // one output each must give 50 envelopes and no StepFailure.
    for (int i = 0; i < 50; ++i) dispatch_to({quick}, *dynamic("app::Go"), false);
    wait_for_steps();
    const auto outputs = queued();
    EXPECT_EQ(outputs.size(), 50u);
    for (const auto& input : outputs) EXPECT_TRUE(std::holds_alternative<EventEnvelope>(input));
  }
}

TEST_F(StepTest, TheStepSpanRecordsStatusAndDurationUnlessTheStepTimedOut) {
  auto spans = std::make_shared<Journal>();
  vornek::telemetry::ScopedDefaultSubscriber guard(
      span_subscriber("vornek_core::event_loop=info",
                      std::make_shared<vornek::telemetry::testing::Lines>(), spans));
  struct Case {
    const char* name;
    std::shared_ptr<const StepHandlerFn> handler;
    std::optional<vornek::common::Duration> timeout;
    // The tail of the expected span line. N stands in for the measured duration, and the empty
    // tail means that a timed-out step records neither field.
    const char* recorded;
  } cases[] = {
      {"succeeds", emits({}), std::nullopt, " otel.status_code=OK duration_ms=N"},
      {"fails", fails("boom"), std::nullopt, " otel.status_code=ERROR duration_ms=N"},
      {"times out", hangs(new_flag()), 10ms, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepRegistration step = handler_step("a", {"app::Go"}, c.handler);
    step.timeout = c.timeout;
    dispatch_to({step}, *dynamic("app::Go"), false);
    wait_for_steps();
    // The span may close slightly after the step's task has been joined, so its record is polled
    // for.
    ASSERT_TRUE(eventually([&] { return !spans->read().empty(); }));
    EXPECT_EQ(spans->take(),
              std::vector<std::string>{std::string("workflow.step step_name=a event_type=app::Go") +
                                       c.recorded});
    // The failing and timed-out cases leave a StepFailure behind, which is of no interest here and
    // is discarded before the next case.
    queued();
  }
}

namespace {

// `running` counts the invocations in progress, and `most` keeps the highest count reached.
struct Overlap {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
};

Awaitable<HandlerResult> overlap_for_a_while(std::shared_ptr<Overlap> overlap) {
  const int now = ++overlap->running;
  int most = overlap->most.load();
  // Raises the maximum without losing a higher one. A failed exchange reloads `most`: with now at
  // 2 and another thread having just stored 3, the loop ends and 3 stays.
  while (now > most && !overlap->most.compare_exchange_weak(most, now)) {
  }
  // Holding on for 30 ms gives the other invocations time to start, so they overlap unless
  // something keeps them apart.
  co_await vornek::runtime::sleep(30ms);
  --overlap->running;
  co_return StepOutput::none();
}

}  // namespace

TEST_F(StepTest, ASemaphoreOfOnePermitRunsInvocationsOneAfterTheOther) {
  // The unlimited round is the control: it shows that the three invocations do overlap on their
  // own, so a maximum of 1 in the limited round is the semaphore's doing.
  for (bool limited : {true, false}) {
    SCOPED_TRACE(limited);
    auto overlap = std::make_shared<Overlap>();
    StepRegistration step = handler_step(
        "a", {"app::Go", "app::Other"},
        handler_fn([overlap](EventBox, Context) { return overlap_for_a_while(overlap); }));
    // Set before the registration is copied below, so that the copies point to the same semaphore.
    if (limited) step.semaphore = std::make_shared<vornek::runtime::Semaphore>(1);
    // The permit is shared by the step's copies, whatever event started them.
    dispatch_to({step, step}, *dynamic("app::Go"), false);
    dispatch_to({step}, *dynamic("app::Other"), false);
    wait_for_steps();
    EXPECT_EQ(overlap->most.load(), limited ? 1 : 3);
  }
}

namespace {

struct SeenRetry {
  std::mutex mutex;
  vornek::llm::RetryStack stack;
};

Awaitable<HandlerResult> note_retry(std::shared_ptr<SeenRetry> seen, Context ctx) {
  // Nothing is awaited while the lock is held, and that must stay so: a coroutine may resume on
  // another thread, while a mutex has to be unlocked by the thread that locked it.
  std::lock_guard lock(seen->mutex);
  seen->stack = ctx.retry_stack();
  co_return StepOutput::none();
}

}  // namespace

TEST_F(StepTest, TheHandlersContextCarriesTheStepsRetryPolicy) {
  // The two configurations have equal contents, but shared pointers compare by address, so the
  // checks below still tell the run's policy from the step's.
  auto run_level = std::make_shared<const vornek::llm::RetryConfig>();
  auto step_level = std::make_shared<const vornek::llm::RetryConfig>();
  ctx_->retry_stack().workflow = run_level;
  // The second round gives the step no policy. The handler must then see a null step entry, not
  // the run's policy copied into it, with the run's entry unchanged.
  for (auto retry : {step_level, vornek::llm::SharedRetryConfig()}) {
    auto seen = std::make_shared<SeenRetry>();
    StepRegistration step =
        handler_step("a", {"app::Go"},
                     handler_fn([seen](EventBox, Context ctx) { return note_retry(seen, ctx); }));
    step.retry = retry;
    dispatch_to({step}, *dynamic("app::Go"), false);
    wait_for_steps();
    EXPECT_EQ(seen->stack.step, retry);
    EXPECT_EQ(seen->stack.workflow, run_level);
  }
}

// Moving the receiver into a local destroys it at the closing brace, which closes the queue. The
// steps' sends then fail, yet their tasks must end normally and their events must still reach the
// stream.
TEST_F(StepTest, AfterTheRunEndedOutputsAndErrorsAreDroppedQuietly) {
  { auto gone = std::move(inbox_.receiver); }
  dispatch_to({handler_step("ok", {"app::Go"}, emits(numbered(2))),
               handler_step("bad", {"app::Go"}, fails("late"))},
              *dynamic("app::Go"));
  wait_for_steps();
  EXPECT_EQ(published().size(), 5u);  // two starts, a completion, a progress report, a failure
}

TEST_F(StepTest, ABrokenInvariantInsideAStepTaskFailsTheStep) {
  // Nothing in the engine closes a step's semaphore; if something did, the step fails rather
  // than leave the run waiting for it.
  StepRegistration step = handler_step("a", {"app::Go"}, emits(numbered(1)));
  step.semaphore = std::make_shared<vornek::runtime::Semaphore>(1);
  // Closed before the dispatch, so the step fails while acquiring its permit, ahead of the handler
  // and of the step_started event. That is why the stream stays empty although publishing is on.
  step.semaphore->close();
  dispatch_to({step}, *dynamic("app::Go"));
  wait_for_steps();
  const auto inputs = queued();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(std::get<StepFailure>(inputs[0]).error.message(), "step 'a' failed: semaphore closed");
  EXPECT_TRUE(published().empty());
}

}  // namespace handler_step_test
