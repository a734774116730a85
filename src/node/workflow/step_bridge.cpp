#include "node/workflow/step_bridge.hpp"

#include <fmt/format.h>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <utility>

#include "common/duration.hpp"
#include "core/context.hpp"
#include "events/dynamic_event.hpp"
#include "events/event.hpp"
#include "events/start_event.hpp"
#include "events/stop_event.hpp"
#include "napi/env_state.hpp"
#include "napi/guarded_call.hpp"
#include "napi/host_loop.hpp"
#include "napi/js_callee.hpp"
#include "napi/threadsafe_function.hpp"
#include "napi/values/function.hpp"
#include "napi/values/json.hpp"
#include "napi/values/json_text_js.hpp"
#include "napi/values/promise.hpp"
#include "node/workflow/context.hpp"
#include "node/workflow/event_json.hpp"
#include "node/workflow/native_passthrough.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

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
  //! Set for an object that only its one receiving JavaScript step reads: its event's type, and
  //! `json` is left unmade (see the reading in JavaScript below).
  std::optional<std::string> passing_type;
  //! The event itself, when the reading made it already (a StopEvent with a primitive result).
  events::EventBox made = nullptr;
};

// What a step's promise fulfilled with: nothing (undefined, null), one value, or an array whose
// elements each become an event. One value needs no list: most steps return one.
struct StepOutcome {
  bool list = false;
  std::optional<StepItem> one;  //!< not a list: the value, or nothing
  std::vector<StepItem> items;  //!< a list: its elements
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

// What a value that has no JSON form (an instance holding native data) stands for: its "type"
// alone, or nothing at all. Read again, as the failed reading may not have reached it.
napi::Result<JsonValue> type_alone(napi_env env, napi_value value) {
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

// A value's JSON form, or, without one, what type_alone makes of it.
napi::Result<JsonValue> step_value_to_json(napi_env env, napi_value value) {
  auto json = napi::from_napi<JsonValue>(env, value);
  if (json) return json;
  return type_alone(env, value);
}

// One returned object or array element: its JSON form, and a reference when it is an object (a
// primitive has no identity to keep, and Node-API makes no references to primitives).
napi::Result<StepItem> step_item(napi_env env, napi_value value) {
  napi_valuetype kind;
  napi_status status = napi::sys::napi_typeof(env, value, &kind);
  if (status != napi_ok) return std::unexpected(napi::Error(napi::map_status(status)));
  auto json = step_value_to_json(env, value);
  if (!json) return std::unexpected(std::move(json.error()));
  StepItem item{std::move(*json), nullptr, std::nullopt};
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
    if (!json->is_null()) outcome.one.emplace(StepItem{std::move(*json), nullptr, std::nullopt});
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
    outcome.one.emplace(std::move(*item));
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
events::EventBox step_event(StepItem item, const core::Context& run) {
  if (item.made) return std::move(item.made);
  events::EventBox event = item.passing_type
                               ? std::make_unique<events::DynamicEvent>(
                                     std::move(*item.passing_type), JsonValue(), item.ref)
                               : event_from_step_json(std::move(item.json), item.ref);
  // A StopEvent or a StartEvent does not carry the object: nothing of it is on its way.
  if (event->native_ref()) note_passing_object(run, item.ref);
  return event;
}

core::StepOutput step_output(StepOutcome outcome, const core::Context& run) {
  if (!outcome.list) {
    if (!outcome.one) return core::StepOutput::none();
    return core::StepOutput::single(step_event(std::move(*outcome.one), run));
  }
  std::vector<events::EventBox> produced;
  produced.reserve(outcome.items.size());
  for (StepItem& item : outcome.items) produced.push_back(step_event(std::move(item), run));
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

// ---- What a direct start's promise fulfils with, read in JavaScript ----
//
// The object is read where it was made, by the copy of the JSON reader (napi/values/
// json_text_js.hpp): each property once, in the order and with the failures of the native
// reader, for a small part of what reading it through Node-API costs. Its JSON text is written
// only when something will read the event's JSON form: an event whose one reader is the
// JavaScript step it goes to (core::Context::sole_reader) passes on as the object alone.
// Primitives, arrays and proxies are read natively, as before: JavaScript would read a proxy
// otherwise than Node-API.

// (settle, settleRead, settleStop, settleRefused, fail, copies, isProxy) =>
// attach(promise, waits, slot, generation). The step waits in the run's table, the external
// `waits`, under (slot, generation), which every native function takes first ("wait" below):
// settle(wait, value) reads the value natively, settleRead(wait, value, type, text) takes an
// object read here (answering true when it wants the copy's text too), settleStop(wait, value,
// result) a StopEvent whose result is a primitive (as the copy holds it), settleRefused(wait,
// value) takes an object the native reader refuses, fail(wait, reason) a rejection.
constexpr std::string_view kStepReaderSource =
    R"((function (settle, settleRead, settleStop, settleRefused, fail, copies, isProxy) {
  'use strict';
  const copy = copies.copy;
  const textOfCopy = copies.textOfCopy;
  const NativeText = copies.NativeText;
  const refused = copies.refused;
  const isArray = Array.isArray;
  const STOP = 'vornek::StopEvent';
  const START = 'vornek::StartEvent';
  // The member `key` of a copy's object, or null without one.
  function memberOf(members, key) {
    for (let member = members.first; member !== null; member = member.next) {
      if (member.key === key) return member;
    }
    return null;
  }
  // The string that a copy's "type" member holds; null without one, or for any other value.
  function typeOf(members) {
    const type = memberOf(members, 'type');
    return type !== null && typeof type.value === 'string' ? type.value : null;
  }
  // A StopEvent's result when it is a primitive (null among them), which goes over as it is: the
  // event keeps nothing else of the object. Undefined for anything else, read as text.
  function primitiveResult(members) {
    const result = memberOf(members, 'result');
    if (result === null) return undefined;
    return result.value === null || typeof result.value !== 'object' ? result.value : undefined;
  }
  function read(waits, slot, generation, value) {
    if (typeof value !== 'object' || value === null || isProxy(value) || isArray(value))
      return settle(waits, slot, generation, value);
    let copied;
    try {
      copied = copy(value);
    } catch (error) {
      if (error === refused) return settleRefused(waits, slot, generation, value);
      throw error;
    }
    if (copied instanceof NativeText)
      return settleRead(waits, slot, generation, value, null, copied.text);
    const type = typeOf(copied);
    if (type === STOP) {
      const result = primitiveResult(copied);
      if (result !== undefined) return settleStop(waits, slot, generation, value, result);
    }
    // A StopEvent and a StartEvent are always read as JSON: no need to ask.
    if (type !== STOP && type !== START &&
        settleRead(waits, slot, generation, value, type, undefined) !== true) {
      return undefined;
    }
    return settleRead(waits, slot, generation, value, null, textOfCopy(copied));
  }
  return (promise, waits, slot, generation) => {
    promise.then((value) => read(waits, slot, generation, value))
      .catch((reason) => fail(waits, slot, generation, reason));
  };
}))";
static_assert(kStepReaderSource.find("'vornek::StopEvent'") != std::string_view::npos &&
                  kStepReaderSource.find("'vornek::StartEvent'") != std::string_view::npos &&
                  events::StopEvent::type_name == "vornek::StopEvent" &&
                  events::StartEvent::type_name == "vornek::StartEvent",
              "the reader's source names the typed events");

// The waits of one run's direct starts (JavaScript thread). A wait is named by its slot and the
// slot's generation, which moves on as the slot is freed: a callback that comes late (after its
// outcome was handed on) finds nothing, never the wait of a step that took the slot since. One
// whose promise never settles goes with the Context object.
class StepWaits {
 public:
  struct Name {
    std::uint32_t slot;
    std::uint32_t generation;
  };

  Name add(SettleStep sink) {
    if (free_.empty()) {
      slots_.push_back(Slot{std::move(sink), 0});
      return Name{static_cast<std::uint32_t>(slots_.size() - 1), 0};
    }
    std::uint32_t slot = free_.back();
    free_.pop_back();
    slots_[slot].sink.emplace(std::move(sink));
    return Name{slot, slots_[slot].generation};
  }

  //! The sink waiting under `name`; null once its outcome was handed on.
  SettleStep* find(Name name) {
    if (name.slot >= slots_.size()) return nullptr;
    Slot& slot = slots_[name.slot];
    return slot.sink && slot.generation == name.generation ? &*slot.sink : nullptr;
  }

  //! The sink waiting under `name` (which must be there), taken out: the slot is free.
  SettleStep take(Name name) {
    Slot& slot = slots_[name.slot];
    SettleStep sink = std::move(*slot.sink);
    slot.sink.reset();
    ++slot.generation;
    free_.push_back(name.slot);
    return sink;
  }

 private:
  struct Slot {
    std::optional<SettleStep> sink;
    std::uint32_t generation;
  };
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
};

// The wait of one step: where its outcome goes, once.
class StepReadRecord {
 public:
  StepReadRecord(StepWaits& waits, StepWaits::Name name) : waits_(waits), name_(name) {}

  const core::Context& run() const { return waits_.find(name_)->context; }

  //! Hands `outcome` on and ends the wait.
  void deliver(napi::Result<StepOutcome> outcome) {
    if (waits_.find(name_) == nullptr) return;
    // Taken out first: what the sink does may start other steps of the run, which wait in this
    // table too.
    SettleStep sink = waits_.take(name_);
    sink(std::move(outcome));
  }

 private:
  StepWaits& waits_;
  StepWaits::Name name_;
};

napi_value undefined_value(napi_env env) {
  napi_value out = nullptr;
  napi::sys::napi_get_undefined(env, &out);
  return out;
}

// A failed reading: thrown, so that the promise `then` made rejects and the catch function
// hands the error on, as for a converter that fails.
napi_value throw_reading(napi_env env, napi::Error error) {
  napi::Error::throw_and_log(env, std::move(error), "Error in Promise.then");
  return nullptr;
}

napi_value deliver_item(napi_env env, StepReadRecord& record, napi::Result<StepItem> item) {
  if (!item) return throw_reading(env, std::move(item.error()));
  StepOutcome outcome;
  outcome.one.emplace(std::move(*item));
  record.deliver(std::move(outcome));
  return undefined_value(env);
}

napi_value settle_native(napi_env env, StepReadRecord& record, napi_value* args) {
  auto outcome = convert_outcome(env, args[1]);
  if (!outcome) return throw_reading(env, std::move(outcome.error()));
  record.deliver(std::move(*outcome));
  return undefined_value(env);
}

napi_value settle_refused(napi_env env, StepReadRecord& record, napi_value* args) {
  auto json = type_alone(env, args[1]);
  if (!json) return throw_reading(env, std::move(json.error()));
  auto ref = native_passthrough_ref(env, args[1]);
  if (!ref) return throw_reading(env, std::move(ref.error()));
  return deliver_item(env, record, StepItem{std::move(*json), std::move(*ref), std::nullopt});
}

bool is_typed_event_name(std::string_view type) {
  return type == events::StopEvent::type_name || type == events::StartEvent::type_name;
}

// Whether the event that `value` of type `type` stands for is read by its one receiver alone,
// a JavaScript step of this environment, which takes the object itself.
bool passes_alone(napi_env env, const core::Context& run, std::string_view type);

// An object read in JavaScript: with its type only (text undefined), it passes on alone when it
// may, else true asks for its text; with its text, it becomes the event that text stands for.
napi_value settle_read(napi_env env, StepReadRecord& record, napi_value* args) {
  napi_valuetype text_kind = napi_undefined;
  napi_status status = napi::sys::napi_typeof(env, args[3], &text_kind);
  if (status != napi_ok) return throw_reading(env, napi::Error(napi::map_status(status)));
  if (text_kind == napi_undefined) {
    std::string type = "unknown";
    napi_valuetype type_kind = napi_null;
    status = napi::sys::napi_typeof(env, args[2], &type_kind);
    if (status != napi_ok) return throw_reading(env, napi::Error(napi::map_status(status)));
    if (type_kind == napi_string) {
      auto text = napi::from_napi<std::string>(env, args[2]);
      if (!text) return throw_reading(env, std::move(text.error()));
      type = std::move(*text);
    }
    if (is_typed_event_name(type) || !passes_alone(env, record.run(), type)) {
      napi_value wanted = nullptr;
      napi::sys::napi_get_boolean(env, true, &wanted);
      return wanted;
    }
    auto ref = native_passthrough_ref(env, args[1]);
    if (!ref) return throw_reading(env, std::move(ref.error()));
    return deliver_item(env, record, StepItem{JsonValue(), std::move(*ref), std::move(type)});
  }
  auto text = napi::json_text_from_js(env, args[3]);
  if (!text) return throw_reading(env, std::move(text.error()));
  JsonValue json;
  try {
    json = napi::json_value_of_text(*text);
  } catch (const std::exception& e) {
    return throw_reading(env, napi::Error(napi::Status::GenericFailure, e.what()));
  }
  // A StopEvent or a StartEvent keeps no object: none is referenced for them.
  std::shared_ptr<NativeEventRef> ref;
  auto type = json.find("type");
  if (type == json.end() || !type->is_string() ||
      !is_typed_event_name(type->get_ref<const std::string&>())) {
    auto made = native_passthrough_ref(env, args[1]);
    if (!made) return throw_reading(env, std::move(made.error()));
    ref = std::move(*made);
  }
  return deliver_item(env, record, StepItem{std::move(json), std::move(ref), std::nullopt});
}

// A StopEvent whose result the reader found to be a primitive: the event is made from that alone,
// as the object's JSON text would make it.
napi_value settle_stop(napi_env env, StepReadRecord& record, napi_value* args) {
  auto result = napi::from_napi<JsonValue>(env, args[2]);
  if (!result) return throw_reading(env, std::move(result.error()));
  StepItem item{JsonValue(), nullptr, std::nullopt};
  item.made = std::make_unique<events::StopEvent>(std::move(*result));
  return deliver_item(env, record, std::move(item));
}

napi_value fail_read(napi_env env, StepReadRecord& record, napi_value* args) {
  record.deliver(std::unexpected(napi::Error::from_js_value(env, args[1])));
  return undefined_value(env);
}

using ReadBody = napi_value (*)(napi_env, StepReadRecord&, napi_value*);

// The body of one of the reader's native functions: its record is the first argument.
template <ReadBody Body>
napi_value read_callback_body(napi_env env, napi_callback_info info) {
  std::size_t argc = 6;
  napi_value raw[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  StepWaits::Name name{0, 0};
  void* waits = nullptr;
  napi_status status = napi::sys::napi_get_cb_info(env, info, &argc, raw, nullptr, nullptr);
  if (status == napi_ok) status = napi::sys::napi_get_value_external(env, raw[0], &waits);
  if (status == napi_ok) status = napi::sys::napi_get_value_uint32(env, raw[1], &name.slot);
  if (status == napi_ok) status = napi::sys::napi_get_value_uint32(env, raw[2], &name.generation);
  if (status != napi_ok) {
    napi::Error::throw_and_log(
        env, napi::napi_failure(status, "Get callback info from then callback failed"),
        "Error in Promise.then");
    return nullptr;
  }
  if (static_cast<StepWaits*>(waits)->find(name) == nullptr)
    return undefined_value(env);  // handed on already
  // The bodies read the value at [1] and what follows it: the wait's name stands in [0].
  napi_value* args = raw + 2;
  StepReadRecord record(*static_cast<StepWaits*>(waits), name);
  try {
    return Body(env, record, args);
  } catch (const std::exception& e) {
    napi::Error::throw_and_log(env, napi::Error(napi::Status::GenericFailure, e.what()),
                               "Error in Promise.then");
  } catch (...) {
    napi::Error::throw_and_log(env, napi::Error(napi::Status::GenericFailure),
                               "Error in Promise.then");
  }
  return nullptr;
}

// The run's loop goes on here, as in every promise callback.
template <ReadBody Body>
napi_value read_callback(napi_env env, napi_callback_info info) noexcept {
  return napi::in_loop_scope(env, [&] { return read_callback_body<Body>(env, info); });
}

// The environment's attacher, made on first use; null where the reader's copies cannot be made
// (the step's value is then read natively).
napi_value step_reader_attacher(napi_env env) {
  std::shared_ptr<napi::EnvState> state = napi::env_state(env);
  auto [slot, made] = state->js_converters.try_emplace(kStepReaderSource.data(), nullptr);
  napi_value attacher = nullptr;
  if (!made) {
    if (slot->second == nullptr ||
        napi::sys::napi_get_reference_value(env, slot->second, &attacher) != napi_ok)
      return nullptr;
    return attacher;
  }
  napi_value copies = napi::json_refusing_copy_functions(env);
  if (copies == nullptr) return nullptr;
  napi_value factory = nullptr, global = nullptr, is_proxy = nullptr;
  napi_value args[7] = {};
  napi_status status = napi::run_source(env, kStepReaderSource, &factory);
  if (status == napi_ok)
    status =
        napi::run_source(env, "process.getBuiltinModule('node:util').types.isProxy", &is_proxy);
  const struct {
    const char* name;
    napi_callback callback;
  } natives[5] = {{"settle", read_callback<settle_native>},
                  {"settleRead", read_callback<settle_read>},
                  {"settleStop", read_callback<settle_stop>},
                  {"settleRefused", read_callback<settle_refused>},
                  {"fail", read_callback<fail_read>}};
  for (std::size_t i = 0; status == napi_ok && i < 5; ++i) {
    status = napi::sys::napi_create_function(env, natives[i].name, NAPI_AUTO_LENGTH,
                                             natives[i].callback, nullptr, &args[i]);
  }
  args[5] = copies;
  args[6] = is_proxy;
  if (status == napi_ok) status = napi::sys::napi_get_global(env, &global);
  if (status == napi_ok)
    status = napi::sys::napi_call_function(env, global, factory, 7, args, &attacher);
  napi_ref ref = nullptr;
  if (status == napi_ok) status = napi::sys::napi_create_reference(env, attacher, 1, &ref);
  if (status != napi_ok) {
    napi::clear_pending_exception(env);
    return nullptr;
  }
  slot->second = ref;
  return attacher;
}

void delete_step_waits(napi_env, void* data, void*) {
  delete static_cast<StepWaits*>(data);
}

// The run's table of waits, in the external that run_companion keeps beside its Context object.
napi::Result<napi_value> make_step_waits(napi_env env) {
  auto waits = std::make_unique<StepWaits>();
  napi_value external = nullptr;
  napi_status status =
      napi::sys::napi_create_external(env, waits.get(), delete_step_waits, nullptr, &external);
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "Wrap finalizer for PromiseRaw failed"));
  (void)waits.release();  // the external's from here on
  return external;
}

// Hangs the reader on the promise a handler returned; `sink` gets the outcome. The step waits in
// its run's table, whose external every callback holds: the table lives as long as a callback
// may still run.
napi::Result<void> read_outcome(napi_env env, napi_value promise, SettleStep sink) {
  bool native = false;
  napi_value attacher = nullptr;
  std::optional<napi_value> external;
  void* table = nullptr;
  if (napi::sys::napi_is_promise(env, promise, &native) != napi_ok || !native ||
      (attacher = step_reader_attacher(env)) == nullptr ||
      !(external = run_companion(env, sink.context, make_step_waits)) ||
      napi::sys::napi_get_value_external(env, *external, &table) != napi_ok) {
    return napi::PromiseRaw(env, promise)
        .then_catch_here<StepOutcome>(convert_outcome, std::move(sink));
  }
  auto& waits = *static_cast<StepWaits*>(table);
  const StepWaits::Name name = waits.add(std::move(sink));
  napi_value undefined = undefined_value(env), ignored = nullptr;
  napi_value args[4] = {promise, *external, nullptr, nullptr};
  napi_status status = napi::sys::napi_create_uint32(env, name.slot, &args[2]);
  if (status == napi_ok) status = napi::sys::napi_create_uint32(env, name.generation, &args[3]);
  if (status == napi_ok)
    status = napi::sys::napi_call_function(env, undefined, attacher, 4, args, &ignored);
  if (status != napi_ok) {
    (void)waits.take(name);  // never attached: nothing will hand it on
    return std::unexpected(napi::napi_failure(status, "Call the PromiseRaw::then failed"));
  }
  return {};
}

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
    return read_outcome(env, *returned, SettleStep{settlement, start.context});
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

  //! The environment whose JavaScript thread runs the handler.
  napi_env env() const { return callee_->env(); }

 private:
  std::shared_ptr<const napi::JsCallee> callee_;
};

namespace {

bool passes_alone(napi_env env, const core::Context& run, std::string_view type) {
  std::shared_ptr<const core::StepRegistration> reader = run.sole_reader(type);
  if (!reader) return false;
  const auto* handler = dynamic_cast<const StepHandlerFunction*>(reader->direct.get());
  return handler != nullptr && handler->env() == env;
}

// What a call started: the receiver of what the handler's promise settles with, or the step's
// error.
using Started = std::expected<OutcomeReceiver, core::WorkflowError>;

Started started_from(std::optional<Reply> reply) {
  if (!reply) return std::unexpected(dropped_call());
  if (!*reply) return std::unexpected(call_failure(reply->error()));
  return std::move(**reply);
}

// The promise's callbacks were collected without having run: it can never settle. The step
// waits, as one started without a task does, until its run's end aborts it or its time-out
// passes; it does not fail the run.
runtime::Awaitable<void> wait_to_be_aborted() {
  co_await runtime::sleep_until(std::chrono::steady_clock::time_point::max());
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
  std::optional<napi::Result<StepOutcome>> settled = co_await std::move(settling);
  // Ends only by the abort's or the time-out's cancellation, which unwinds this frame.
  if (!settled) co_await wait_to_be_aborted();
  co_return settled_output(std::move(*settled), context);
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
