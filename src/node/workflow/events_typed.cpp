/*
 * Exposes events with run-time names to JavaScript and turns serialized events back into JSON
 * through native or JavaScript deserializers. The callbacks run on the JavaScript thread, convert
 * their arguments and return at the first failure. Registering stores a threadsafe function for
 * the calling environment; a later deserialization looks it up on that same thread and hands it to
 * a coroutine. The coroutine parses the text, asks the native registry, and only when that has no
 * answer calls into JavaScript and waits for the returned promise.
 */
#include "node/workflow/events_typed.hpp"

#include <fmt/format.h>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>

#include "codec/record.hpp"
#include "events/deserializer_registry.hpp"
#include "events/event_type_pool.hpp"
#include "napi/async_runtime.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/threadsafe_function.hpp"
#include "napi/values/json.hpp"
#include "napi/values/promise.hpp"
#include "node/workflow/area_parts.hpp"
#include "node/workflow/deserializer_env.hpp"
#include "node/workflow/event_json.hpp"

namespace vornek::node::workflow {

using events::JsonValue;

namespace {

// ---- DynamicEvent ----

napi::Result<napi_value> dynamic_event_constructor(napi_env env, napi_callback_info info) {
  // When native code is creating the instance, the JavaScript arguments are not read and no event
  // is wrapped here.
  if (napi::constructing_from_native()) return nullptr;
  auto call = napi::read_constructor_call<JsDynamicEvent, 2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto type = napi::from_napi<std::string>(env, call->args[0]);
  if (!type) return std::unexpected(std::move(type.error()));
  auto data = napi::from_napi<JsonValue>(env, call->args[1]);
  if (!data) return std::unexpected(std::move(data.error()));
  // The name is the event's own: only declared names enter the process-wide pool.
  auto wrapped = napi::wrap_constructed(
      env, call->this_value,
      JsDynamicEvent{events::DynamicEvent(std::move(*type), std::move(*data))});
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return nullptr;
}

// Adapts a reader of a DynamicEvent to a JavaScript callback: it unwraps `this` and passes the
// event by reference, so the readers below need no checks of their own. If `this` does not unwrap
// to a JsDynamicEvent, the error is returned and `Read` is not called.
template <auto Read>
napi::Result<napi_value> dynamic_event_member(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<0>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto self = napi::unwrap_this<JsDynamicEvent>(env, call->this_value);
  if (!self) return std::unexpected(std::move(self.error()));
  return Read(env, (*self)->event);
}

napi::Result<napi_value> read_data(napi_env env, const events::DynamicEvent& event) {
  return napi::to_napi(env, event.data());
}

napi::Result<napi_value> read_event_type(napi_env env, const events::DynamicEvent& event) {
  return napi::to_napi(env, event.type_name());
}

// Works on a copy of the data, so the event itself is unchanged. For type "A" with data {"type":
// "B", "n": 1}, this gives {"type": "A", "n": 1}, while the `data` getter still shows "B". Data
// that is not an object, say 5, comes out as {"data": 5, "type": "A"}.
napi::Result<napi_value> read_to_json(napi_env env, const events::DynamicEvent& event) {
  return napi::to_napi(env, event_json_with_type(event.type_name(), event.data()));
}

// ---- Functions ----

napi::Result<napi_value> js_intern_event_type(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto name = napi::from_napi<std::string>(env, call->args[0]);
  if (!name) return std::unexpected(std::move(name.error()));
  // The name goes into the process-wide pool, shared by all environments, and comes back to the
  // caller as a string.
  return napi::to_napi(env, events::intern_event_type(*name));
}

// Builds the argument list of a deserializer call. It creates JavaScript values, so it has to run
// on the JavaScript thread, not in the coroutine that asks for the call.
napi::Result<std::vector<napi_value>> deserializer_arguments(napi_env env, JsonValue& value) {
  auto js = napi::to_napi(env, value);
  if (!js) return std::unexpected(std::move(js.error()));
  return std::vector<napi_value>{*js};
}

napi::Result<napi_value> js_register_event_deserializer(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto name = napi::from_napi<std::string>(env, call->args[0]);
  if (!name) return std::unexpected(std::move(name.error()));
  // A weak threadsafe function does not keep the event loop alive, so a registration alone cannot
  // stop the process from exiting.
  auto function = JsDeserializer::create(env, call->args[1], deserializer_arguments,
                                         napi::ThreadsafeMode::Weak);
  if (!function) return std::unexpected(std::move(function.error()));
  set_js_deserializer(env, std::move(*name),
                      std::make_shared<const JsDeserializer>(std::move(*function)));
  return napi::get_undefined(env);
}

// What the deserializer returned, followed as a promise (JavaScript thread).
napi::Result<napi::PromiseReceiver<JsonValue>> follow_deserializer(napi_env env,
                                                                   napi_value returned) {
  // The returned value is treated as a promise, and its outcome reaches the coroutine through the
  // receiver as JSON or an error.
  return napi::PromiseRaw(env, returned).then_catch_json();
}

napi::Error rejection(std::string_view what, const napi::Error& error) {
  return napi::Error(napi::Status::GenericFailure,
                     fmt::format("{}: {}", what, error.display_text()));
}

// Native deserializers first, then the one this environment registered (looked up at the call).
runtime::Awaitable<napi::Result<JsonValue>> try_deserialize_event(
    std::string type_name, std::string text, std::shared_ptr<const JsDeserializer> deserializer) {
  // The parameters are held by value because the coroutine outlives the JavaScript call that
  // started it. Text that does not parse rejects here, before a deserializer is asked.
  auto parsed = codec::from_text<JsonValue>(text);
  if (!parsed) {
    co_return std::unexpected(napi::Error(
        napi::Status::GenericFailure, fmt::format("invalid JSON: {}", parsed.error().message())));
  }
  // The built-in readers answer whether or not a run has registered them yet.
  events::ensure_stop_event_deserializer();
  events::ensure_input_request_event_deserializer();
  // A native match ends the search, so a JavaScript deserializer registered under the same name is
  // not called for it.
  if (events::EventBox event = events::try_deserialize_event(type_name, *parsed)) {
    co_return event->to_json();
  }
  // A type nobody knows is not a failure: the promise resolves with null.
  if (!deserializer) co_return JsonValue();
  auto calling = deserializer->call_async<napi::PromiseReceiver<JsonValue>>(std::move(*parsed),
                                                                            follow_deserializer);
  // Two waits follow. This one ends when the JavaScript function has been called, and a failure
  // here is reported as a failed call; the second ends when the promise it returned has settled.
  napi::Result<napi::PromiseReceiver<JsonValue>> called = co_await std::move(calling);
  // The function is no longer needed once the call is over. Dropping the reference now keeps a
  // slow promise from prolonging the life of a deserializer that has since been replaced.
  deserializer.reset();
  if (!called) co_return std::unexpected(rejection("deserializer call failed", called.error()));
  auto settling = called->recv();
  std::optional<napi::Result<JsonValue>> settled = co_await std::move(settling);
  // An empty optional means the sending side went away without settling the promise; it is
  // reported as a rejection, so the caller is not left waiting.
  if (!settled) {
    co_return std::unexpected(
        rejection("deserializer promise rejected",
                  napi::Error(napi::Status::GenericFailure, "oneshot canceled")));
  }
  if (!*settled)
    co_return std::unexpected(rejection("deserializer promise rejected", settled->error()));
  co_return std::move(**settled);
}

napi::Result<napi_value> js_try_deserialize_event(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto type_name = napi::from_napi<std::string>(env, call->args[0]);
  if (!type_name) return std::unexpected(std::move(type_name.error()));
  auto text = napi::from_napi<std::string>(env, call->args[1]);
  if (!text) return std::unexpected(std::move(text.error()));
  // Looked up now because the map may only be read on this environment's JavaScript thread, and
  // before `type_name` is moved below. The shared pointer keeps this function for the call even if
  // another is registered under the name meanwhile.
  auto deserializer = find_js_deserializer(env, *type_name);
  return napi::execute_future<JsonValue>(
      env, try_deserialize_event(std::move(*type_name), std::move(*text), std::move(deserializer)));
}

}  // namespace

// Declares the class under its id, then attaches its members and registers the free functions as
// exports. The names given here are the ones JavaScript sees.
void register_dynamic_event_and_exports() {
  using napi::js_callback;
  constexpr auto id = napi::class_id_of<JsDynamicEvent>();
  napi::declare_class(id, JsDynamicEvent::kJsName);
  napi::ClassBlock(id, JsDynamicEvent::kJsName)
      .constructor(js_callback<dynamic_event_constructor>)
      .getter("data", js_callback<dynamic_event_member<read_data>>)
      .getter("eventType", js_callback<dynamic_event_member<read_event_type>>)
      .method("toJSON", js_callback<dynamic_event_member<read_to_json>>)
      .commit();
  napi::register_function_export("internEventType", js_callback<js_intern_event_type>);
  napi::register_function_export("tryDeserializeEvent", js_callback<js_try_deserialize_event>);
  napi::register_function_export("registerEventDeserializer",
                                 js_callback<js_register_event_deserializer>);
}

}  // namespace vornek::node::workflow
