// The run start (Workflow::run, start_run) and the event loop of a run.

#include "core/event_loop.hpp"

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>
#include <variant>

#include "core/run_snapshot.hpp"
#include "core/span_hook.hpp"
#include "core/step_dispatch.hpp"
#include "core/step_lifecycle.hpp"
#include "core/time_limit.hpp"
#include "core/trace_target.hpp"
#include "events/deserializer_registry.hpp"
#include "events/dynamic_event.hpp"
#include "events/input_request_event.hpp"
#include "events/input_response_event.hpp"
#include "events/serialized_event.hpp"
#include "events/start_event.hpp"
#include "events/stop_event.hpp"
#include "runtime/alarm.hpp"
#include "runtime/error.hpp"
#include "runtime/fifo.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "runtime/time.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::core {

namespace {

using Clock = std::chrono::steady_clock;
using runtime::Awaitable;
using telemetry::Level;

constexpr std::size_t kStreamCapacity = 256;
constexpr const char* kHumanInput = "__human_input";
constexpr const char* kInputHandlerSource = "__input_handler";

std::shared_ptr<runtime::Runtime> this_runtime() {
  auto rt = runtime::Runtime::current();
  if (!rt) throw std::logic_error("a run can only start on a task runtime worker thread");
  return rt;
}

// What ends a run: the final StopEvent or the error.
using Ending = RunOutcome;

Ending end_with(WorkflowError error) {
  return Ending(std::unexpect, std::move(error));
}

// The lifecycle record of an event the loop takes.
events::EventBox routed_record(std::string_view type) {
  return lifecycle_record("event_routed", std::nullopt, type, std::nullopt, std::nullopt);
}

// The StopEvent a run ends with, from whatever event answers to "vornek::StopEvent".
events::EventBox stop_event_from(events::EventBox owned) {
  if (owned->as<events::StopEvent>()) return owned;
  const events::Event& event = *owned;
  events::JsonValue json = event.to_json();
  if (event.as<events::DynamicEvent>()) {
    auto read = events::StopEvent::deserialize_from_value(json);
    if (read) return std::make_unique<events::StopEvent>(std::move(*read));
    return std::make_unique<events::StopEvent>(std::move(json));
  }
  if (json.is_object()) {
    auto it = json.find("result");
    if (it != json.end()) return std::make_unique<events::StopEvent>(*it);
  }
  return std::make_unique<events::StopEvent>(std::move(json));
}

// The request behind whatever event answers to "vornek::InputRequestEvent".
std::expected<events::InputRequestEvent, WorkflowError> input_request_from(
    const events::Event& event) {
  if (const auto* request = event.as<events::InputRequestEvent>()) return *request;
  if (event.as<events::DynamicEvent>()) {
    auto read = events::InputRequestEvent::deserialize_from_value(event.to_json());
    if (read) return std::move(*read);
    return std::unexpected(
        WorkflowError::context("failed to deserialize InputRequestEvent from DynamicEvent"));
  }
  return std::unexpected(WorkflowError::context("InputRequestEvent type mismatch"));
}

// One running loop and everything it owns. Lives in the frame of its task.
class EventLoop {
 public:
  EventLoop(RunSettings settings, LoopInbox inbox, Context ctx, ResultSender result_tx,
            common::Uuid run_id, bool paused, std::shared_ptr<runtime::Runtime> rt,
            telemetry::Span span, std::shared_ptr<const SpanHook> span_hook)
      : settings_(std::move(settings)),
        receiver_(std::move(inbox.receiver)),
        event_tx_(std::move(inbox.events)),
        step_error_tx_(std::move(inbox.step_failures)),
        time_up_tx_(std::move(inbox.time_up)),
        ctx_(std::move(ctx)),
        result_tx_(std::move(result_tx)),
        run_id_(run_id),
        paused_(paused),
        runtime_(std::move(rt)),
        span_(std::move(span)),
        span_hook_(std::move(span_hook)) {}

  const Context& ctx() const { return *ctx_; }
  const telemetry::Span& span() const { return span_; }

  // Runs the loop until the run ends and the outcome was sent.
  Awaitable<void> run();
  // Sends `ending` unless an outcome went out already, then lets go of everything in order.
  void finish(Ending ending);

 private:
  // What the loop holds aside, taken out of the inbox, in arrival order per kind.
  void stash(LoopInput input);
  void take_inbox();
  std::optional<common::Duration> remaining(Clock::time_point now) const;
  // Sets the alarm that wakes the loop at the run's deadline, when it has one.
  void arm_deadline();

  Awaitable<std::optional<Ending>> handle_event(EventEnvelope envelope);
  bool route_at_once(EventEnvelope& envelope);
  void trace_received(const EventEnvelope& envelope) const;
  Awaitable<std::optional<Ending>> handle_input_request(const events::Event& event);
  Awaitable<std::optional<Ending>> handle_control(WorkflowControl control);
  std::vector<events::SerializedEvent> pending_events();

  RunSettings settings_;
  std::optional<LoopInboxReceiver> receiver_;
  EventSender event_tx_;
  StepFailureSender step_error_tx_;
  TimeUpSender time_up_tx_;
  std::optional<Context> ctx_;
  std::optional<ResultSender> result_tx_;
  common::Uuid run_id_;
  bool paused_;
  std::shared_ptr<runtime::Runtime> runtime_;
  telemetry::Span span_;
  // Enters span_ around every stretch of the loop's task; null when the span is disabled.
  std::shared_ptr<const SpanHook> span_hook_;

  // Per-run state, from the loop's start.
  Clock::time_point started_at_{};
  StepCounter steps_completed_;
  SharedStepRun step_run_;
  std::optional<runtime::TaskGroup> step_tasks_;
  // Wakes the loop when the run's limit has passed.
  runtime::Alarm deadline_alarm_;
  runtime::Fifo<WorkflowError> step_errors_;
  runtime::Fifo<EventEnvelope> events_;
  runtime::Fifo<WorkflowControl> controls_;
};

void EventLoop::stash(LoopInput input) {
  std::visit(
      [this](auto&& item) {
        using Item = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<Item, EventEnvelope>) {
          events_.push_back(std::move(item));
        } else if constexpr (std::is_same_v<Item, StepFailure>) {
          step_errors_.push_back(std::move(item.error));
        } else if constexpr (std::is_same_v<Item, WorkflowControl>) {
          controls_.push_back(std::move(item));
        }
        // A RunTimeUp taken along with other input has done its work: each turn reads the
        // clock.
      },
      std::move(input));
}

void EventLoop::take_inbox() {
  receiver_->drain([this](LoopInput&& input) { stash(std::move(input)); });
}

std::optional<common::Duration> EventLoop::remaining(Clock::time_point now) const {
  if (!settings_.timeout) return std::nullopt;
  const common::Duration elapsed = now - started_at_;
  const common::Duration limit = non_negative(*settings_.timeout);
  return elapsed >= limit ? common::Duration::zero() : limit - elapsed;
}

Awaitable<void> EventLoop::run() {
  started_at_ = Clock::now();
  steps_completed_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  step_run_ = make_step_run(event_tx_, step_error_tx_, steps_completed_, run_id_,
                            settings_.auto_publish_events ? &*ctx_ : nullptr,
                            // Steps that publish lifecycle records always run as tasks.
                            settings_.auto_publish_events ? nullptr
                                                          : std::make_shared<DirectSteps>());
  step_tasks_.emplace(runtime_);
  // Nothing but the receiving steps reads what steps emit: no kept events, no records.
  if (!settings_.keeps_events && !settings_.auto_publish_events)
    ctx_->set_sole_routes(settings_.routing_table);
  arm_deadline();
  // Registered once for the process; events routed at once count on them being there.
  events::ensure_stop_event_deserializer();
  events::ensure_input_request_event_deserializer();
  // The group keeps only a weak reference; a pending loop must not keep its runtime alive.
  runtime_.reset();

  std::optional<Ending> ending;
  bool timer_fired = false;
  while (!ending) {
    // The turn after the timer fired looks only at what had reached the inbox by then.
    const bool time_up = std::exchange(timer_fired, false);
    // The clock is read only when the run has a limit.
    std::optional<common::Duration> left;
    if (settings_.timeout && !time_up) {
      const Clock::time_point now = Clock::now();
      left = remaining(now);
      if (*left <= common::Duration::zero()) {
        ending = end_with(WorkflowError::timeout(now - started_at_));
        break;
      }
    }

    take_inbox();
    if (!step_errors_.empty()) {
      ending = end_with(std::move(step_errors_.front()));
      break;
    }
    if (!paused_ && !events_.empty()) {
      EventEnvelope envelope = std::move(events_.front());
      events_.pop_front();
      if (route_at_once(envelope)) continue;
      auto handling = handle_event(std::move(envelope));
      ending = co_await std::move(handling);
      continue;  // after the timer fired, the next turn times out
    }
    if (time_up) {
      ending = end_with(WorkflowError::timeout(Clock::now() - started_at_));
      break;
    }
    if (!controls_.empty()) {
      WorkflowControl control = std::move(controls_.front());
      controls_.pop_front();
      auto handling = handle_control(std::move(control));
      ending = co_await std::move(handling);
      continue;
    }

    // Nothing to act on: wait for the next input, or the deadline's alarm.
    auto waiting = receiver_->recv();
    std::optional<LoopInput> input = co_await std::move(waiting);
    // The loop holds senders of its own inbox, so it never closes while the loop runs.
    if (!input) {
      ending = end_with(WorkflowError::channel_closed());
      break;
    }
    if (std::holds_alternative<RunTimeUp>(*input)) {
      // A step failure or event that came in as the time ran out still goes first.
      timer_fired = true;
      continue;
    }
    stash(std::move(*input));
  }
  finish(std::move(*ending));
}

void EventLoop::arm_deadline() {
  const std::optional<common::Duration> left = remaining(started_at_);
  if (!left || *left > Clock::time_point::max() - started_at_) return;  // no deadline in range
  deadline_alarm_ = runtime::Alarm::set(*runtime_, started_at_ + *left,
                                        [tx = time_up_tx_] { (void)tx.send(RunTimeUp{}); });
}

void EventLoop::finish(Ending ending) {
  if (!result_tx_) return;
  deadline_alarm_.cancel();
  // Nobody waiting for the outcome: it is dropped.
  result_tx_->send(std::move(ending));
  result_tx_.reset();
  steps_completed_.reset();
  step_tasks_.reset();  // aborts the step tasks still running
  // and the steps started without a task
  if (step_run_ && step_run_->direct_steps) step_run_->direct_steps->end();
  step_run_.reset();
  step_errors_.clear();
  settings_.input_handler.reset();
  settings_.workflow_name.clear();
  receiver_.reset();  // from here on, sends into the inbox fail: the handler gets ChannelClosed
  if (ctx_) ctx_->drop_host_view();
  ctx_.reset();
  settings_.routing_table.reset();
  events_.clear();  // queued events are dropped unprocessed
  controls_.clear();
  event_tx_ = EventSender();
  step_error_tx_ = StepFailureSender();
  time_up_tx_ = TimeUpSender();
  // The span closes here, before the end marker goes out.
  span_ = telemetry::Span();
  if (span_hook_) span_hook_->release();
}

void EventLoop::trace_received(const EventEnvelope& envelope) const {
  const std::string_view type = envelope.event->event_type();
  std::string_view source = "None";
  if (envelope.source_step) source = *envelope.source_step;
  auto event_span = VORNEK_SPAN_IN(span_, Level::Debug, kEventLoopTarget, "workflow.event",
                                   field("event_type", type), field("source_step", source));
  VORNEK_EVENT_IN(event_span, Level::Debug, kEventLoopTarget, "event loop received event",
                  field("event_type", type), field("source_step", source));
}

// What handle_event does for an event routed to steps, without a coroutine of its own, when
// nothing needs a wait: the context's lock is free to publish the "event_routed" record (when
// the run publishes them) and to keep the event. False, with the envelope untouched and nothing
// done, when handle_event must take it.
bool EventLoop::route_at_once(EventEnvelope& envelope) {
  const std::string_view type = envelope.event->event_type();
  if (type == events::StopEvent::type_name || type == events::InputRequestEvent::type_name) {
    return false;
  }
  const RoutingTable::StepList* steps = settings_.routing_table->find(type);
  if (steps == nullptr || steps->empty()) return false;
  if (!settings_.keeps_events) {
    events::EventBox record = settings_.auto_publish_events ? routed_record(type) : nullptr;
    if (record && !ctx_->try_write_event_to_stream(record)) return false;
  } else {
    events::EventBox kept = envelope.event->clone_boxed();
    if (settings_.auto_publish_events) {
      // The "event_routed" record goes out first, as handle_event publishes it, under the same
      // hold of the lock that keeps the event.
      events::EventBox record = routed_record(type);
      if (!ctx_->try_publish_and_collect(record, kept)) return false;
    } else if (!ctx_->try_collect_event(kept)) {
      return false;
    }
  }
  trace_received(envelope);
  // The StopEvent and InputRequestEvent readers were made sure of when the loop started.
  dispatch(*steps, std::move(envelope.event), *ctx_, step_run_, *step_tasks_);
  return true;
}

Awaitable<std::optional<Ending>> EventLoop::handle_event(EventEnvelope envelope) {
  // A view of the event's own name: used only while the envelope still holds the event.
  const std::string_view type = envelope.event->event_type();

  if (settings_.auto_publish_events) {
    auto publishing = ctx_->write_event_to_stream(routed_record(type));
    co_await std::move(publishing);
  }
  trace_received(envelope);

  events::ensure_stop_event_deserializer();
  if (type == events::StopEvent::type_name) {
    VORNEK_EVENT_IN(span_, Level::Info, kEventLoopTarget, "workflow completed via StopEvent");
    co_return Ending(stop_event_from(std::move(envelope.event)));
  }

  events::ensure_input_request_event_deserializer();
  if (type == events::InputRequestEvent::type_name) {
    auto handling = handle_input_request(*envelope.event);
    std::optional<Ending> ending = co_await std::move(handling);
    co_return ending;
  }

  const RoutingTable::StepList* steps = settings_.routing_table->find(type);
  if (steps == nullptr || steps->empty()) {
    VORNEK_EVENT_IN(span_, Level::Warn, kEventLoopTarget, "no handler registered for event type",
                    field("event_type", type));
    co_return end_with(WorkflowError::no_handler(std::string(type)));
  }

  // The loop is the record's only writer of kept events: when nobody holds or awaits the
  // record's lock, the event is kept at once, as the awaited write would keep it.
  if (settings_.keeps_events) {
    events::EventBox kept = envelope.event->clone_boxed();
    if (!ctx_->try_collect_event(kept)) {
      auto collecting = ctx_->collect_event(std::move(kept));
      co_await std::move(collecting);
    }
  }
  dispatch(*steps, std::move(envelope.event), *ctx_, step_run_, *step_tasks_);
  co_return std::nullopt;
}

Awaitable<std::optional<Ending>> EventLoop::handle_input_request(const events::Event& event) {
  auto request = input_request_from(event);
  if (!request) co_return end_with(std::move(request.error()));

  if (settings_.input_handler) {
    // Answered in place: until the handler answers, the loop takes nothing else.
    auto asking = (*settings_.input_handler)(std::move(*request));
    auto answer = co_await std::move(asking);
    if (!answer) co_return end_with(std::move(answer.error()));
    (void)event_tx_.send(EventEnvelope::make(
        std::make_unique<events::InputResponseEvent>(std::move(*answer)), kInputHandlerSource));
    co_return std::nullopt;
  }

  auto storing = ctx_->store_json_entry("__input_request", request->to_json());
  co_await std::move(storing);
  paused_ = true;
  co_return std::nullopt;
}

std::vector<events::SerializedEvent> EventLoop::pending_events() {
  take_inbox();
  std::vector<events::SerializedEvent> pending;
  pending.reserve(events_.size());
  events_.for_each([&](const EventEnvelope& envelope) {
    pending.push_back(events::SerializedEvent::from_event(*envelope.event, envelope.source_step));
  });
  return pending;
}

Awaitable<std::optional<Ending>> EventLoop::handle_control(WorkflowControl control) {
  auto& message = control.message;
  if (std::holds_alternative<WorkflowControl::Pause>(message)) {
    paused_ = true;
  } else if (std::holds_alternative<WorkflowControl::ResumeInPlace>(message)) {
    paused_ = false;
  } else if (auto* snapshot = std::get_if<WorkflowControl::Snapshot>(&message)) {
    // The events still queued go into the snapshot (in queue order) and stay queued here.
    std::optional<std::expected<WorkflowSnapshot, WorkflowError>> taken;
    std::exception_ptr threw;  // from caller code (an event's to_json, say): fails the snapshot
    try {
      auto taking = snapshot_run(*ctx_, settings_.workflow_name, run_id_, pending_events());
      auto answer = co_await std::move(taking);
      taken.emplace(std::move(answer));
    } catch (...) {
      threw = std::current_exception();
    }
    if (threw) {
      asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(threw);
      taken.emplace(std::unexpect, WorkflowError::other(
                                       AnyError::from_message(runtime::describe_exception(threw))));
    }
    // A requester that gave up drops the answer.
    snapshot->reply.send(std::move(*taken));
  } else if (std::holds_alternative<WorkflowControl::Abort>(message)) {
    co_return end_with(WorkflowError::paused());
  } else if (auto* input = std::get_if<WorkflowControl::InputResponse>(&message)) {
    paused_ = false;
    // Behind everything queued so far.
    (void)event_tx_.send(EventEnvelope::make(
        std::make_unique<events::InputResponseEvent>(std::move(input->response)), kHumanInput));
  }
  co_return std::nullopt;
}

bool cancelled_here(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// The task of a run: the loop, then the end marker, once, whatever the outcome. The loop is
// made in place and handed over by pointer: moving it (its queues) costs more than that.
Awaitable<void> event_loop_task(std::unique_ptr<EventLoop> loop) {
  Context end_ctx = loop->ctx();
  std::exception_ptr escaped;
  try {
    auto running = loop->run();
    co_await std::move(running);
  } catch (...) {
    escaped = std::current_exception();
  }
  if (escaped) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (cancelled_here(state)) std::rethrow_exception(escaped);
    // An exception out of the loop (an input handler that threw, say) still ends the run with
    // an outcome and the end marker.
    loop->finish(end_with(
        WorkflowError::other(AnyError::from_message(runtime::describe_exception(escaped)))));
  }
  auto ending = end_ctx.end_stream();
  co_await std::move(ending);
}

}  // namespace

RunSettings RunSettings::of(const Workflow& workflow) {
  return RunSettings{workflow.name(), workflow.timeout(), workflow.shared_routing_table(),
                     workflow.input_handler(), workflow.auto_publish_events()};
}

RunChannels RunChannels::make() {
  auto [stream, initial] = runtime::broadcast<StreamEvent>(kStreamCapacity);
  return RunChannels{LoopInbox::make(), std::move(stream), std::move(initial)};
}

std::expected<WorkflowHandler, WorkflowError> start_run(RunChannels channels, Context ctx,
                                                        RunSettings settings, common::Uuid run_id,
                                                        std::vector<EventEnvelope> initial_events,
                                                        bool start_paused) {
  std::shared_ptr<runtime::Runtime> rt = this_runtime();
  for (auto& envelope : initial_events) {
    if (!channels.inbox.events.send(std::move(envelope))) {
      return std::unexpected(WorkflowError::channel_closed());
    }
  }
  std::shared_ptr<SessionRefRegistry> registry = ctx.session_registry();
  std::shared_ptr<SharedRunTotals> totals = ctx.run_totals();

  // The id's text is made only when the span is.
  auto span = VORNEK_SPAN(Level::Info, kEventLoopTarget, "workflow.run",
                          field("workflow_name", settings.workflow_name),
                          field("run_id", run_id.to_string()));
  auto [result_tx, result_rx] = runtime::oneshot<RunOutcome>();
  ControlSender controls = channels.inbox.controls;
  // The loop runs inside its span: entered whenever its task starts or resumes.
  std::shared_ptr<const SpanHook> hook = span_hook(span);
  auto loop = std::make_unique<EventLoop>(std::move(settings), std::move(channels.inbox),
                                          std::move(ctx), std::move(result_tx), run_id,
                                          start_paused, rt, std::move(span), hook);
  runtime::JoinHandle<void> task =
      runtime::spawn(*rt, event_loop_task(std::move(loop)), std::move(hook));

  std::expected<WorkflowHandler, WorkflowError> handler(
      std::in_place, std::move(result_rx), std::move(channels.stream),
      std::move(channels.initial_stream), std::move(controls), std::move(task), std::move(registry),
      std::move(totals));
  return handler;
}

std::expected<WorkflowHandler, WorkflowError> Workflow::start(
    std::shared_ptr<const Workflow> workflow, events::JsonValue input,
    std::shared_ptr<SessionRefRegistry> session_refs,
    std::shared_ptr<SharedRunTotals> parent_totals, HandlerReach reach) {
  RunChannels channels = RunChannels::make();
  if (!session_refs) session_refs = std::make_shared<SessionRefRegistry>();
  Context ctx = Context::with_session_refs(channels.inbox.events, channels.stream,
                                           std::move(session_refs), std::move(parent_totals));
  ctx.retry_stack().workflow = workflow->retry();
  const common::Uuid run_id = common::Uuid::new_v4();
  ctx.record_run_start(workflow->session_pause_policy(), run_id, workflow->name());

  std::vector<EventEnvelope> first;
  first.push_back(EventEnvelope::make(std::make_unique<events::StartEvent>(std::move(input))));
  RunSettings settings = RunSettings::of(*workflow);
  settings.keeps_events = reach == HandlerReach::Shared;
  auto handler = start_run(std::move(channels), std::move(ctx), std::move(settings), run_id,
                           std::move(first), false);
  if (handler && reach == HandlerReach::ResultOnly) (void)handler->take_initial_stream();
  return handler;
}

Awaitable<std::expected<WorkflowHandler, WorkflowError>> Workflow::run(
    std::shared_ptr<const Workflow> workflow, events::JsonValue input,
    std::shared_ptr<SessionRefRegistry> session_refs,
    std::shared_ptr<SharedRunTotals> parent_totals, HandlerReach reach) {
  co_return start(std::move(workflow), std::move(input), std::move(session_refs),
                  std::move(parent_totals), reach);
}

}  // namespace vornek::core
