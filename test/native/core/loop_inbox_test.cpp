/*
 * Checks that the inbox's three senders feed one queue in sending order, and that a send answers
 * false once the receiver is gone or the sender is empty.
 */
#include "core/loop_inbox.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <utility>
#include <variant>

#include "events/start_event.hpp"

namespace loop_inbox_test {

namespace {

using vornek::core::EventEnvelope;
using vornek::core::LoopInbox;
using vornek::core::LoopInput;
using vornek::core::StepFailure;
using vornek::core::WorkflowControl;
using vornek::core::WorkflowError;

TEST(LoopInbox, AllSendersShareOneQueueInSendingOrder) {
  LoopInbox inbox = LoopInbox::make();
  ASSERT_TRUE(inbox.controls.send({WorkflowControl::Pause{}}));
  ASSERT_TRUE(inbox.events.send(EventEnvelope::make(
      std::make_unique<vornek::events::StartEvent>(vornek::events::JsonValue(1)))));
  ASSERT_TRUE(inbox.step_failures.send(StepFailure{WorkflowError::channel_closed()}));
  // Each sender sent one message of its own type, so the alternative held by each received variant
  // shows both its origin and its place in the order.
  ASSERT_EQ(inbox.receiver.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<WorkflowControl>(*inbox.receiver.try_recv()));
  EXPECT_TRUE(std::holds_alternative<EventEnvelope>(*inbox.receiver.try_recv()));
  EXPECT_TRUE(std::holds_alternative<StepFailure>(*inbox.receiver.try_recv()));
}

TEST(LoopInbox, SendsFailOnceTheLoopIsGoneOrTheSenderIsEmpty) {
  LoopInbox inbox = LoopInbox::make();
  auto moved = std::move(inbox.controls);
  EXPECT_TRUE(inbox.controls.is_closed());  // moved from: empty, and says so
  EXPECT_FALSE(inbox.controls.send({WorkflowControl::Abort{}}));
  EXPECT_FALSE(moved.is_closed());
  EXPECT_FALSE(vornek::core::ControlSender().send({WorkflowControl::Abort{}}));

  { auto gone = std::move(inbox.receiver); }
  // Checked on `moved`, which was open until now, so the change can come only from the receiver's
  // destruction.
  EXPECT_TRUE(moved.is_closed());
  EXPECT_FALSE(moved.send({WorkflowControl::Abort{}}));
}

}  // namespace

}  // namespace loop_inbox_test
