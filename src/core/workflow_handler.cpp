#include "core/workflow_handler.hpp"

#include <asio/awaitable.hpp>

#include <stdexcept>
#include <utility>

namespace vornek::core {

using runtime::Awaitable;

EventStream::EventStream(runtime::BroadcastReceiver<StreamEvent> receiver)
    : receiver_(std::make_shared<runtime::BroadcastReceiver<StreamEvent>>(std::move(receiver))) {}

namespace {

// The receiver lives on the heap, shared with the pending receive, so that it stays in place
// while recv() waits even when the stream object goes away.
Awaitable<std::optional<StreamItem>> next_item(
    std::shared_ptr<runtime::BroadcastReceiver<StreamEvent>> receiver) {
  auto receiving = receiver->recv();
  auto got = co_await std::move(receiving);
  std::optional<StreamItem> item;
  if (got) {
    item.emplace(std::in_place_type<StreamEvent>, std::move(*got));
  } else if (got.error().kind() == runtime::Error::Kind::lagged) {
    item.emplace(LagNotice{got.error().lagged_by()});
  }
  co_return item;
}

// The totals and the registry with the final event, as result() gives them.
WorkflowResult finished_result(events::EventBox event,
                               const std::shared_ptr<SessionRefRegistry>& session_refs,
                               const SharedRunTotals& totals) {
  const RunTotals read = totals.read();
  return WorkflowResult{std::move(event), session_refs, read.usage_total, read.cost_total_usd};
}

Awaitable<std::expected<WorkflowSnapshot, WorkflowError>> request_snapshot(ControlSender control) {
  auto [reply, answer] = runtime::oneshot<std::expected<WorkflowSnapshot, WorkflowError>>();
  if (!control.send(WorkflowControl{WorkflowControl::Snapshot{std::move(reply)}})) {
    co_return std::unexpected(WorkflowError::channel_closed());
  }
  auto receiving = answer.recv();
  auto got = co_await std::move(receiving);
  if (!got) co_return std::unexpected(WorkflowError::channel_closed());
  co_return std::move(*got);
}

}  // namespace

Awaitable<std::optional<StreamItem>> EventStream::next() {
  return next_item(receiver_);
}

// The fields in release order.
struct WorkflowHandler::State {
  std::optional<ResultReceiver> result_receiver;
  std::optional<Context::StreamSender> stream_sender;
  ControlSender control_sender;
  std::optional<runtime::JoinHandle<void>> loop_task;
  std::shared_ptr<SessionRefRegistry> session_refs;
  std::shared_ptr<SharedRunTotals> totals;
  std::optional<runtime::BroadcastReceiver<StreamEvent>> initial_stream;
};

WorkflowHandler::WorkflowHandler(ResultReceiver result_receiver,
                                 Context::StreamSender stream_sender,
                                 runtime::BroadcastReceiver<StreamEvent> initial_stream,
                                 ControlSender control_sender, runtime::JoinHandle<void> loop_task,
                                 std::shared_ptr<SessionRefRegistry> session_refs,
                                 std::shared_ptr<SharedRunTotals> totals)
    : state_(new State{std::move(result_receiver), std::move(stream_sender),
                       std::move(control_sender), std::move(loop_task), std::move(session_refs),
                       std::move(totals), std::move(initial_stream)}) {}

WorkflowHandler::WorkflowHandler(WorkflowHandler&& other) noexcept
    : state_(std::move(other.state_)) {}

WorkflowHandler& WorkflowHandler::operator=(WorkflowHandler&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

WorkflowHandler::~WorkflowHandler() {
  release();
}

void WorkflowHandler::release() noexcept {
  if (!state_) return;
  std::unique_ptr<State> state = std::move(state_);
  // A loop that has ended no longer listens: the Abort goes nowhere.
  (void)state->control_sender.send(WorkflowControl{WorkflowControl::Abort{}});
  state->result_receiver.reset();
  state->stream_sender.reset();
  state->control_sender = ControlSender();
  state->loop_task.reset();
  state->session_refs.reset();
  state->totals.reset();
  state->initial_stream.reset();
}

Awaitable<std::expected<WorkflowResult, WorkflowError>> WorkflowHandler::result() && {
  return finish(std::move(*this));
}

// The handler lives in this frame: however the call ends (returned, failed, or abandoned by its
// caller), the handler is released with it.
Awaitable<std::expected<WorkflowResult, WorkflowError>> WorkflowHandler::finish(
    WorkflowHandler handler) {
  State* state = handler.state_.get();
  if (state == nullptr || !state->result_receiver) {
    throw std::logic_error("result() called after result was already consumed");
  }
  ResultReceiver receiver = std::move(*state->result_receiver);
  state->result_receiver.reset();
  auto receiving = receiver.recv();
  std::optional<RunOutcome> outcome = co_await std::move(receiving);
  if (!outcome) co_return std::unexpected(WorkflowError::channel_closed());
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));

  // The loop task publishes the end marker after delivering the outcome; once it finished, the
  // marker is out. How the task ended makes no difference.
  if (state->loop_task) {
    runtime::JoinHandle<void> task = std::move(*state->loop_task);
    state->loop_task.reset();
    auto joining = task.join();
    [[maybe_unused]] auto joined = co_await std::move(joining);
  }
  // The stream closes once the run's Context copies are gone too.
  state->stream_sender.reset();

  co_return finished_result(std::move(**outcome), state->session_refs, *state->totals);
}

// The steps of finish() above, each in the callback of what it waits for. result() keeps its
// own frame: abandoning it must release the handler (and so abort the run), which a callback
// held by the run could not do. Nothing may escape into the sender's or the task's completion
// that runs these callbacks: should memory run out on the way (the only failure possible here),
// the outcome is lost, as it is for a task that cannot be resumed.
void WorkflowHandler::on_result(ResultCallback done) && {
  State* state = state_.get();
  if (state == nullptr || !state->result_receiver) {
    throw std::logic_error("result() called after result was already consumed");
  }
  ResultReceiver receiver = std::move(*state->result_receiver);
  state->result_receiver.reset();
  std::move(receiver).on_ready([handler = std::move(*this),
                                done = std::move(done)](std::optional<RunOutcome> outcome) mutable {
    auto end = [&](std::expected<WorkflowResult, WorkflowError> result) {
      { WorkflowHandler released = std::move(handler); }
      done(std::move(result));
    };
    try {
      if (!outcome) return end(std::unexpected(WorkflowError::channel_closed()));
      if (!*outcome) return end(std::unexpected(std::move(outcome->error())));
      State* state = handler.state_.get();
      auto deliver = [handler = std::move(handler), event = std::move(**outcome),
                      done = std::move(done)]() mutable {
        State* state = handler.state_.get();
        state->stream_sender.reset();
        WorkflowResult result =
            finished_result(std::move(event), state->session_refs, *state->totals);
        { WorkflowHandler released = std::move(handler); }
        done(std::move(result));
      };
      if (!state->loop_task) return deliver();
      runtime::JoinHandle<void> task = std::move(*state->loop_task);
      state->loop_task.reset();
      task.on_finished([deliver = std::move(deliver)](runtime::JoinResult<void>) mutable {
        try {
          deliver();
        } catch (...) {
        }
      });
    } catch (...) {
    }
  });
}

// A handler that result() consumed (or that was moved from) has no run any more: its controls
// answer ChannelClosed, its totals are zero and its streams end at once.

std::expected<void, WorkflowError> WorkflowHandler::send_control(WorkflowControl message) const {
  if (!state_ || !state_->control_sender.send(std::move(message))) {
    return std::unexpected(WorkflowError::channel_closed());
  }
  return {};
}

std::expected<void, WorkflowError> WorkflowHandler::pause() const {
  return send_control(WorkflowControl{WorkflowControl::Pause{}});
}

std::expected<void, WorkflowError> WorkflowHandler::resume_in_place() const {
  return send_control(WorkflowControl{WorkflowControl::ResumeInPlace{}});
}

std::expected<void, WorkflowError> WorkflowHandler::abort() const {
  return send_control(WorkflowControl{WorkflowControl::Abort{}});
}

std::expected<void, WorkflowError> WorkflowHandler::respond_to_input(
    events::InputResponseEvent response) const {
  return send_control(WorkflowControl{WorkflowControl::InputResponse{std::move(response)}});
}

Awaitable<std::expected<WorkflowSnapshot, WorkflowError>> WorkflowHandler::snapshot() const {
  return request_snapshot(state_ ? state_->control_sender : ControlSender());
}

llm::TokenUsage WorkflowHandler::usage_total() const {
  return state_ ? state_->totals->read().usage_total : llm::TokenUsage{};
}

double WorkflowHandler::cost_total_usd() const {
  return state_ ? state_->totals->read().cost_total_usd : 0.0;
}

EventStream WorkflowHandler::stream_events() const {
  if (state_ && state_->stream_sender) return EventStream(state_->stream_sender->subscribe());
  auto [sender, receiver] = runtime::broadcast<StreamEvent>(1);
  return EventStream(std::move(receiver));  // its only sender is gone: the stream has ended
}

std::optional<EventStream> WorkflowHandler::take_initial_stream() {
  std::optional<EventStream> stream;
  if (state_ && state_->initial_stream) {
    stream.emplace(std::move(*state_->initial_stream));
    state_->initial_stream.reset();
  }
  return stream;
}

std::optional<ResultReceiver> WorkflowHandler::take_result_receiver() {
  if (!state_) return std::nullopt;
  std::optional<ResultReceiver> receiver = std::move(state_->result_receiver);
  state_->result_receiver.reset();
  return receiver;
}

}  // namespace vornek::core
