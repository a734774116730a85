/*
 * Exercises a workflow handler with no real workflow loop behind it: a harness builds the inbox,
 * event stream and result channel by hand, keeps the loop's ends and gives the handler the others.
 * The test then plays the loop by reading the inbox, sending or dropping the result sender, and
 * setting a shared flag that lets a fake loop task end. Events go from the context through the
 * broadcast channel to the streams, and usage is added up along the way. A final event is
 * delivered after both the outcome and the end of the task, so such tests must set the flag; an
 * error needs the outcome alone.
 */
#include "core/workflow_handler.hpp"

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../runtime/async_support.hpp"
#include "core/usage_event.hpp"
#include "events/dynamic_event.hpp"
#include "events/stop_event.hpp"
#include "runtime/time.hpp"

namespace workflow_handler_test {

using namespace std::chrono_literals;
using vornek::core::Context;
using vornek::core::EventStream;
using vornek::core::LagNotice;
using vornek::core::LoopInbox;
using vornek::core::LoopInboxReceiver;
using vornek::core::LoopInput;
using vornek::core::ResultReceiver;
using vornek::core::ResultSender;
using vornek::core::RunOutcome;
using vornek::core::SessionRefRegistry;
using vornek::core::StreamEvent;
using vornek::core::StreamItem;
using vornek::core::UsageEvent;
using vornek::core::WorkflowControl;
using vornek::core::WorkflowError;
using vornek::core::WorkflowHandler;
using vornek::core::WorkflowResult;
using vornek::core::WorkflowSnapshot;
using vornek::events::DynamicEvent;
using vornek::events::EventBox;
using vornek::events::InputResponseEvent;
using vornek::events::JsonValue;
using vornek::events::StopEvent;
using vornek::llm::TokenUsage;
using vornek::runtime::Awaitable;
using vornek::runtime::Runtime;
using vornek::runtime::testing::block_on;
using vornek::runtime::testing::eventually;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

namespace {

// The default null payload prints as "null", so an event made with a type alone reads as
// "app::Last null" in the stream test.
EventBox dynamic(std::string type, JsonValue data = nullptr) {
  return std::make_unique<DynamicEvent>(std::move(type), std::move(data));
}

// What a fake loop is given: the loop's ends of the channels.
struct LoopEnds {
  // Both ends are optional so that a test can destroy one with reset(). Dropping the inbox makes
  // control messages fail, and dropping the sender leaves the result receiver with no outcome to
  // wait for.
  std::optional<LoopInboxReceiver> inbox;
  std::optional<ResultSender> result;
};

// A loop that does nothing until the test says so through the ends it left in `ends`.
Awaitable<void> idle_loop(std::shared_ptr<std::atomic<bool>> finish_now) {
  while (!*finish_now) co_await vornek::runtime::sleep(1ms);
}

// A handler over hand-made channels, with a fake loop task the test controls.
struct Harness {
  Harness() {
    auto inbox = LoopInbox::make();
    // The capacity of 256 is relied on below: tests publish 300 events to overrun it. The initial
    // receiver is made together with the channel, so it sees events published before a test asks
    // for a stream.
    auto [stream, initial] = vornek::runtime::broadcast<StreamEvent>(256);
    auto [result_tx, result_rx] = vornek::runtime::oneshot<RunOutcome>();
    ends_.inbox = std::move(inbox.receiver);
    ends_.result = std::move(result_tx);
    // The context must be built from `stream` before the handler takes it by move two steps later;
    // in the other order it would be given a moved-from sender.
    ctx_.emplace(inbox.events, stream);
    // Kept so that tests can check that the result carries this same registry object, not an equal
    // one.
    registry_ = block_on(*rt_, ctx_->session_refs()).value();
    auto loop = vornek::runtime::spawn(*rt_, idle_loop(loop_done_));
    handler_.emplace(std::move(result_rx), std::move(stream), std::move(initial),
                     std::move(inbox.controls), std::move(loop), registry_, ctx_->run_totals());
  }
  // Tests that leave the flag unset still have a polling task at this point; setting it lets that
  // task return. This body runs before the members are destroyed.
  ~Harness() { *loop_done_ = true; }

  // Everything queued in the loop's inbox so far, as control-message indexes.
  std::vector<std::size_t> queued_controls() {
    // Reading drains the inbox, so a second call reports just what was queued in between. Inputs
    // that are not control messages are taken out and dropped.
    std::vector<std::size_t> out;
    while (auto input = ends_.inbox->try_recv()) {
      if (auto* control = std::get_if<WorkflowControl>(&*input)) {
        out.push_back(control->message.index());
      }
    }
    return out;
  }

  template <class T>
  T run(Awaitable<T> operation) {
    return value_of(*rt_, std::move(operation));
  }
  // ASSERT_TRUE needs a function returning void, hence the separate overload. Its failure is
  // recorded but returns from run() alone, not from the calling test.
  void run(Awaitable<void> operation) { ASSERT_TRUE(block_on(*rt_, std::move(operation))); }

  // Members are destroyed in reverse order, so the handler goes first, while the loop's inbox
  // still exists, and this reference to the runtime goes last.
  std::shared_ptr<Runtime> rt_ = make_runtime(2);
  std::shared_ptr<std::atomic<bool>> loop_done_ = std::make_shared<std::atomic<bool>>(false);
  LoopEnds ends_;
  std::optional<Context> ctx_;
  std::shared_ptr<SessionRefRegistry> registry_;
  std::optional<WorkflowHandler> handler_;
};

// Test bodies are subclasses, so they reach the harness members by name. Harness also stays usable
// on its own, for tests that need a second, independent run.
class HandlerTest : public ::testing::Test, protected Harness {};

// Positions of the alternatives in the control message variant, as index() returns them.
// Reordering that variant means changing these numbers too.
constexpr std::size_t kPause = 0, kResume = 1, kSnapshot = 2, kAbort = 3, kInput = 4;

// Taking the handler by value puts it in the coroutine's frame, so it is released when the
// coroutine finishes or is destroyed while waiting. The abort tests depend on this.
Awaitable<std::expected<WorkflowResult, WorkflowError>> take_result(WorkflowHandler handler) {
  auto waiting = std::move(handler).result();
  auto result = co_await std::move(waiting);
  co_return result;
}

}  // namespace

TEST_F(HandlerTest, ControlMessagesQueueAtOnceInOrderAndFailOnceTheLoopIsGone) {
  // The fake loop is not reading: queueing still succeeds at once.
  ASSERT_TRUE(handler_->pause());
  ASSERT_TRUE(handler_->resume_in_place());
  ASSERT_TRUE(handler_->respond_to_input(InputResponseEvent("r1", "yes")));
  ASSERT_TRUE(handler_->abort());
  // The expected indexes are 0, 1, 4, 3: the order of the calls, which differs from the order of
  // the variant.
  EXPECT_EQ(queued_controls(), (std::vector<std::size_t>{kPause, kResume, kInput, kAbort}));

  ends_.inbox.reset();  // the loop ended
  // The braces make all four calls before the loop body runs, each with the receiver already gone.
  // The snapshot below needs a reply as well, and must fail instead of waiting for one.
  for (auto result : {handler_->pause(), handler_->resume_in_place(), handler_->abort(),
                      handler_->respond_to_input(InputResponseEvent("r2", 1))}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), WorkflowError::Kind::ChannelClosed);
  }
  auto snapshot = run(handler_->snapshot());
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().kind(), WorkflowError::Kind::ChannelClosed);
}

namespace {

// Answers the first Snapshot request in `inbox` with `answer`; with no answer, drops the reply.
Awaitable<void> answer_snapshot(
    LoopInboxReceiver* inbox,
    std::optional<std::expected<WorkflowSnapshot, WorkflowError>> answer) {
  // The task borrows `inbox`, which must therefore outlive it. Inputs before the first Snapshot
  // are discarded, and a closed inbox ends the loop with nothing answered.
  for (;;) {
    auto receiving = inbox->recv();
    std::optional<LoopInput> input = co_await std::move(receiving);
    if (!input) co_return;
    auto* control = std::get_if<WorkflowControl>(&*input);
    if (!control) continue;
    if (auto* request = std::get_if<WorkflowControl::Snapshot>(&control->message)) {
      // With no answer, returning destroys `input` and the reply sender inside it, which the
      // waiting handler sees as a closed channel.
      if (answer) request->reply.send(std::move(*answer));
      co_return;
    }
  }
}

}  // namespace

TEST_F(HandlerTest, SnapshotReturnsWhatTheLoopAnswers) {
  WorkflowSnapshot taken;
  taken.workflow_name = "wf";
  struct Case {
    const char* name;
    std::optional<std::expected<WorkflowSnapshot, WorkflowError>> answer;
    std::expected<WorkflowSnapshot, WorkflowError> expected;
  } cases[] = {
      {"snapshot", taken, taken},
      {"error", std::unexpected(WorkflowError::context("walk failed")),
       std::unexpected(WorkflowError::context("walk failed"))},
      {"reply dropped", std::nullopt, std::unexpected(WorkflowError::channel_closed())},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answering task has to be started first, because run() blocks until a reply arrives or
    // its sender is dropped.
    auto loop = vornek::runtime::spawn(*rt_, answer_snapshot(&*ends_.inbox, c.answer));
    auto got = run(handler_->snapshot());
    // The cases share one inbox. Waiting for this task keeps it from competing with the next
    // case's task for the next request.
    ASSERT_TRUE(vornek::runtime::testing::finish(loop));
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error().message(), c.expected.error().message());
    }
  }
}

TEST_F(HandlerTest, ResultGivesTheFinalEventWithTotalsAndRegistry) {
  // Usage is counted as it is published, with nobody reading the stream: far more events than
  // the stream keeps are all counted.
  std::optional<EventStream> unread = handler_->take_initial_stream();
  // Destroying the initial stream leaves no reader at all, so the totals cannot come from somebody
  // consuming events.
  unread = std::nullopt;
  for (int i = 0; i < 300; ++i) {
    run(ctx_->write_event_to_stream(std::make_unique<UsageEvent>(TokenUsage{.total_tokens = 1})));
  }
  run(ctx_->write_event_to_stream(
      std::make_unique<UsageEvent>(TokenUsage{.prompt_tokens = 4'294'967'000u}, 0.25)));
  // The prompt tokens now add up to 4'294'968'000, which is 705 more than 32 bits hold, so the sum
  // stops at 4'294'967'295 instead of wrapping. An event without a cost leaves the cost sum alone.
  run(ctx_->write_event_to_stream(
      std::make_unique<UsageEvent>(TokenUsage{.prompt_tokens = 1'000u}, std::nullopt)));
  // Named like a usage event, but not one.
  run(ctx_->write_event_to_stream(
      dynamic("vornek::UsageEvent", {{"usage", {{"prompt_tokens", 5}}}, {"cost_usd", 1.0}})));
  // The 300 single tokens are all there although the stream keeps 256. Had the lookalike event
  // been counted, the cost would be 1.25.
  EXPECT_EQ(handler_->usage_total(),
            (TokenUsage{.prompt_tokens = 4'294'967'295u, .total_tokens = 300}));
  EXPECT_EQ(handler_->cost_total_usd(), 0.25);

  // The outcome and the flag must both be set before the blocking run() below, since a final event
  // is held back until the loop task has ended.
  ends_.result->send(RunOutcome(std::make_unique<StopEvent>(42)));
  *loop_done_ = true;
  auto result = run(take_result(std::move(*handler_)));
  ASSERT_TRUE(result);
  ASSERT_NE(result->event->as<StopEvent>(), nullptr);
  EXPECT_EQ(result->event->as<StopEvent>()->result(), JsonValue(42));
  EXPECT_EQ(result->session_refs, registry_);
  EXPECT_EQ(result->usage_total,
            (TokenUsage{.prompt_tokens = 4'294'967'295u, .total_tokens = 300}));
  EXPECT_EQ(result->cost_total_usd, 0.25);

  // The consumed handler has no run any more: it answers as a finished run does.
  WorkflowHandler& consumed = *handler_;
  // The optional still holds a handler after the move, so dereferencing it is valid; what it holds
  // is a moved-from handler.
  EXPECT_EQ(consumed.pause().error().kind(), WorkflowError::Kind::ChannelClosed);
  EXPECT_EQ(consumed.abort().error().kind(), WorkflowError::Kind::ChannelClosed);
  EXPECT_EQ(run(consumed.snapshot()).error().kind(), WorkflowError::Kind::ChannelClosed);
  EXPECT_EQ(consumed.usage_total(), TokenUsage{});
  EXPECT_EQ(consumed.cost_total_usd(), 0.0);
  EXPECT_FALSE(consumed.take_initial_stream());
  EXPECT_FALSE(consumed.take_result_receiver());
  EventStream ended = consumed.stream_events();
  // An empty item means that the stream has ended. A stream that was still open would keep run()
  // waiting here.
  EXPECT_FALSE(run(ended.next()));
}

TEST_F(HandlerTest, NoUsageEventsMeansZeroTotals) {
  EXPECT_EQ(handler_->usage_total(), TokenUsage{});
  EXPECT_EQ(handler_->cost_total_usd(), 0.0);
  ends_.result->send(RunOutcome(std::make_unique<StopEvent>(nullptr)));
  *loop_done_ = true;
  auto result = run(take_result(std::move(*handler_)));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->usage_total, TokenUsage{});
  EXPECT_EQ(result->cost_total_usd, 0.0);
}

TEST_F(HandlerTest, ResultReturnsAnErrorWithoutWaitingForTheLoopTask) {
  // The fake loop never ends: an error outcome must not wait for it.
  ends_.result->send(RunOutcome(std::unexpected(WorkflowError::no_handler("app::X"))));
  // The flag stays false until the harness is destroyed, so waiting for the loop task would hang
  // at this point.
  auto result = run(take_result(std::move(*handler_)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "no handler for event type: app::X");
  // Releasing the handler queued Abort.
  EXPECT_EQ(queued_controls(), std::vector<std::size_t>{kAbort});
}

TEST_F(HandlerTest, ResultIsChannelClosedWhenTheLoopVanishedWithoutAnOutcome) {
  // The loop task itself is still running, so the closed channel alone has to be enough to finish
  // result().
  ends_.result.reset();
  auto result = run(take_result(std::move(*handler_)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), WorkflowError::Kind::ChannelClosed);
}

TEST_F(HandlerTest, ResultAfterTakingTheReceiverIsABrokenInvariant) {
  std::optional<ResultReceiver> receiver = handler_->take_result_receiver();
  EXPECT_TRUE(receiver);
  EXPECT_FALSE(handler_->take_result_receiver());
  // block_on is used directly because the error is in the outer layer: the operation itself
  // failed, instead of returning a WorkflowError inside its result.
  auto outcome = block_on(*rt_, take_result(std::move(*handler_)));
  ASSERT_FALSE(outcome);
  ASSERT_TRUE(outcome.error().is_failed());
  EXPECT_EQ(outcome.error().failure(), "result() called after result was already consumed");
}

namespace {

using Outcome = std::expected<WorkflowResult, WorkflowError>;

// Hands on_result's outcome to `got`, and tells `delivered` that it came.
void take_by_callback(WorkflowHandler handler, std::shared_ptr<std::atomic<bool>> delivered,
                      vornek::runtime::OneshotSender<Outcome> got) {
  std::move(handler).on_result(
      [delivered = std::move(delivered), got = std::move(got)](Outcome outcome) mutable {
        *delivered = true;
        // The flag is set before the send, so a test woken by `got` finds it already true.
        got.send(std::move(outcome));
      });
}

}  // namespace

TEST_F(HandlerTest, OnResultGivesTheFinalEventOnceTheLoopTaskEnded) {
  run(ctx_->write_event_to_stream(
      std::make_unique<UsageEvent>(TokenUsage{.prompt_tokens = 7, .total_tokens = 9}, 0.5)));
  ends_.result->send(RunOutcome(std::make_unique<StopEvent>(42)));
  auto delivered = std::make_shared<std::atomic<bool>>(false);
  auto [got_tx, got_rx] = vornek::runtime::oneshot<Outcome>();
  take_by_callback(std::move(*handler_), delivered, std::move(got_tx));
  // The outcome is in (it was taken at once), but the loop task still runs: as result(),
  // on_result waits for its end.
  EXPECT_FALSE(*delivered);
  *loop_done_ = true;
  // An empty optional would mean that the callback was destroyed uncalled, taking its sender with
  // it. The inner check then tells a final event from an error.
  std::optional<Outcome> result = got_rx.wait();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->event->as<StopEvent>()->result(), JsonValue(42));
  EXPECT_EQ((*result)->session_refs, registry_);
  EXPECT_EQ((*result)->usage_total, (TokenUsage{.prompt_tokens = 7, .total_tokens = 9}));
  EXPECT_EQ((*result)->cost_total_usd, 0.5);
}

TEST_F(HandlerTest, OnResultGivesErrorsAsResultDoes) {
  // An error outcome comes at once, with the loop task still running; the handler is released
  // after it, which queues Abort.
  ends_.result->send(RunOutcome(std::unexpected(WorkflowError::no_handler("app::X"))));
  auto [got_tx, got_rx] = vornek::runtime::oneshot<Outcome>();
  take_by_callback(std::move(*handler_), std::make_shared<std::atomic<bool>>(false),
                   std::move(got_tx));
  std::optional<Outcome> result = got_rx.wait();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "no handler for event type: app::X");
  EXPECT_EQ(queued_controls(), std::vector<std::size_t>{kAbort});
}

TEST(HandlerOnResult, ChannelClosedWithoutAnOutcomeAndABrokenInvariantAfterTheReceiverWent) {
  {
    Harness vanished;
    vanished.ends_.result.reset();
    auto [got_tx, got_rx] = vornek::runtime::oneshot<Outcome>();
    take_by_callback(std::move(*vanished.handler_), std::make_shared<std::atomic<bool>>(false),
                     std::move(got_tx));
    std::optional<Outcome> result = got_rx.wait();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind(), WorkflowError::Kind::ChannelClosed);
  }
  Harness taken;
  EXPECT_TRUE(taken.handler_->take_result_receiver());
  // The exception comes out of the on_result call itself, so the test can catch it without waiting
  // for a callback.
  EXPECT_THROW(std::move(*taken.handler_).on_result([](Outcome) {}), std::logic_error);
}

TEST_F(HandlerTest, DroppingOrAbandoningTheHandlerQueuesAbort) {
  handler_.reset();
  EXPECT_EQ(queued_controls(), std::vector<std::size_t>{kAbort});

  // A moved-from handler sends nothing when it goes.
  Harness other;
  WorkflowHandler moved = std::move(*other.handler_);
  // `moved` now owns the run, so destroying the emptied handler must not abort it.
  other.handler_.reset();
  EXPECT_TRUE(other.queued_controls().empty());

  // A result() call abandoned while it waits releases the handler too.
  auto waiting = vornek::runtime::timeout(20ms, take_result(std::move(moved)));
  auto timed = block_on(*rt_, std::move(waiting));
  ASSERT_TRUE(timed);
  ASSERT_FALSE(*timed);
  EXPECT_TRUE(timed->error().is_timed_out());
  EXPECT_EQ(other.queued_controls(), std::vector<std::size_t>{kAbort});
}

namespace {

// Turns stream items into text for easy comparison. `count` bounds the reading, because an open
// stream with nothing queued would wait forever; lag notices and the final "end" count as items
// too.
Awaitable<std::vector<std::string>> read_items(EventStream stream, std::size_t count) {
  std::vector<std::string> out;
  while (out.size() < count) {
    auto next = stream.next();
    std::optional<StreamItem> item = co_await std::move(next);
    if (!item) {
      out.push_back("end");
      break;
    }
    if (auto* lag = std::get_if<LagNotice>(&*item)) {
      out.push_back("lagged " + std::to_string(lag->missed));
    } else {
      const auto& event = std::get<StreamEvent>(*item).event();
      out.push_back(std::string(event.event_type()) + " " + event.to_json().dump());
    }
  }
  co_return out;
}

}  // namespace

TEST_F(HandlerTest, StreamsSeeTheEventsPublishedAfterTheySubscribed) {
  run(ctx_->write_event_to_stream(dynamic("app::First", 1)));
  // Subscribes between the two events, so it starts at the second, while the initial stream has
  // both.
  EventStream later = handler_->stream_events();
  run(ctx_->write_event_to_stream(dynamic("app::Second", 2)));

  std::optional<EventStream> initial = handler_->take_initial_stream();
  ASSERT_TRUE(initial);
  EXPECT_FALSE(handler_->take_initial_stream());
  EXPECT_EQ(run(read_items(std::move(*initial), 2)),
            (std::vector<std::string>{"app::First 1", "app::Second 2"}));
  EXPECT_EQ(run(read_items(std::move(later), 1)), std::vector<std::string>{"app::Second 2"});

  // 300 published, 256 kept: a lag notice for the 44 missed, then the oldest kept.
  EventStream behind = handler_->stream_events();
  // The events are numbered 0 to 299 and the last 256 remain, so 300 - 256 = 44 are lost and the
  // oldest one left is number 44. The notice takes one of the three items read.
  for (int i = 0; i < 300; ++i) run(ctx_->write_event_to_stream(dynamic("app::N", i)));
  EXPECT_EQ(run(read_items(std::move(behind), 3)),
            (std::vector<std::string>{"lagged 44", "app::N 44", "app::N 45"}));

  // Once every sender is gone the stream ends after what it still holds.
  EventStream last = handler_->stream_events();
  run(ctx_->write_event_to_stream(dynamic("app::Last")));
  ends_.result->send(RunOutcome(std::make_unique<StopEvent>(nullptr)));
  *loop_done_ = true;
  ASSERT_TRUE(run(take_result(std::move(*handler_))));
  // The consumed handler has released its sender, and this drops the context's. With a sender
  // left, the read below would wait for a further item and never see the end.
  ctx_.reset();
  EXPECT_EQ(run(read_items(std::move(last), 3)),
            (std::vector<std::string>{"app::Last null", "end"}));
}

}  // namespace workflow_handler_test
