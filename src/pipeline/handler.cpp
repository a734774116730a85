/*
 * Connects a pipeline's caller to its run. PipelineHandler::make creates the outcome, pause, event
 * and control channels together and splits them between the handle's State and the PipelineRunEnds
 * that the run keeps. Control messages travel towards the run; the outcome, the pause snapshot and
 * the events travel back, while the stage counter and the totals are shared objects. A moved-from
 * handle has no state, so the accessors check for that and answer with a default. result()
 * consumes the handle, so whatever else is wanted from it must be taken first.
 */
#include "pipeline/handler.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>
#include <utility>

#include "codec/float_text.hpp"
#include "events/stop_event.hpp"

namespace vornek::pipeline {

using runtime::Awaitable;

PipelineEventStream::PipelineEventStream(runtime::BroadcastReceiver<PipelineStreamEvent> receiver)
    : receiver_(
          std::make_shared<runtime::BroadcastReceiver<PipelineStreamEvent>>(std::move(receiver))) {}

namespace {

// The receiver lives on the heap, shared with the pending receive, so that it stays in place
// while recv() waits even when the stream object goes away.
Awaitable<std::optional<PipelineStreamItem>> next_item(
    std::shared_ptr<runtime::BroadcastReceiver<PipelineStreamEvent>> receiver) {
  auto receiving = receiver->recv();
  auto got = co_await std::move(receiving);
  std::optional<PipelineStreamItem> item;
  // A record becomes an event item and a lag becomes a notice with the number of missed records.
  // Any other error leaves `item` empty, which the reader takes as the end of the stream.
  if (got) {
    item.emplace(std::in_place_type<PipelineStreamEvent>, std::move(*got));
  } else if (got.error().kind() == runtime::Error::Kind::lagged) {
    item.emplace(core::LagNotice{got.error().lagged_by()});
  }
  co_return item;
}

events::JsonValue usage_json(const llm::TokenUsage& u) {
  return {{"prompt_tokens", u.prompt_tokens},
          {"completion_tokens", u.completion_tokens},
          {"total_tokens", u.total_tokens},
          {"reasoning_tokens", u.reasoning_tokens},
          {"cached_input_tokens", u.cached_input_tokens},
          {"audio_input_tokens", u.audio_input_tokens},
          {"audio_output_tokens", u.audio_output_tokens}};
}

// JSON numbers cannot express NaN or infinity, so such a cost is written as null.
events::JsonValue cost_json(double cost) {
  return std::isfinite(cost) ? events::JsonValue(cost) : events::JsonValue(nullptr);
}

}  // namespace

Awaitable<std::optional<PipelineStreamItem>> PipelineEventStream::next() {
  return next_item(receiver_);
}

UsageTotals::UsageTotals(const llm::TokenUsage& usage, double cost_usd,
                         std::shared_ptr<core::SharedRunTotals> parent)
    : parent_(std::move(parent)), usage_(usage), cost_(cost_usd) {}

// With a start of 100 tokens, adding 20 makes the total here 120, while the parent gains only the
// 20.
void UsageTotals::add(const llm::TokenUsage& usage, double cost_usd) {
  {
    std::lock_guard lock(mutex_);
    usage_ += usage;
    cost_ += cost_usd;
  }
  // Outside the lock, as SharedRunTotals passes its additions on.
  if (parent_) parent_->add(usage, cost_usd);
}

// Usage and cost are read under separate holds of the lock, so an add() may fall between a call to
// this and one to cost_total_usd().
llm::TokenUsage UsageTotals::usage_total() const {
  std::lock_guard lock(mutex_);
  return usage_;
}

double UsageTotals::cost_total_usd() const {
  std::lock_guard lock(mutex_);
  return cost_;
}

events::JsonValue PipelineResult::to_json() const {
  // Starting from object() and array() makes empty state and empty results come out as {} and [],
  // not null.
  events::JsonValue shared = events::JsonValue::object();
  for (const auto& [key, value] : shared_state) shared[key] = value.get();
  events::JsonValue results = events::JsonValue::array();
  for (const auto& r : stage_results) {
    events::JsonValue entry = {{"name", r.name},
                               {"output", r.output.get()},
                               {"skipped", r.skipped},
                               {"duration_ms", r.duration_ms}};
    // A stage without usage or cost gets no such key at all, whereas a cost that is present but
    // not finite is written as null.
    if (r.usage) entry["usage"] = usage_json(*r.usage);
    if (r.cost_usd) entry["cost_usd"] = cost_json(*r.cost_usd);
    results.push_back(std::move(entry));
  }
  return {{"pipeline_name", pipeline_name},
          {"run_id", run_id.to_string()},
          {"final_output", final_output.get()},
          {"shared_state", std::move(shared)},
          {"stage_results", std::move(results)},
          {"usage_total", usage_json(usage_total)},
          {"cost_total_usd", cost_json(cost_total_usd)}};
}

// The members in release order.
struct PipelineHandler::State {
  // Empty once finish() has taken the receiver; that is how a second result() is recognised.
  std::optional<runtime::OneshotReceiver<PipelineOutcome>> result;
  std::optional<runtime::OneshotReceiver<PipelineSnapshot>> pause_snapshot;
  // While the handle holds this sender the broadcast stays open, so subscriptions do not end
  // before the handle is gone.
  std::optional<PipelineEventSender> events;
  std::optional<runtime::UnboundedSender<RunInput>> control;
  std::shared_ptr<core::SessionRefRegistry> session_refs;
  // The same counter object as in PipelineRunEnds: the run writes it and the handle reads it.
  std::shared_ptr<std::atomic<std::uint64_t>> current_stage;
  std::shared_ptr<UsageTotals> totals;
  std::uint32_t stage_count = 0;
};

std::pair<PipelineHandler, PipelineRunEnds> PipelineHandler::make(
    std::shared_ptr<core::SessionRefRegistry> session_refs, std::uint64_t current_stage,
    std::shared_ptr<UsageTotals> totals, std::uint32_t stage_count) {
  auto [result_tx, result_rx] = runtime::oneshot<PipelineOutcome>();
  auto [events_tx, events_rx] = runtime::broadcast<PipelineStreamEvent>(kPipelineEventCapacity);
  auto [control_tx, control_rx] = runtime::unbounded_channel<RunInput>();
  auto [pause_tx, pause_rx] = runtime::oneshot<PipelineSnapshot>();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(current_stage);
  // The receiver made with the broadcast is dropped: subscribers join through the handle.
  auto state = std::make_unique<State>(State{std::move(result_rx), std::move(pause_rx), events_tx,
                                             control_tx, std::move(session_refs), counter,
                                             std::move(totals), stage_count});
  // The state above took copies of the event sender, the control sender and the counter; the
  // originals move out here, so this has to come second.
  PipelineRunEnds ends{std::move(result_tx),  std::move(pause_tx),   std::move(events_tx),
                       std::move(control_rx), std::move(control_tx), std::move(counter)};
  return {PipelineHandler(std::move(state)), std::move(ends)};
}

PipelineHandler::PipelineHandler(std::unique_ptr<State> state) : state_(std::move(state)) {}

PipelineHandler::PipelineHandler(PipelineHandler&& other) noexcept
    : state_(std::move(other.state_)) {}

PipelineHandler& PipelineHandler::operator=(PipelineHandler&& other) noexcept {
  // Without this check, self-assignment would abort the handle's own run.
  if (this != &other) {
    // The run held so far gets its Abort before the new one is taken over.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

PipelineHandler::~PipelineHandler() {
  release();
}

void PipelineHandler::release() noexcept {
  // A moved-from or already released handle has nothing to stop, so a second call does nothing.
  if (!state_) return;
  std::unique_ptr<State> state = std::move(state_);
  // A run that has ended no longer listens: the Abort goes nowhere.
  if (state->control)
    (void)state->control->send(RunInput(PipelineControl{PipelineControl::Abort{}}));
  state.reset();
}

Awaitable<PipelineOutcome> PipelineHandler::result() && {
  return finish(std::move(*this));
}

// The handle lives in this frame: however the call ends (returned, or abandoned by its caller),
// the handle is released with it.
Awaitable<PipelineOutcome> PipelineHandler::finish(PipelineHandler handler) {
  State* state = handler.state_.get();
  // Also covers a moved-from handle. As this is a coroutine body, the exception surfaces where the
  // awaitable is awaited, not at the call to result().
  if (state == nullptr || !state->result) {
    throw std::logic_error("result() called after result was already consumed");
  }
  runtime::OneshotReceiver<PipelineOutcome> receiver = std::move(*state->result);
  // Moving from an optional leaves it engaged, so only the reset marks the result as taken.
  state->result.reset();
  auto receiving = receiver.recv();
  std::optional<PipelineOutcome> outcome = co_await std::move(receiving);
  // An empty answer means that the sender went away without sending an outcome.
  if (!outcome) co_return std::unexpected(PipelineError::channel_closed());
  co_return std::move(*outcome);
}

std::expected<void, PipelineError> PipelineHandler::send_control(PipelineControl message) const {
  // Checked left to right: a moved-from handle, a missing sender, then a closed inbox.
  // pipeline_run_task closes the inbox before it delivers the outcome.
  if (!state_ || !state_->control || !state_->control->send(RunInput(std::move(message))))
    return std::unexpected(PipelineError::channel_closed());
  return {};
}

PipelineEventStream PipelineHandler::subscribe() const {
  if (state_ && state_->events) return PipelineEventStream(state_->events->subscribe());
  // A moved-from handle has no broadcast to join, so a throwaway one provides a stream that ends
  // at once.
  auto [sender, receiver] = runtime::broadcast<PipelineStreamEvent>(1);
  return PipelineEventStream(std::move(receiver));  // its only sender is gone: it has ended
}

std::optional<runtime::OneshotReceiver<PipelineSnapshot>> PipelineHandler::take_pause_snapshot() {
  std::optional<runtime::OneshotReceiver<PipelineSnapshot>> receiver;
  if (state_ && state_->pause_snapshot) {
    receiver = std::move(state_->pause_snapshot);
    // The moved-from optional would still count as present; the reset makes later calls return
    // nullopt.
    state_->pause_snapshot.reset();
  }
  return receiver;
}

std::uint64_t PipelineHandler::current_stage() const {
  // Relaxed order is enough for a lone progress number: readers must not infer from it that other
  // data of the run is visible.
  return state_ ? state_->current_stage->load(std::memory_order_relaxed) : 0;
}

std::uint32_t PipelineHandler::stage_count() const {
  return state_ ? state_->stage_count : 0;
}

llm::TokenUsage PipelineHandler::usage_total() const {
  // Includes the sums of the results that the run started from, unlike
  // PipelineResult::usage_total.
  return state_ ? state_->totals->usage_total() : llm::TokenUsage{};
}

double PipelineHandler::cost_total_usd() const {
  return state_ ? state_->totals->cost_total_usd() : 0.0;
}

std::shared_ptr<core::SessionRefRegistry> PipelineHandler::session_refs() const {
  return state_ ? state_->session_refs : nullptr;
}

events::JsonValue event_result_value(const events::Event& event) {
  // A StopEvent is only the wrapper of a result, so the result itself is passed on without the
  // event's own JSON form.
  if (const auto* stop = event.as<events::StopEvent>()) return stop->result();
  return event.to_json();
}

}  // namespace vornek::pipeline
