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
#include "core/session_ref.hpp"
#include "events/dynamic_event.hpp"
#include "events/event.hpp"
#include "events/stop_event.hpp"
#include "napi/guarded_call.hpp"
#include "napi/host_loop.hpp"
#include "napi/js_callee.hpp"
#include "napi/runtime_slot.hpp"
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

// One invocation queued to the JavaScript thread. Dropped without an answer (the environment is
// going away, the call could not be made), its reply channel closes.
struct StepCall {
  //! Converted on the JavaScript thread, and only when the object it stands for is not at hand.
  events::EventBox event;
  //! The key of the object the event stands for, if it is marked with one.
  std::optional<core::RegistryKey> marker;
  std::shared_ptr<core::SessionRefRegistry> registry;
  core::Context context;
  runtime::OneshotSender<Reply> reply;
  //! The key of the object the call took out of the registry, if it took one.
  std::optional<core::RegistryKey> taken = std::nullopt;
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

// The handler's first argument: the object a marked event stands for when this environment
// still holds it, else the event's JSON form without the marker.
napi::Result<napi_value> event_argument(napi_env env, StepCall& call) {
  if (call.marker) {
    if (auto object = take_native_ref(env, *call.registry, *call.marker)) {
      call.taken = *call.marker;
      return *object;
    }
  }
  JsonValue json = event_to_js_json(std::move(call.event));
  strip_native_ref(json);
  return napi::to_napi(env, json);
}

// The pass-through key `event` carries, read in place.
std::optional<core::RegistryKey> event_marker(const events::Event& event) {
  if (const auto* dynamic = event.as<events::DynamicEvent>())
    return native_ref_key(dynamic->data());
  return native_ref_key(event_to_js_json(event));
}

// Calls the handler and follows what it returned (JavaScript thread). Every failure goes back to
// the waiting step as its error; nothing is raised in JavaScript.
Reply call_handler(napi_env env, napi_value handler, StepCall& call) {
  auto event = event_argument(env, call);
  if (!event) return std::unexpected(std::move(event.error()));
  auto context = context_instance(env, call.context);
  if (!context) return std::unexpected(std::move(context.error()));

  napi_value receiver = nullptr;
  napi::sys::napi_get_null(env, &receiver);
  napi_value args[2] = {*event, *context};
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
  return napi::PromiseRaw(env, returned).then_catch<StepOutcome>(convert_outcome);
}

void step_call_js(napi_env env, napi_value handler, void* /*context*/, void* data) {
  std::unique_ptr<StepCall> call(static_cast<StepCall*>(data));
  // Without an environment the function is being torn down: the call is dropped, and the
  // waiting step sees its reply channel closed.
  if (env == nullptr || handler == nullptr || call == nullptr) return;
  // Whatever fails goes to the waiting step; nothing reaches Node as uncaught. A call that failed
  // because the environment is stopping fails no step: the environment's runs end with it (the
  // reply below then reaches nobody).
  Reply reply = napi::guarded_js_call<OutcomeReceiver>(
      env, [&] { return call_handler(env, handler, *call); });
  // A step that gave up waiting (its time-out passed while the call was queued) no longer
  // removes the entry of the object this call took: it leaves the registry here instead.
  if (!call->reply.send(std::move(reply)) && call->taken) {
    if (auto rt = napi::current_runtime()) {
      runtime::spawn(*rt, forget_taken_native_ref(std::move(call->registry), *call->taken));
    }
  }
}

core::WorkflowError call_failure(const napi::Error& error) {
  return core::WorkflowError::context(error.display_text());
}

}  // namespace

class StepHandlerFunction {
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

 private:
  std::shared_ptr<const napi::JsCallee> callee_;
};

namespace {

// Turns what the step returned into its events, registering the objects that pass through.
runtime::Awaitable<core::StepOutput> step_output(StepOutcome outcome,
                                                 std::shared_ptr<core::SessionRefRegistry> registry,
                                                 core::Context run) {
  std::vector<events::EventBox> produced;
  produced.reserve(outcome.items.size());
  for (StepItem& item : outcome.items) {
    JsonValue json = std::move(item.json);
    bool stops = false;
    if (json.is_object()) {
      auto type = json.find("type");
      stops = type != json.end() && type->is_string() &&
              type->get_ref<const std::string&>() == events::StopEvent::type_name;
    }
    // A StopEvent ends the run with plain data: nothing of it passes through.
    if (item.ref && !stops) {
      auto marking = register_native_ref(std::move(json), std::move(item.ref), registry);
      json = co_await std::move(marking);
      // The entry ends with the run unless a step takes it first.
      if (auto key = native_ref_key(json)) run.note_run_scoped_ref(*key);
    }
    item.ref.reset();
    produced.push_back(event_from_step_json(std::move(json)));
  }
  if (!outcome.list) {
    if (produced.empty()) co_return core::StepOutput::none();
    co_return core::StepOutput::single(std::move(produced.front()));
  }
  co_return core::StepOutput::multiple(std::move(produced));
}

runtime::Awaitable<std::expected<core::StepOutput, core::WorkflowError>> call_js_step(
    std::shared_ptr<const StepHandlerFunction> handler, events::EventBox event,
    core::Context context) {
  auto refs = context.session_refs();
  std::shared_ptr<core::SessionRefRegistry> registry = co_await std::move(refs);
  std::optional<core::RegistryKey> marker = event_marker(*event);

  auto [reply_tx, reply_rx] = runtime::oneshot<Reply>();
  core::Context run = context;
  auto call = std::make_unique<StepCall>(
      StepCall{std::move(event), marker, registry, std::move(context), std::move(reply_tx)});
  if (auto failed = handler->queue(std::move(call)))
    co_return std::unexpected(call_failure(*failed));
  handler.reset();
  if (napi::host_loop_ended_here()) {
    // The call found the environment stopping and ended its loop: this run ends with it. The
    // resumption posted here is dropped by the ended loop, which destroys this coroutine.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  auto replying = reply_rx.recv();
  std::optional<Reply> reply = co_await std::move(replying);
  if (marker) {
    auto forgetting = forget_taken_native_ref(registry, *marker);
    co_await std::move(forgetting);
  }
  if (!reply) {
    co_return std::unexpected(call_failure(napi::Error(
        napi::Status::GenericFailure, "Receive value from threadsafe function sender failed")));
  }
  if (!*reply) co_return std::unexpected(call_failure(reply->error()));

  auto settling = (*reply)->recv();
  std::optional<napi::Result<StepOutcome>> settled = co_await std::move(settling);
  if (!settled) {
    co_return std::unexpected(
        call_failure(napi::Error(napi::Status::GenericFailure, "oneshot canceled")));
  }
  if (!*settled) co_return std::unexpected(call_failure(settled->error()));
  auto converting = step_output(std::move(**settled), std::move(registry), std::move(run));
  core::StepOutput output = co_await std::move(converting);
  co_return output;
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
  step.handler = std::make_shared<const core::StepHandlerFn>(
      [handler](events::EventBox event, core::Context context) {
        return call_js_step(handler, std::move(event), std::move(context));
      });
  if (record.retry) step.retry = std::make_shared<const llm::RetryConfig>(*record.retry);
  return step;
}

}  // namespace vornek::node::workflow
