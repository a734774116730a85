#include "node/types/events.hpp"

#include <nlohmann/json.hpp>

#include "events/start_event.hpp"
#include "events/stop_event.hpp"
#include "napi/class_builder.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "node/types/members.hpp"

namespace vornek::node::types {
namespace {

using napi::JsonValue;
using napi::Result;

struct JsStopEventClass {
  static constexpr std::string_view kJsName = "StopEvent";
  static constexpr std::string_view kNativePath = "vornek_node::types::events::JsStopEventClass";
  JsonValue result;
};

struct JsStartEventClass {
  static constexpr std::string_view kJsName = "StartEvent";
  static constexpr std::string_view kNativePath = "vornek_node::types::events::JsStartEventClass";
  JsonValue data;
};

// The value of the options' single key: JSON null when the options are undefined or null, or
// when the key reads as undefined.
Result<JsonValue> read_event_value(napi_env env, napi_value options, std::string_view type_name,
                                   std::string_view key) {
  auto none = napi::is_nullish(env, options);
  if (!none) return std::unexpected(std::move(none.error()));
  if (*none) return JsonValue();
  auto value = napi::FieldReader(env, options, type_name).optional<JsonValue>(key);
  if (!value) return std::unexpected(std::move(value.error()));
  return value->value_or(JsonValue());
}

template <class T>
Result<napi_value> event_constructor(napi_env env, napi_callback_info info,
                                     std::string_view type_name, std::string_view key) {
  if (napi::constructing_from_native()) return nullptr;
  auto call = read_constructor_call<T>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto value = read_event_value(env, call->args[0], type_name, key);
  if (!value) return std::unexpected(std::move(value.error()));
  auto wrapped = napi::wrap_constructed(env, call->this_value, T{std::move(*value)});
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return nullptr;
}

Result<napi_value> stop_event_constructor(napi_env env, napi_callback_info info) {
  return event_constructor<JsStopEventClass>(env, info, "StopEventOptions", "result");
}
Result<napi_value> stop_event_kind(napi_env env, const JsStopEventClass&) {
  return napi::to_napi(env, events::StopEvent::type_name);
}
Result<napi_value> stop_event_result(napi_env env, const JsStopEventClass& self) {
  return napi::to_napi(env, self.result);
}
Result<napi_value> stop_event_to_json(napi_env env, const JsStopEventClass& self) {
  return napi::to_napi(env, stop_event_json(self.result));
}

Result<napi_value> start_event_constructor(napi_env env, napi_callback_info info) {
  return event_constructor<JsStartEventClass>(env, info, "StartEventOptions", "data");
}
Result<napi_value> start_event_kind(napi_env env, const JsStartEventClass&) {
  return napi::to_napi(env, events::StartEvent::type_name);
}
Result<napi_value> start_event_data(napi_env env, const JsStartEventClass& self) {
  return napi::to_napi(env, self.data);
}
Result<napi_value> start_event_to_json(napi_env env, const JsStartEventClass& self) {
  return napi::to_napi(env, start_event_json(self.data));
}

}  // namespace

JsonValue stop_event_json(const JsonValue& result) {
  JsonValue out = JsonValue::object();
  out["result"] = result;
  out["type"] = events::StopEvent::type_name;
  return out;
}

JsonValue start_event_json(const JsonValue& data) {
  JsonValue out = JsonValue::object();
  if (data.is_object()) {
    out = data;
  } else {
    out["data"] = data;
  }
  out["type"] = events::StartEvent::type_name;
  return out;
}

void register_event_classes() {
  constexpr auto stop_event = napi::class_id_of<JsStopEventClass>();
  constexpr auto start_event = napi::class_id_of<JsStartEventClass>();
  napi::declare_class(stop_event, JsStopEventClass::kJsName);
  napi::declare_class(start_event, JsStartEventClass::kJsName);
  napi::ClassBlock(stop_event, JsStopEventClass::kJsName)
      .constructor(napi::js_callback<stop_event_constructor>)
      .getter("kind", member_callback<JsStopEventClass, stop_event_kind>)
      .getter("result", member_callback<JsStopEventClass, stop_event_result>)
      .method("toJSON", member_callback<JsStopEventClass, stop_event_to_json>)
      .commit();
  napi::ClassBlock(start_event, JsStartEventClass::kJsName)
      .constructor(napi::js_callback<start_event_constructor>)
      .getter("data", member_callback<JsStartEventClass, start_event_data>)
      .getter("kind", member_callback<JsStartEventClass, start_event_kind>)
      .method("toJSON", member_callback<JsStartEventClass, start_event_to_json>)
      .commit();
}

}  // namespace vornek::node::types
