#pragma once
// The event loop's inbox: one unbounded queue for everything that reaches a run's loop (events
// from steps and callers, step failures, control messages), so that the loop can take them in
// its fixed priority order — a step failure before any event, events before control messages —
// however they interleaved on the way in. Each source holds a typed sender; all of them share
// the one queue, and once the loop drops its receiver every send fails.

#include <expected>
#include <optional>
#include <utility>
#include <variant>

#include "core/event_envelope.hpp"
#include "core/workflow_control.hpp"
#include "core/workflow_error.hpp"
#include "runtime/channel.hpp"

namespace vornek::core {

//! A step task's failure, which ends the run.
struct StepFailure {
  WorkflowError error;
};

//! The run's time limit has passed: wakes a loop that waits for its inbox (the loop itself tells
//! the time by the clock).
struct RunTimeUp {};

using LoopInput = std::variant<EventEnvelope, StepFailure, WorkflowControl, RunTimeUp>;
using LoopInboxReceiver = runtime::UnboundedReceiver<LoopInput>;

namespace detail {

// A copyable sender that puts one kind of input into the loop's inbox.
template <class Item>
class InboxSender {
 public:
  InboxSender() = default;
  explicit InboxSender(runtime::UnboundedSender<LoopInput> sender) : sender_(std::move(sender)) {}
  InboxSender(const InboxSender&) = default;
  InboxSender& operator=(const InboxSender&) = default;
  // A moved-from sender is empty, not a sender without a queue.
  InboxSender(InboxSender&& other) noexcept : sender_(std::exchange(other.sender_, std::nullopt)) {}
  InboxSender& operator=(InboxSender&& other) noexcept {
    sender_ = std::exchange(other.sender_, std::nullopt);
    return *this;
  }

  //! Queues `item`; fails (channel closed) once the loop has ended, or when this sender is
  //! empty (default-made or moved from).
  std::expected<void, runtime::Error> send(Item item) const {
    if (!sender_) return std::unexpected(runtime::Error::channel_closed());
    return sender_->send(LoopInput(std::move(item)));
  }
  //! Whether the loop has ended (or this sender is empty).
  bool is_closed() const { return !sender_ || sender_->is_closed(); }

 private:
  std::optional<runtime::UnboundedSender<LoopInput>> sender_;
};

}  // namespace detail

using EventSender = detail::InboxSender<EventEnvelope>;
using StepFailureSender = detail::InboxSender<StepFailure>;
using ControlSender = detail::InboxSender<WorkflowControl>;
using TimeUpSender = detail::InboxSender<RunTimeUp>;

//! A new inbox: its receiver (for the loop) and one sender of each kind.
struct LoopInbox {
  LoopInboxReceiver receiver;
  EventSender events;
  StepFailureSender step_failures;
  ControlSender controls;
  TimeUpSender time_up;

  static LoopInbox make() {
    auto [sender, receiver] = runtime::unbounded_channel<LoopInput>();
    return LoopInbox{std::move(receiver), EventSender(sender), StepFailureSender(sender),
                     ControlSender(sender), TimeUpSender(sender)};
  }
};

}  // namespace vornek::core
