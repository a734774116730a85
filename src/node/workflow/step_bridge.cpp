#include "node/workflow/step_bridge.hpp"

#include <fmt/format.h>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <exception>
#include <utility>

#include "common/duration.hpp"
#include "core/context.hpp"
#include "events/event.hpp"
#include "napi/guarded_call.hpp"
#include "napi/host_loop.hpp"
#include "napi/js_callee.hpp"
#include "napi/threadsafe_function.hpp"
#include "napi/values/json.hpp"
#include "napi/values/promise.hpp"
#include "node/workflow/context.hpp"
#include "node/workflow/event_json.hpp"
#include "node/workflow/native_passthrough.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into the step handler and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::workflow {

using events::JsonValue;

namespace {

// One value a step returned: its JSON form, and the reference that lets the object itself pass
// through to the next JavaScript step (null for values that are no objects).
struct StepItem {
  JsonValue json;
  std::shared_ptr<NativeEventRef> ref;
};

// What a step's promise fulfilled with: nothing (undefined, null), one value, or an array whose
// elements each become an event.
struct StepOutcome {
  bool list = false;
  std::vector<StepItem> items;  //!< empty and not a list: nothing
};

using OutcomeReceiver = napi::PromiseReceiver<StepOutcome>;
using Reply = napi::Result<OutcomeReceiver>;

// One invocation queued to the JavaScript thread from another thread. Dropped without an answer
// (the environment is going away, the call could not be made), its reply channel closes.
struct StepCall {
  events::EventBox event;
  core::Context context;
  runtime::OneshotSender<Reply> reply;
};

// A value's JSON form; one without (an instance holding native data) stands for its "type"
// alone, or for nothing at all.
napi::Result<JsonValue> step_value_to_json(napi_env env, napi_value value) {
  auto json = napi::from_napi<JsonValue>(env, value);
  if (json) return json;
  napi_value type = nullptr;
  napi_status status = napi::sys::napi_get_named_property(env, value, "type", &type);
  if (status != napi_ok) return std::unexpected(napi::Error(napi::map_status(status)));
  napi_valuetype kind;
  status = napi::sys::napi_typeof(env, type, &kind);
  if (status != napi_ok) return std::unexpected(napi::Error(napi::map_status(status)));
  if (kind == napi_undefined || kind == napi_null) return JsonValue::object();
  auto text = napi::from_napi<std::string>(env, type);
  if (!text) return std::unexpected(std::move(text.error()));
  JsonValue out = JsonValue::object();
  out["type"] = std::move(*text);
  return out;
}

// One returned object or array element: its JSON form, and a reference when it is an object (a
// primitive has no identity to keep, and Node-API makes no references to primitives).
napi::Result<StepItem> step_item(napi_env env, napi_value value) {
  napi_valuetype kind;
  napi_status status = napi::sys::napi_typeof(env, value, &kind);
  if (status != napi_ok) return std::unexpected(napi::Error(napi::map_status(status)));
  auto json = step_value_to_json(env, value);
  if (!json) return std::unexpected(std::move(json.error()));
  StepItem item{std::move(*json), nullptr};
  if (kind == napi_object || kind == napi_function) {
    auto ref = native_passthrough_ref(env, value);
    if (!ref) return std::unexpected(std::move(ref.error()));
    item.ref = std::move(*ref);
  }
  return item;
}

// The "then" converter: the fulfilment value as the step's outcome (JavaScript thread). A failure
// is thrown there and reaches the waiting step through "catch".
napi::Result<StepOutcome> convert_outcome(napi_env env, napi_value value) {
  napi_valuetype kind;
  napi_status status = napi::sys::napi_typeof(env, value, &kind);
  if (status != napi_ok) return std::unexpected(napi::Error(napi::map_status(status)));
  StepOutcome outcome;
  if (kind == napi_undefined || kind == napi_null) return outcome;
  if (kind != napi_object) {
    auto json = napi::from_napi<JsonValue>(env, value);
    if (!json) return std::unexpected(std::move(json.error()));
    if (!json->is_null()) outcome.items.push_back({std::move(*json), nullptr});
    return outcome;
  }
  bool is_array = false;
  status = napi::sys::napi_is_array(env, value, &is_array);
  if (status != napi_ok) {
    return std::unexpected(
        napi::napi_failure(status, "Failed to detect whether the step return value is an array"));
  }
  if (!is_array) {
    auto item = step_item(env, value);
    if (!item) return std::unexpected(std::move(item.error()));
    outcome.items.push_back(std::move(*item));
    return outcome;
  }
  outcome.list = true;
  std::uint32_t length = 0;
  status = napi::sys::napi_get_array_length(env, value, &length);
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "Failed to read step return array length"));
  // Grown as elements are read: a sparse array may claim any length.
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    status = napi::sys::napi_get_element(env, value, i, &element);
    if (status != napi_ok)
      return std::unexpected(
          napi::napi_failure(status, "Failed to read step return array element"));
    auto item = step_item(env, element);
    if (!item) return std::unexpected(std::move(item.error()));
    outcome.items.push_back(std::move(*item));
  }
  return outcome;
}

// The handler's first argument: the object the event stands for when this environment still
// holds it, else the event's JSON form (without the marker that events saved by earlier versions
// may carry).
napi::Result<napi_value> event_argument(napi_env env, events::EventBox event) {
  if (auto object = take_passed_object(env, *event)) return *object;
  JsonValue json = event_to_js_json(std::move(event));
  strip_native_ref(json);
  return napi::to_napi(env, json);
}

// Calls the handler and answers the promise it returned (JavaScript thread). Every failure goes
// back to the step as its error; nothing is raised in JavaScript.
napi::Result<napi_value> call_handler(napi_env env, napi_value handler, events::EventBox event,
                                      const core::Context& run) {
  auto argument = event_argument(env, std::move(event));
  if (!argument) return std::unexpected(std::move(argument.error()));
  auto context = context_instance(env, run);
  if (!context) return std::unexpected(std::move(context.error()));

  napi_value receiver = nullptr;
  napi::sys::napi_get_null(env, &receiver);
  napi_value args[2] = {*argument, *context};
  napi_value returned = nullptr;
  napi_status status = napi::sys::napi_call_function(env, receiver, handler, 2, args, &returned);
  if (status == napi_pending_exception) {
    napi_value exception = nullptr;
    napi::sys::napi_get_and_clear_last_exception(env, &exception);
    return std::unexpected(napi::detail::error_from_thrown(env, exception));
  }
  if (status != napi_ok) {
    napi::report_call_failure(status, env);
    return std::unexpected(napi::Error(napi::map_status(status)));
  }
  // A value without properties (undefined, null) fails here with the status alone.
  napi_value then = nullptr;
  status = napi::sys::napi_get_named_property(env, returned, "then", &then);
  if (status != napi_ok) return std::unexpected(napi::Error(napi::map_status(status)));
  return returned;
}

Reply guarded_handler_call(napi_env env, napi_value handler, events::EventBox event,
                           const core::Context& run) {
  return napi::guarded_js_call<OutcomeReceiver>(env, [&]() -> Reply {
    auto returned = call_handler(env, handler, std::move(event), run);
    if (!returned) return std::unexpected(std::move(returned.error()));
    return napi::PromiseRaw(env, *returned).then_catch<StepOutcome>(convert_outcome);
  });
}

void step_call_js(napi_env env, napi_value handler, void* /*context*/, void* data) {
  std::unique_ptr<StepCall> call(static_cast<StepCall*>(data));
  // Without an environment the function is being torn down: the call is dropped, and the
  // waiting step sees its reply channel closed.
  if (env == nullptr || handler == nullptr || call == nullptr) return;
  // Whatever fails goes to the waiting step; nothing reaches Node as uncaught. A call that failed
  // because the environment is stopping fails no step: the environment's runs end with it (the
  // reply below then reaches nobody, as it does for a step whose time-out passed while the call
  // was queued).
  (void)call->reply.send(guarded_handler_call(env, handler, std::move(call->event), call->context));
}

// The same for a call made at once, on the thread of the step that waits for it.
struct DirectCall {
  events::EventBox event;
  const core::Context& context;
  std::optional<Reply> reply;
};

void direct_step_call_js(napi_env env, napi_value handler, void* /*context*/, void* data) {
  auto& call = *static_cast<DirectCall*>(data);
  if (env == nullptr || handler == nullptr) return;  // no reply: as a dropped queued call
  call.reply = guarded_handler_call(env, handler, std::move(call.event), call.context);
}

core::WorkflowError call_failure(const napi::Error& error) {
  return core::WorkflowError::context(error.display_text());
}

// A call that could not be made: the environment is going away, or cannot take it just now.
core::WorkflowError dropped_call() {
  return call_failure(napi::Error(napi::Status::GenericFailure,
                                  "Receive value from threadsafe function sender failed"));
}

using StepResult = std::expected<core::StepOutput, core::WorkflowError>;

// Turns what the step returned into its events; an object keeps a reference to itself in its
// event, to reach the next JavaScript step as itself.
core::StepOutput step_output(StepOutcome outcome, const core::Context& run) {
  std::vector<events::EventBox> produced;
  produced.reserve(outcome.items.size());
  for (StepItem& item : outcome.items) {
    produced.push_back(event_from_step_json(std::move(item.json), item.ref));
    // A StopEvent or a StartEvent does not carry the object: nothing of it is on its way.
    if (produced.back()->native_ref()) note_passing_object(run, item.ref);
  }
  if (!outcome.list) {
    if (produced.empty()) return core::StepOutput::none();
    return core::StepOutput::single(std::move(produced.front()));
  }
  return core::StepOutput::multiple(std::move(produced));
}

StepResult settled_output(napi::Result<StepOutcome> settled, const core::Context& run) {
  if (!settled) return std::unexpected(call_failure(settled.error()));
  return step_output(std::move(*settled), run);
}

// A start of the handler without a task, made at once on the thread of the run's loop; what the
// handler ends with goes to the settlement.
struct DirectStart {
  events::EventBox& event;
  const core::Context& context;
  std::shared_ptr<core::StepSettlement>& settlement;
};

// The sink of the handler's promise for a start without a task.
struct SettleStep {
  std::shared_ptr<core::StepSettlement> settlement;
  core::Context context;

  void operator()(napi::Result<StepOutcome> settled) {
    settlement->settle(settled_output(std::move(settled), context));
  }
};

void direct_start_js(napi_env env, napi_value handler, void* /*context*/, void* data) {
  auto& start = *static_cast<DirectStart*>(data);
  std::shared_ptr<core::StepSettlement> settlement = std::move(start.settlement);
  if (env == nullptr || handler == nullptr) {
    settlement->settle(std::unexpected(dropped_call()));
    return;
  }
  napi::Result<void> started = napi::guarded_js_call<void>(env, [&]() -> napi::Result<void> {
    auto returned = call_handler(env, handler, std::move(start.event), start.context);
    if (!returned) return std::unexpected(std::move(returned.error()));
    return napi::PromiseRaw(env, *returned)
        .then_catch_here<StepOutcome>(convert_outcome, SettleStep{settlement, start.context});
  });
  if (!started) settlement->settle(std::unexpected(call_failure(started.error())));
}

}  // namespace

class StepHandlerFunction final : public core::DirectStepHandler {
 public:
  explicit StepHandlerFunction(std::shared_ptr<const napi::JsCallee> callee)
      : callee_(std::move(callee)) {}

  // Calls the handler with `call`; the error of a call that could not be made (Closing when the
  // environment is gone).
  std::optional<napi::Error> queue(std::unique_ptr<StepCall> call) const {
    std::optional<napi::Error> failed = callee_->call(call.get());
    if (!failed) (void)call.release();  // step_call_js owns it now
    return failed;
  }

  // Makes `call` at once when this thread may (the handler's own JavaScript thread, running its
  // task loop); false when it may not, and nothing was done.
  bool call_here(DirectCall& call) const { return callee_->call_here(direct_step_call_js, &call); }

  // Starts the handler at once, without a task, when this thread may call it.
  bool start_here(events::EventBox& event, const core::Context& context,
                  std::shared_ptr<core::StepSettlement>& settlement) const override {
    DirectStart start{event, context, settlement};
    return callee_->call_here(direct_start_js, &start);
  }

 private:
  std::shared_ptr<const napi::JsCallee> callee_;
};

namespace {

// What a call started: the receiver of what the handler's promise settles with, or the step's
// error.
using Started = std::expected<OutcomeReceiver, core::WorkflowError>;

Started started_from(std::optional<Reply> reply) {
  if (!reply) return std::unexpected(dropped_call());
  if (!*reply) return std::unexpected(call_failure(reply->error()));
  return std::move(**reply);
}

StepResult settled_output(std::optional<napi::Result<StepOutcome>> settled,
                          const core::Context& run) {
  if (!settled) {
    return std::unexpected(
        call_failure(napi::Error(napi::Status::GenericFailure, "oneshot canceled")));
  }
  return settled_output(std::move(*settled), run);
}

// The handler called at once, when this thread may call it; nothing (and `event` left as it
// was) when it may not.
std::optional<Started> start_here(const StepHandlerFunction& handler, events::EventBox& event,
                                  const core::Context& context) {
  DirectCall direct{std::move(event), context, std::nullopt};
  if (!handler.call_here(direct)) {
    event = std::move(direct.event);
    return std::nullopt;
  }
  return started_from(std::move(direct.reply));
}

// The call found the environment stopping and ended its loop: the run ends with it. The
// resumption posted here is dropped by the ended loop, which destroys the waiting coroutine.
runtime::Awaitable<void> end_with_loop() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The handler called through its JavaScript thread's queue.
runtime::Awaitable<Started> queued_call(std::shared_ptr<const StepHandlerFunction> handler,
                                        events::EventBox event, core::Context context) {
  auto [reply_tx, reply_rx] = runtime::oneshot<Reply>();
  auto call = std::make_unique<StepCall>(
      StepCall{std::move(event), std::move(context), std::move(reply_tx)});
  if (auto failed = handler->queue(std::move(call)))
    co_return std::unexpected(call_failure(*failed));
  handler.reset();
  if (napi::host_loop_ended_here()) co_await end_with_loop();
  auto replying = reply_rx.recv();
  co_return started_from(co_await std::move(replying));
}

// Calls the handler, at once when this thread may, else through its queue, and waits for what
// its promise settles with. The work that needs no waiting is done in plain functions: a
// coroutine frame larger than Asio recycles (about a kilobyte) would cost a fresh allocation
// on every step.
runtime::Awaitable<StepResult> call_js_step(std::shared_ptr<const StepHandlerFunction> handler,
                                            events::EventBox event, core::Context context) {
  std::optional<Started> started = start_here(*handler, event, context);
  if (started) {
    handler.reset();
    if (napi::host_loop_ended_here()) co_await end_with_loop();
  } else {
    auto queueing = queued_call(std::move(handler), std::move(event), context);
    started = co_await std::move(queueing);
  }
  if (!*started) co_return std::unexpected(std::move(started->error()));
  auto settling = (*started)->recv();
  co_return settled_output(co_await std::move(settling), context);
}

}  // namespace

napi::Result<JsStepRecord> make_js_step_record(napi_env env, std::string name,
                                               std::vector<std::string> accepts,
                                               napi_value handler_fn,
                                               std::optional<double> timeout_secs,
                                               std::optional<llm::RetryConfig> retry) {
  auto callee = napi::JsCallee::create(env, handler_fn, step_call_js);
  if (!callee) return std::unexpected(std::move(callee.error()));
  return JsStepRecord{std::move(name), std::move(accepts), timeout_secs, std::move(retry),
                      std::make_shared<const StepHandlerFunction>(std::move(*callee))};
}

napi::Result<core::StepRegistration> clone_step_registration(const JsStepRecord& record) {
  core::StepRegistration step;
  step.name = record.name;
  step.accepts = core::EventTypeList(std::span<const std::string>(record.accepts));
  if (record.timeout_secs) {
    auto timeout = common::duration_from_secs_f64(*record.timeout_secs);
    if (!timeout) {
      return std::unexpected(napi::Error(
          napi::Status::GenericFailure,
          fmt::format("step '{}': invalid time-out: {}", record.name, timeout.error().message())));
    }
    step.timeout = *timeout;
  }
  std::shared_ptr<const StepHandlerFunction> handler = record.handler;
  step.direct = handler;
  step.handler = std::make_shared<const core::StepHandlerFn>(
      [handler](events::EventBox event, core::Context context) {
        return call_js_step(handler, std::move(event), std::move(context));
      });
  if (record.retry) step.retry = std::make_shared<const llm::RetryConfig>(*record.retry);
  return step;
}

}  // namespace vornek::node::workflow
